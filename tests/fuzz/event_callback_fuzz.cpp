// Fuzz target: the CALLBACK header of a SUBSCRIBE, read as the request
// parser reads it and split into the address a NOTIFY would go to, and the
// classification of the subscription headers. A callback that is accepted
// names a dotted IPv4 address and a path that cannot break the NOTIFY head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "http/request_parser.h"
#include "platform/net.h"
#include "tests/fuzz/fuzz_support.h"
#include "upnp/eventing.h"

namespace {

void CheckTarget(std::string_view callback) {
  const std::optional<upnp::CallbackTarget> target = upnp::ParseCallback(callback);
  if (!target) return;
  if (!callback.starts_with("http://")) std::abort();
  if (target->host.empty() || target->host.size() > 15) std::abort();
  if (target->host.find_first_not_of("0123456789.") != std::string::npos) std::abort();
  std::optional<platform::Ipv4Address> address = platform::Ipv4Address::Parse(target->host);
  if (!address || address->networkOrder() != target->address) std::abort();
  if (target->port == 0) std::abort();
  if (!target->portText.empty() && (target->portText[0] != ':' || target->portText.size() > 6)) std::abort();
  if (target->path.empty() || target->path[0] != '/') std::abort();
  for (char c : target->path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) std::abort();
  // The request line is the path and nothing else.
  const std::string request = upnp::FormatNotifyRequest(*target, "uuid:x", 0, "<e/>");
  const std::string line = request.substr(0, request.find("\r\n"));
  if (line != "NOTIFY " + target->path + " HTTP/1.1") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = fuzz::AsText(data, size);
  CheckTarget(value);

  // The same bytes as the value of a CALLBACK line (up to the first line
  // end, as a head would end it there).
  const std::string headers = "CALLBACK: " + std::string(value.substr(0, value.find_first_of("\r\n"))) + "\r\n";
  const http::RequestFields fields = http::ParseRequestFields(headers, nullptr);
  if (!fuzz::Inside(fields.callback, headers)) std::abort();
  CheckTarget(fields.callback);

  for (std::string_view nt : {std::string_view(), std::string_view("upnp:event"), std::string_view("upnp")}) {
    for (std::string_view sid : {std::string_view(), std::string_view("uuid:1")}) {
      const upnp::SubscriptionHeaders kind = upnp::ClassifySubscription(fields.callback, sid, nt);
      if (kind == upnp::SubscriptionHeaders::New &&
          (!sid.empty() || nt.empty() || !fields.callback.starts_with("http://")))
        std::abort();
      if (kind == upnp::SubscriptionHeaders::Renew && (!fields.callback.empty() || sid.empty() || !nt.empty()))
        std::abort();
    }
  }
  return 0;
}
