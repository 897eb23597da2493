// Fuzz target: the name of an entry in an update package. A name accepted
// as it stands must land inside the application folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "launcher/package.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = fuzz::AsText(data, size);
  const std::string relative = launcher::RelativeEntryName(name);
  if (relative.size() > name.size()) std::abort();
  // The rules only ever drop a prefix.
  if (name.substr(name.size() - relative.size()) != relative) std::abort();
  if (!launcher::IsSafeEntryName(name)) return 0;

  if (relative != name) std::abort();
  const std::filesystem::path folder("/app/folder");
  const std::filesystem::path joined = (folder / std::string(name)).lexically_normal();
  const std::filesystem::path inside = joined.lexically_relative(folder);
  if (inside.empty() || inside.begin()->string() == ".." || inside.begin()->string() == ".") std::abort();
  if (name.find('\0') != std::string_view::npos) std::abort();
  return 0;
}
