// Fuzz target: a .m4a file read by its tag and stream readers.
#include "tests/fuzz/metadata_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::ReadAsAudioFile(".m4a", data, size);
}
