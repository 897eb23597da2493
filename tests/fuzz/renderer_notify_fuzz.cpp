// Fuzz target: a NOTIFY datagram of another device, read for renderer
// discovery, and the description URL its LOCATION names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ssdp/renderer_discovery.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram = fuzz::AsText(data, size);
  // Every line of the datagram is also tried as a URL on its own, so the URL
  // parser sees hostile text even when the datagram is not a valid NOTIFY.
  for (std::size_t start = 0; start <= datagram.size();) {
    std::size_t end = datagram.find('\n', start);
    if (end == std::string_view::npos) end = datagram.size();
    const auto url = ssdp::ParseDescriptionUrl(datagram.substr(start, end - start));
    if (url && url->path.empty()) std::abort();
    start = end + 1;
  }
  const auto notify = ssdp::ParseRendererNotify(datagram);
  if (!notify) return 0;
  if (!fuzz::Inside(notify->location, datagram) || !fuzz::Inside(notify->server, datagram)) std::abort();
  (void)ssdp::NeedsDescription(*notify);
  const auto url = ssdp::ParseDescriptionUrl(notify->location);
  if (url && url->path.empty()) std::abort();
  return 0;
}
