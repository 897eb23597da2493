// Fuzz target: the Filter argument of Browse and Search, read for every
// kind of client.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.h"
#include "upnp/didl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view filter = fuzz::AsText(data, size);
  for (std::uint32_t flags : {0u, upnp::kQuirkDlnaNamespace, 0xffffffffu}) (void)upnp::ParseFilter(filter, flags);
  return 0;
}
