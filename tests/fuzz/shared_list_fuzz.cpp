// Fuzz target: the shared folder list SharedListFile.dat. Paths in it may
// name any folder; only folders that exist are shown.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/shared_list.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::WriteScratchFile(shell::kSharedListFileName, data, size);
  if (path.empty()) return 0;
  std::size_t shown = 0;
  (void)shell::ReadSharedList(path, [&](const std::string& folder, std::int32_t) {
    if (folder.size() >= static_cast<std::size_t>(shell::kMaxSharedPath)) std::abort();
    ++shown;
  });
  // Every entry takes at least its 8-byte stamp and length after the header.
  if (size < 8 ? shown != 0 : shown > (size - 8) / 8) std::abort();
  return 0;
}
