// Renderer discovery: the NOTIFY reader, the description fetch and the
// profile row derived from a description.
#include "ssdp/renderer_discovery.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "clients/client_profile.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/net.h"
#include "platform/readiness.h"
#include "ssdp/ssdp.h"

namespace ssdp {

namespace {

using core::Facility;
using core::LogLevel;

// Rows below this are specific devices found by a header; such an entry is
// only refreshed, except the Sony Bravia row, which a description may refine.
constexpr int kFirstGenericRow = 22;
constexpr int kBraviaRow = 14;
// The Samsung Series B row needs a description of this firmware date or later.
constexpr std::uint64_t kSamsungSeriesBMinSerial = 20081201;

constexpr std::string_view kScheme = "http://";

bool IsSpaceOrTab(char c) noexcept { return c == ' ' || c == '\t'; }
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The line starting at `at`: up to CR or LF (or the end).
std::string_view LineAt(std::string_view text, std::size_t at) noexcept {
  std::string_view line = text.substr(at);
  return line.substr(0, line.find_first_of("\r\n"));
}

// The value after a header name: spaces and tabs skipped.
std::string_view ValueAfter(std::string_view line, std::size_t nameLength) noexcept {
  std::string_view value = line.substr(nameLength);
  while (!value.empty() && IsSpaceOrTab(value.front())) value.remove_prefix(1);
  return value;
}

std::uint64_t LeadingDecimal(std::string_view text) noexcept {
  std::uint64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) break;
    if (value > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

void AppendDecoded(std::string& out, std::string_view text) {
  struct Entity {
    std::string_view name;
    char c;
  };
  static constexpr Entity kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      bool decoded = false;
      for (const Entity& e : kEntities) {
        if (text.substr(i, e.name.size()) == e.name) {
          out += e.c;
          i += e.name.size();
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    out += text[i++];
  }
}

}  // namespace

std::optional<RendererNotify> ParseRendererNotify(std::string_view datagram) noexcept {
  if (datagram.size() < 3) return std::nullopt;
  std::size_t star = datagram.substr(0, datagram.size() - 2).find('*');
  if (star == std::string_view::npos) return std::nullopt;
  std::size_t lineStart = datagram.find_last_of("\r\n", star);
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  std::string_view requestLine = LineAt(datagram, lineStart);
  if (core::FindNoCase(requestLine, "HTTP/1.1") == std::string_view::npos) return std::nullopt;

  std::optional<std::string_view> server, location, nts, nt;
  std::size_t at = lineStart + requestLine.size();
  while (at < datagram.size()) {
    while (at < datagram.size() && (datagram[at] == '\r' || datagram[at] == '\n')) ++at;
    if (at >= datagram.size()) break;
    std::string_view line = LineAt(datagram, at);
    at += line.size();
    if (core::StartsWithNoCase(line, "SERVER:")) {
      server = ValueAfter(line, 7);
    } else if (core::StartsWithNoCase(line, "LOCATION:")) {
      location = ValueAfter(line, 9);
    } else if (core::StartsWithNoCase(line, "NTS:")) {
      nts = ValueAfter(line, 4);
    } else if (core::StartsWithNoCase(line, "NT:")) {
      nt = ValueAfter(line, 3);
    }
  }
  if (!location || !server || !nt || !nts) return std::nullopt;
  while (!location->empty() && IsSpaceOrTab(location->back())) location->remove_suffix(1);
  if (!nts->starts_with("ssdp:alive")) return std::nullopt;
  if (!nt->starts_with("urn:schemas-upnp-org:device:MediaRenderer")) return std::nullopt;
  return RendererNotify{*location, *server};
}

bool NeedsDescription(const RendererNotify& notify) noexcept {
  return notify.server.starts_with("Allegro-Software-RomPlug") ||
         notify.location.find("SamsungMRDesc.xml") != std::string_view::npos ||
         notify.server.find("DigiOn DiXiM") != std::string_view::npos;
}

std::optional<DescriptionUrl> ParseDescriptionUrl(std::string_view location) noexcept {
  if (!location.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = location.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view hostPort = rest.substr(0, slash);
  std::string_view path = rest.substr(slash + 1);
  if (path.empty()) return std::nullopt;
  // The path goes into the request line as it stands.
  for (char c : path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;

  DescriptionUrl url;
  std::size_t colon = hostPort.find(':');
  std::string_view host = hostPort.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = hostPort.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
      if (!IsDigit(c)) return std::nullopt;
    std::uint64_t value = LeadingDecimal(port);
    if (value > 65535) return std::nullopt;
    url.port = value == 0 ? 80 : static_cast<std::uint16_t>(value);
  }
  std::optional<platform::Ipv4Address> address = platform::Ipv4Address::Parse(host);
  if (!address) return std::nullopt;
  url.host = std::string(host);
  url.address = *address;
  url.path = std::string(path);
  return url;
}

std::optional<std::string> LastElementText(std::string_view xml, std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::optional<std::string> found;
  std::size_t at = 0;
  while ((at = xml.find('<', at)) != std::string_view::npos) {
    ++at;
    if (xml.substr(at, name.size()) != name) continue;
    std::size_t after = at + name.size();
    if (after >= xml.size()) break;
    char next = xml[after];
    if (next != '>' && next != ' ' && next != '\t' && next != '\r' && next != '\n' && next != '/') continue;
    std::size_t close = xml.find('>', after);
    if (close == std::string_view::npos) break;
    std::string text;
    if (xml[close - 1] != '/') {  // not an empty-element tag
      std::size_t end = xml.find('<', close + 1);
      std::string_view content = xml.substr(close + 1, end == std::string_view::npos ? end : end - close - 1);
      AppendDecoded(text, content);
    }
    found = std::move(text);
    at = close + 1;
  }
  return found;
}

int ProfileRowForDescription(std::string_view description) {
  std::optional<std::string> modelName = LastElementText(description, "modelName");
  if (!modelName) return 0;
  int row = clients::MatchClient(clients::ClientMatch::RendererModelName, *modelName);
  if (row != 0 && clients::ClientProfileRow(row).type == clients::ClientType::SamsungSeriesB) {
    std::optional<std::string> serial = LastElementText(description, "serialNumber");
    if (!serial || LeadingDecimal(*serial) < kSamsungSeriesBMinSerial) row = 0;
  }
  if (row == 0) {
    if (std::optional<std::string> friendlyName = LastElementText(description, "friendlyName"))
      row = clients::MatchClient(clients::ClientMatch::RendererFriendlyName, *friendlyName);
  }
  return row;
}

void RecordClientRow(clients::ClientCache& cache, platform::Ipv4Address address, int row) {
  int entry = cache.LookupClientCache(address.networkOrder());
  if (entry >= 0) {
    cache.Update(entry, row);
  } else {
    cache.AddClientCache(address.networkOrder(), row);
  }
}

namespace {

using platform::IoResult;
using platform::IoStatus;

// The limits of one fetch as points in time: each wait ends at its own
// limit or at the end of the whole fetch, whichever comes first, or at once
// when `stop` is signalled.
class FetchClock {
 public:
  FetchClock(const FetchLimits& limits, const platform::WakeEvent* stop)
      : limits_(limits), end_(platform::Clock::now() + limits.totalLimit), stop_(stop) {}

  // Waits until `socket` reports `events` (or an error); false when a
  // limit passed or the fetch was stopped first.
  bool Wait(platform::SocketDescriptor socket, short events, std::chrono::milliseconds limit) const {
    const platform::Deadline deadline = std::min(platform::Clock::now() + limit, end_);
    platform::PollItem items[2] = {{socket.get(), events, 0}, {stop_ ? stop_->fd() : -1, platform::kReadable, 0}};
    if (platform::PollUntil(items, deadline) <= 0) return false;
    return items[1].revents == 0;
  }
  const FetchLimits& limits() const { return limits_; }
  // True once the whole fetch's time passed or the fetch was stopped.
  bool Over() const {
    if (platform::Clock::now() >= end_) return true;
    platform::PollItem item{stop_ ? stop_->fd() : -1, platform::kReadable, 0};
    return stop_ && platform::Poll({&item, 1}, std::chrono::milliseconds(0)) > 0;
  }

 private:
  const FetchLimits& limits_;
  const platform::Deadline end_;
  const platform::WakeEvent* stop_;
};

// Sends all of `bytes`, each wait for room limited by the send limit.
bool SendWithin(platform::SocketDescriptor socket, std::string_view bytes, const FetchClock& clock) {
  while (!bytes.empty()) {
    IoResult r;
    while ((r = socket.Send(bytes)).status == IoStatus::WouldBlock) {
      if (!clock.Wait(socket, platform::kWritable, clock.limits().sendTimeout)) return false;
    }
    if (r.status != IoStatus::Done || r.bytes == 0) return false;
    bytes.remove_prefix(r.bytes);
  }
  return true;
}

// One receive into `buffer`, waiting for bytes by the receive limit;
// Failed when none came in time.
IoResult ReceiveWithin(platform::SocketDescriptor socket, std::span<char> buffer, const FetchClock& clock) {
  IoResult r;
  while ((r = socket.Receive(buffer)).status == IoStatus::WouldBlock) {
    if (!clock.Wait(socket, platform::kReadable, clock.limits().receiveTimeout)) return {};
  }
  return r;
}

// The body of a 200 answer to the GET, or nothing.
std::optional<std::string> FetchBody(const DescriptionUrl& url, const FetchClock& clock) {
  // The send limit also bounds the connect.
  platform::NonBlockingConnect connect = platform::NonBlockingConnect::Start({url.address, url.port});
  while (connect.status() == platform::NonBlockingConnect::Status::InProgress) {
    if (!clock.Wait(connect.socket(), platform::kWritable, clock.limits().sendTimeout)) return std::nullopt;
    connect.Finish();
  }
  const platform::UniqueSocket socket = connect.TakeSocket();
  if (!socket.valid()) return std::nullopt;
  std::string request =
      "GET /" + url.path + " HTTP/1.0\r\nHOST: " + url.host + ":" + std::to_string(url.port) + "\r\n\r\n";
  if (!SendWithin(socket, request, clock)) return std::nullopt;

  std::string buffer;
  buffer.reserve(kDescriptionBufferSize);
  std::size_t headLength = 0;
  std::size_t expectedBody = kDescriptionBufferSize;
  char chunk[kDescriptionBufferSize];
  while (buffer.size() < kDescriptionBufferSize - 1) {
    IoResult r = ReceiveWithin(socket, {chunk, kDescriptionBufferSize - 1 - buffer.size()}, clock);
    if (r.status != IoStatus::Done) break;
    buffer.append(chunk, r.bytes);
    if (headLength == 0) {
      std::size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      headLength = end + 4;
      std::string_view head(buffer.data(), headLength);
      if (!head.starts_with("HTTP/")) return std::nullopt;
      std::size_t gap = head.find_first_of(" \t");
      if (gap == std::string_view::npos) return std::nullopt;
      std::string_view status = head.substr(gap + 1);
      if (LeadingDecimal(status) != 200) return std::nullopt;
      std::size_t length = core::FindNoCase(head, "Content-Length:");
      if (length != std::string_view::npos) {
        std::string_view value = ValueAfter(LineAt(head, length), 15);
        expectedBody = static_cast<std::size_t>(std::min<std::uint64_t>(LeadingDecimal(value), kDescriptionBufferSize));
      }
    }
    if (buffer.size() - headLength >= expectedBody) break;
  }
  // An answer cut short by the whole fetch's limit or a stop is not used.
  if (clock.Over() || headLength == 0 || buffer.size() <= headLength) return std::nullopt;
  return buffer.substr(headLength);
}

}  // namespace

int FetchRendererDescription(std::string_view location, platform::Ipv4Address sender, clients::ClientCache& cache,
                             const FetchLimits& limits, const platform::WakeEvent* stop) {
  std::optional<DescriptionUrl> url = ParseDescriptionUrl(location);
  if (!url) return 0;
  if (url->address != sender) {
    core::Log(Facility::Ssdp, LogLevel::Info, "renderer description not fetched: not the sender's address");
    return 0;
  }
  std::optional<std::string> body = FetchBody(*url, FetchClock(limits, stop));
  if (!body) return 0;
  int row = ProfileRowForDescription(*body);
  if (row != 0) {
    RecordClientRow(cache, sender, row);
    core::Log(Facility::Ssdp, LogLevel::Info, "renderer %s recognised as %s", url->host.c_str(),
              clients::ClientProfileRow(row).name);
  }
  return row;
}

// ---------------------------------------------------------------------------
// RendererDiscovery

RendererDiscovery::RendererDiscovery(clients::ClientCache& cache, FetchLimits limits)
    : cache_(cache), limits_(limits) {}

RendererDiscovery::~RendererDiscovery() { Stop(); }

void RendererDiscovery::Stop() {
  stopped_ = true;
  stop_.Signal();
  std::lock_guard lock(mutex_);
  if (worker_.joinable()) worker_.join();
}

void RendererDiscovery::Attach(SsdpService& service) {
  service.SetNotifyObserver(
      [this](std::string_view datagram, const platform::Ipv4Endpoint& sender) { Handle(datagram, sender); });
}

void RendererDiscovery::Handle(std::string_view datagram, const platform::Ipv4Endpoint& sender) {
  std::optional<RendererNotify> notify = ParseRendererNotify(datagram);
  if (stopped_ || !notify || !NeedsDescription(*notify)) return;
  const platform::Ipv4Address address = sender.address;
  int entry = cache_.LookupClientCache(address.networkOrder());
  if (entry >= 0) {
    int row = cache_.RowOf(entry);
    if (row < kFirstGenericRow && row != kBraviaRow) {
      cache_.Update(entry, row);
      return;
    }
  }
  // Checked here as well as in the fetch, so that an announcement that can
  // never be fetched does not take the one fetch slot.
  std::optional<DescriptionUrl> url = ParseDescriptionUrl(notify->location);
  if (!url || url->address != address) return;
  if (busy_.exchange(true)) return;  // one fetch at a time; this one is dropped
  std::string location(notify->location);
  std::lock_guard lock(mutex_);
  if (worker_.joinable()) worker_.join();  // finished: busy_ was clear
  ++started_;
  try {
    worker_ = std::thread([this, location = std::move(location), address] {
      FetchRendererDescription(location, address, cache_, limits_, &stop_);
      busy_ = false;
    });
  } catch (const std::system_error&) {
    --started_;
    busy_ = false;  // no thread: the next announcement tries again
  }
}

}  // namespace ssdp
