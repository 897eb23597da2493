// Fuzz target: a .ape file read by its tag and stream readers.
#include "tests/fuzz/metadata_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::ReadAsAudioFile(".ape", data, size);
}
