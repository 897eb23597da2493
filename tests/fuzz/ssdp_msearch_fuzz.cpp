// Fuzz target: an M-SEARCH datagram from the network, and the search target
// it names matched against the server's six notification targets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ssdp/ssdp.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto targets = ssdp::MakeTargets("uuid:4d696e69-444c-164e-9d41-b827eb53e2f1");
  const std::string_view datagram = fuzz::AsText(data, size);
  const auto st = ssdp::ParseMSearch(datagram);
  if (!st) return 0;
  // The view must lie inside the datagram and not be empty.
  if (st->empty() || !fuzz::Inside(*st, datagram)) std::abort();
  const auto matched = ssdp::MatchTargets(*st, targets);
  if (matched.size() > targets.size()) std::abort();
  for (int index : matched) {
    if (index < 0 || index >= static_cast<int>(targets.size())) std::abort();
  }
  return 0;
}
