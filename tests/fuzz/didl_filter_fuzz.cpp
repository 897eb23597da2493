// Fuzz target: the Filter argument of Browse and Search, read for every
// kind of client.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.h"
#include "upnp/didl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view filter = fuzz::AsText(data, size);
  for (clients::Quirks quirks :
       {clients::Quirks{}, clients::Quirks{clients::Quirk::Samsung}, clients::Quirks{0xffffffffu}})
    (void)upnp::ParseFilter(filter, quirks);
  return 0;
}
