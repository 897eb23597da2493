// Fuzz target: the body of a SOAP control request, scanned for its
// arguments, with the lookups and number reading the actions do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "tests/fuzz/fuzz_support.h"
#include "upnp/soap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  for (bool keepEmpty : {false, true}) {
    const upnp::SoapArgumentList list = upnp::ParseSoapArguments(body, keepEmpty);
    for (const auto& argument : list) {
      if (argument.name.size() > upnp::kSoapNameLimit || argument.value.size() > upnp::kSoapValueLimit) std::abort();
    }
    for (std::string_view name : {"rootElement", "ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount",
                                  "SortCriteria", "SearchCriteria", "ContainerID"}) {
      const auto value = upnp::GetSoapArgument(list, name);
      if (!value) continue;
      if (!keepEmpty && value->empty() && name != "rootElement") std::abort();
      const auto number = upnp::LeadingDecimal(*value);
      (void)number;
    }
    // Keeping only some names gives the same values for them.
    constexpr std::string_view kWanted[] = {"ObjectID", "Filter", "SearchCriteria"};
    const upnp::SoapArgumentList kept = upnp::ParseSoapArguments(body, keepEmpty, kWanted);
    for (std::string_view name : kWanted)
      if (upnp::GetSoapArgument(kept, name) != upnp::GetSoapArgument(list, name)) std::abort();
    if (kept.size() > 1 + std::size(kWanted)) std::abort();
  }
  (void)upnp::LeadingDecimal(body);
  return 0;
}
