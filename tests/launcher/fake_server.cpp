// A stand-in for the server program in the launcher's tests: it carries
// the build's version section like the real one and only records how it
// was started, as a line "<program> <arguments>..." added to the file
// $ZMS_FAKE_SERVER_LOG.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* log = std::getenv("ZMS_FAKE_SERVER_LOG");
  if (!log) return 1;
  std::FILE* file = std::fopen(log, "a");
  if (!file) return 1;
  for (int i = 0; i < argc; ++i) std::fprintf(file, i ? " %s" : "%s", argv[i]);
  std::fprintf(file, "\n");
  return std::fclose(file) == 0 ? 0 : 1;
}
