// Fuzz target: a request head read into the fields the server acts on, the
// way the request cycle reads it. Whatever the bytes, the fields point into
// the head, carry only known flags and rows, and depend on nothing but the
// head itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "clients/client_profile.h"
#include "http/request_parser.h"
#include "platform/net.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::uint32_t kKnownFlags =
    http::kRequestRange | http::kRequestHost | http::kRequestAcceptLanguage | http::kRequestBadFeatureQuery |
    http::kRequestChunked | http::kRequestTimeSeekRange | http::kRequestRealTimeInfo | http::kRequestPlaySpeed |
    http::kRequestTransferStreaming | http::kRequestTransferInteractive | http::kRequestTransferBackground |
    http::kRequestCaptionInfo | http::kRequestConnectionOther | http::kRequestConnectionClose;

core::NetworkInterfaceTable Interfaces() {
  core::NetworkInterfaceTable table;
  const char* addresses[] = {"10.0.0.1", "10.0.0.10", "192.168.1.2"};
  for (const char* text : addresses) {
    core::InterfaceEntry& e = table.entries[static_cast<std::size_t>(table.count++)];
    std::strcpy(e.text, text);
    e.address = platform::Ipv4Address::Parse(text)->networkOrder();
    e.netmask = platform::Ipv4Address::FromOctets(255, 255, 255, 0).networkOrder();
  }
  return table;
}

bool SameFields(const http::RequestFields& a, const http::RequestFields& b) {
  return a.flags == b.flags && a.contentLength == b.contentLength && a.soapAction == b.soapAction &&
         a.callback == b.callback && a.notificationType == b.notificationType && a.subscriptionId == b.subscriptionId &&
         a.host == b.host && a.timeout == b.timeout && a.range == b.range && a.interfaceIndex == b.interfaceIndex &&
         a.clientRow == b.clientRow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const core::NetworkInterfaceTable interfaces = Interfaces();
  const std::string_view buffer = fuzz::AsText(data, size);
  const http::ParsedRequest parsed = http::ParseRequest(buffer, &interfaces);
  if (parsed.result != http::ParseResult::Complete) return 0;
  const http::RequestFields& f = parsed.fields;
  const std::string_view head = buffer.substr(0, parsed.head.length);
  if (parsed.head.length > size) std::abort();

  for (std::string_view view : {f.soapAction, f.callback, f.notificationType, f.subscriptionId, f.host}) {
    if (!fuzz::Inside(view, head)) std::abort();
  }
  if ((f.flags & ~kKnownFlags) != 0) std::abort();
  if (f.clientRow < 0 || f.clientRow >= clients::kClientProfileCount) std::abort();
  if (f.interfaceIndex < -1 || f.interfaceIndex >= interfaces.count) std::abort();
  if (f.timeout < 0 || f.range.first < 0 || f.range.last < 0 || f.range.length < 0) std::abort();
  if (f.range.kind == http::ByteRange::Kind::FromTo && f.range.last < f.range.first) std::abort();
  if ((f.flags & http::kRequestRange) == 0 && f.range != http::ByteRange{}) std::abort();
  if (f.interfaceIndex >= 0 && (f.flags & http::kRequestHost) == 0) std::abort();

  // The head alone, and its header lines alone, read the same: nothing
  // after the head and no earlier call plays a part.
  const http::ParsedRequest again = http::ParseRequest(head, &interfaces);
  if (again.result != http::ParseResult::Complete || !SameFields(again.fields, f)) std::abort();
  if (!SameFields(http::ParseRequestFields(parsed.head.headers, &interfaces), f)) std::abort();
  // Without an interface table only the interface is left out.
  http::RequestFields bare = http::ParseRequestFields(parsed.head.headers, nullptr);
  if (bare.interfaceIndex != -1) std::abort();
  bare.interfaceIndex = f.interfaceIndex;
  if (!SameFields(bare, f)) std::abort();
  return 0;
}
