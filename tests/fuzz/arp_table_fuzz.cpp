// Fuzz target: the text of the kernel's neighbour table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/arp_table.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = platform::ParseArpTable(fuzz::AsText(data, size));
  // No more entries than lines after the header.
  std::size_t lines = 0;
  for (std::size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  if (entries.size() > lines + 1) std::abort();
  return 0;
}
