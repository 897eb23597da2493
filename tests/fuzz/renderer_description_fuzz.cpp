// Fuzz target: a renderer's device description fetched over HTTP, scanned
// for element values and mapped to a client profile row.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "clients/client_profile.h"
#include "ssdp/renderer_discovery.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml = fuzz::AsText(data, size);
  for (std::string_view name : {"modelName", "friendlyName", "serialNumber", "a", ""}) {
    const auto text = ssdp::LastElementText(xml, name);
    // Entity decoding only ever shortens the text.
    if (text && text->size() > xml.size()) std::abort();
  }
  const int row = ssdp::ProfileRowForDescription(xml);
  if (row < 0 || row >= clients::kClientProfileCount) std::abort();
  return 0;
}
