/*
 * Announces the server on the SSDP multicast group and answers searches for it. Open builds the
 * targets, binds one receive socket and opens a send socket per interface, through which the alive
 * and byebye sets go out. HandleDatagram takes one datagram: a NOTIFY goes to the observer, while
 * an M-SEARCH is parsed, matched, rate limited and queued in waiting_ with a random delay. No
 * timer runs here, so the caller has to ask DueInMs how long it may wait and then call SendDue.
 */
#include "ssdp/ssdp.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/log.h"
#include "core/server.h"
#include "core/text.h"

namespace ssdp {
namespace {

using core::Facility;
using core::Log;
using core::LogLevel;

// Pause between the two passes of an alive set, so that a lost datagram of
// the first pass is likely to be replaced by the second.
constexpr int kAlivePassPauseMs = 200;
constexpr int kMulticastTtl = 4;

// One row of the target table. A versioned text ends in ":" and gets "1" appended for
// announcements, while searches are compared with the bare text.
struct EntrySpec {
  const char* text;  // nullptr: the device UDN
  bool versioned;
};
// The order counts: MakeTargets treats index 0 as the bare UDN, and MatchTargets returns indices
// into this table, with all six written out for "ssdp:all".
constexpr std::array<EntrySpec, 6> kEntries = {{
    {nullptr, false},
    {"upnp:rootdevice", false},
    {"urn:schemas-upnp-org:device:MediaServer:", true},
    {"urn:schemas-upnp-org:service:ContentDirectory:", true},
    {"urn:schemas-upnp-org:service:ConnectionManager:", true},
    {"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:", true},
}};

const platform::Ipv4Endpoint kGroup{platform::Ipv4Address::FromOctets(239, 255, 255, 250), kPort};

// A message over 4096 bytes is cut, not refused.
bool SendTo(const platform::UdpSocket& socket, std::string_view message, const platform::Ipv4Endpoint& to) {
  if (message.size() > 4096) message = message.substr(0, 4096);
  return socket.SendTo(message, to);
}

// The value after a header name: spaces and tabs skipped, up to CR or LF.
std::string_view HeaderValue(std::string_view line, std::size_t nameLength) {
  std::size_t b = nameLength;
  while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
  std::size_t e = b;
  while (e < line.size() && line[e] != '\r' && line[e] != '\n') ++e;
  return line.substr(b, e - b);
}

}  // namespace

// Row 0 uses the UDN for all three fields. Row 2 gets an entry ending in "MediaServer:", an nt
// ending in "MediaServer:1", and a usn made of the UDN, "::" and that nt.
std::array<Target, 6> MakeTargets(std::string_view udn) {
  std::array<Target, 6> targets;
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    Target& t = targets[i];
    t.entry = kEntries[i].text ? kEntries[i].text : std::string(udn);
    t.nt = t.entry + (kEntries[i].versioned ? "1" : "");
    t.usn = i == 0 ? std::string(udn) : std::string(udn) + "::" + t.nt;
  }
  return targets;
}

// The string views need not end in a null byte, so they are passed as a length and pointer pair
// for "%.*s".
std::string FormatAlive(const Target& target, std::string_view interfaceText, int httpPort, unsigned maxAge) {
  return core::FormatNew(
      "NOTIFY * HTTP/1.1\r\nHOST:%s:%d\r\nCACHE-CONTROL:max-age=%u\r\nLOCATION:http://%.*s:%d/rootDesc.xml\r\n"
      "SERVER: %.*s\r\nNT:%s\r\nUSN:%s\r\nNTS:ssdp:alive\r\n\r\n",
      kGroupAddress, kPort, maxAge, static_cast<int>(interfaceText.size()), interfaceText.data(), httpPort,
      static_cast<int>(core::kProductToken.size()), core::kProductToken.data(), target.nt.c_str(), target.usn.c_str());
}

std::string FormatByebye(const Target& target) {
  return core::FormatNew("NOTIFY * HTTP/1.1\r\nHOST:%s:%d\r\nNT:%s\r\nUSN:%s\r\nNTS:ssdp:byebye\r\n\r\n", kGroupAddress,
                         kPort, target.nt.c_str(), target.usn.c_str());
}

// ST carries the target's own nt instead of the text searched for, so each answer to "ssdp:all"
// names a different target.
std::string FormatSearchAnswer(const Target& target, unsigned maxAge, std::string_view date,
                               std::string_view interfaceText, int httpPort) {
  return core::FormatNew(
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%u\r\nDATE: %.*s\r\nST: %s\r\nUSN: %s\r\nEXT:\r\n"
      "SERVER: %.*s\r\nLOCATION: http://%.*s:%u/rootDesc.xml\r\nContent-Length: 0\r\n\r\n",
      maxAge, static_cast<int>(date.size()), date.data(), target.nt.c_str(), target.usn.c_str(),
      static_cast<int>(core::kProductToken.size()), core::kProductToken.data(), static_cast<int>(interfaceText.size()),
      interfaceText.data(), static_cast<unsigned>(httpPort));
}

std::optional<std::string_view> ParseMSearch(std::string_view datagram) {
  std::optional<MSearchRequest> request = ParseMSearchRequest(datagram);
  if (!request) return std::nullopt;
  return request->st;
}

// Headers may come in any order, and of a repeated one the last counts. The returned st is a view
// into `datagram`, so it must not outlive the receive buffer.
std::optional<MSearchRequest> ParseMSearchRequest(std::string_view datagram) {
  constexpr int kMaxMx = 120;
  if (datagram.size() < 8 || datagram.substr(0, 8) != "M-SEARCH") return std::nullopt;
  // Cannot wrap around, as at least 8 bytes are present here. The "*" must stand before the last
  // two bytes.
  const std::size_t scanLimit = datagram.size() - 2;
  std::size_t star = datagram.find('*');
  if (star == std::string_view::npos || star >= scanLimit) return std::nullopt;
  std::size_t lineEnd = datagram.find("\r\n", star);
  if (lineEnd == std::string_view::npos) lineEnd = datagram.size();
  if (core::FindNoCase(datagram.substr(star, lineEnd - star), "HTTP/1.1") == std::string_view::npos)
    return std::nullopt;

  std::optional<std::string_view> st, man;
  bool mxDigit = false, mxNegative = false;
  int mx = 0;
  std::size_t pos = lineEnd;
  while (pos < datagram.size()) {
    // Each pass starts on the CRLF that ended the previous line and skips just that one. A blank
    // line therefore reads as an empty line that matches no header, and the scan goes on behind
    // it.
    if (datagram.substr(pos, 2) == "\r\n") pos += 2;
    std::size_t end = datagram.find("\r\n", pos);
    if (end == std::string_view::npos) end = datagram.size();
    std::string_view line = datagram.substr(pos, end - pos);
    if (core::StartsWithNoCase(line, "ST:")) {
      st = HeaderValue(line, 3);
    } else if (core::StartsWithNoCase(line, "MX:")) {
      std::string_view v = HeaderValue(line, 3);
      std::size_t i = 0;
      mxNegative = false;
      mxDigit = false;
      mx = 0;
      // A sign is accepted, but a minus makes the request invalid further down: "+3" gives 3, "-3"
      // is rejected, and "0" is valid.
      if (i < v.size() && (v[i] == '-' || v[i] == '+')) mxNegative = v[i++] == '-';
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
        mxDigit = true;
        // Clamping at every digit keeps a long number from overflowing: "999" goes 9, 99, 120, and
        // further digits leave it at 120.
        mx = std::min(kMaxMx, mx * 10 + (v[i] - '0'));
        ++i;
      }
    } else if (core::StartsWithNoCase(line, "MAN:")) {
      man = HeaderValue(line, 4);
    }
    if (end == datagram.size()) break;
    pos = end;
  }
  // The 15 characters include both quotes; text after the closing quote is tolerated.
  if (!man || man->substr(0, 15) != "\"ssdp:discover\"") return std::nullopt;
  if (!mxDigit || mxNegative) return std::nullopt;
  if (!st || st->empty()) return std::nullopt;
  return MSearchRequest{*st, mx};
}

SearchRateLimiter::SearchRateLimiter(Limits limits) : limits_(limits) {}

// Adds the tokens earned since `last`, up to `burst`. With a rate of 2 per second and a burst of
// 10, a bucket at 9 holds 10 after one second, not 11. A `now` earlier than `last` changes
// nothing, so time never runs backwards for a bucket.
void SearchRateLimiter::Refill(Bucket& bucket, double rate, double burst, platform::Clock::time_point now) noexcept {
  const double seconds = std::chrono::duration<double>(now - bucket.last).count();
  if (seconds > 0) bucket.tokens = std::min(burst, bucket.tokens + seconds * rate);
  bucket.last = std::max(bucket.last, now);
}

// Takes one token from the source's bucket and one from the shared bucket, or none at all.
bool SearchRateLimiter::Allow(platform::Ipv4Address source, platform::Clock::time_point now) {
  if (!started_) {
    // The shared bucket starts full at the first call, because only then is the caller's time
    // known.
    total_ = {limits_.totalBurst, now};
    started_ = true;
  }
  auto it = sources_.find(source.networkOrder());
  if (it == sources_.end()) {
    if (sources_.size() >= limits_.maxSources) {
      // Forget the sources whose buckets have filled up again: they start
      // full when they come back, which is what they would hold.
      const auto refilled = std::chrono::duration<double>(limits_.perSourceBurst / limits_.perSourceRate);
      std::erase_if(sources_, [&](const auto& entry) { return now - entry.second.last >= refilled; });
      // Nothing idle (a flood from many addresses): the total bucket bounds it.
      if (sources_.size() >= limits_.maxSources) sources_.clear();
    }
    // The map may have been purged just above, so `it` is set anew here. A new source starts with
    // a full bucket.
    it = sources_.emplace(source.networkOrder(), Bucket{limits_.perSourceBurst, now}).first;
  }
  Bucket& bucket = it->second;
  Refill(bucket, limits_.perSourceRate, limits_.perSourceBurst, now);
  Refill(total_, limits_.totalRate, limits_.totalBurst, now);
  // Both buckets are checked before either is charged, so a refused search costs no token, and one
  // busy source cannot drain the shared bucket with refused searches.
  if (bucket.tokens < 1 || total_.tokens < 1) return false;
  bucket.tokens -= 1;
  total_.tokens -= 1;
  return true;
}

// Returns indices into `targets`, empty for no match. For the MediaServer entry, a search ending
// in "MediaServer:1" matches, also with trailing blanks, and so does the bare "MediaServer:";
// "MediaServer:2" and "MediaServer:10" do not.
std::vector<int> MatchTargets(std::string_view st, const std::array<Target, 6>& targets) {
  if (st == "ssdp:all") return {0, 1, 2, 3, 4, 5};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::string_view entry = targets[i].entry;
    if (entry.size() > st.size() || st.substr(0, entry.size()) != entry) continue;
    if (st.size() == entry.size()) return {static_cast<int>(i)};
    std::size_t p = entry.size();
    if (entry.back() == ':' && st[p] == '1') {
      ++p;
      while (p < st.size() && (st[p] == ' ' || st[p] == '\t')) ++p;
      if (p == st.size()) return {static_cast<int>(i)};
    }
    return {};  // a prefix that does not match ends the search
  }
  return {};
}

SsdpService::SsdpService() : SsdpService(Options{}) {}

SsdpService::SsdpService(Options options)
    : options_(options),
      limiter_(options.limits),
      random_(std::random_device{}()),
      targets_(MakeTargets(core::Identity().udn.view())) {}

// Sends no byebye; call Close first if the group is to be told.
SsdpService::~SsdpService() { CloseSockets(); }

// Returns 0, or -1 with all sockets closed again. Calling it on an open service drops the old
// sockets and waiting answers without a byebye. No alive set is sent from here; that is left to
// the caller.
int SsdpService::Open(const core::NetworkInterfaceTable& interfaces, int httpPort) {
  CloseSockets();
  interfaces_ = interfaces;
  httpPort_ = httpPort;
  targets_ = MakeTargets(core::Identity().udn.view());

  receiveSocket_ = platform::UdpSocket::Open({platform::Ipv4Address::Any(), kPort}, true);
  if (!receiveSocket_) {
    Log(Facility::Ssdp, LogLevel::Error, "cannot bind the SSDP port: errno %d", errno);
    return -1;
  }
  for (int i = interfaces_.count - 1; i >= 0; --i) {
    const core::InterfaceEntry& e = interfaces_.entries[static_cast<std::size_t>(i)];
    // A failed join is only logged, whereas a send socket that cannot be set up makes Open fail.
    if (!receiveSocket_->JoinGroup(kGroup.address, platform::Ipv4Address::FromNetworkOrder(e.address)))
      Log(Facility::Ssdp, LogLevel::Warn, "cannot join the SSDP group on %s", e.text);
  }

  for (int i = 0; i < interfaces_.count; ++i) {
    const core::InterfaceEntry& e = interfaces_.entries[static_cast<std::size_t>(i)];
    const platform::Ipv4Address address = platform::Ipv4Address::FromNetworkOrder(e.address);
    std::optional<platform::UdpSocket> s = platform::UdpSocket::Open({address, 0});
    bool ok = s && s->SetMulticastLoop(false) && s->SetMulticastInterface(address);
    // The result is left out of `ok`: a TTL that cannot be set does not fail the interface.
    if (ok) s->SetMulticastTtl(kMulticastTtl);
    ok = ok && s->SetBroadcast(true);
    if (!ok) {
      Log(Facility::Ssdp, LogLevel::Error, "cannot open the SSDP send socket on %s", e.text);
      CloseSockets();
      return -1;
    }
    // A failing interface ends Open instead of being skipped, so socket i belongs to interface
    // entry i. SendAliveSets relies on this to put the right address into LOCATION.
    sendSockets_.push_back(std::move(*s));
  }
  // Also proves that the send sockets work, since one failed send makes Open fail.
  if (SendByebyeSet() != 0) {
    CloseSockets();
    return -1;
  }
  return 0;
}

// The byebye set has to go out while the send sockets still exist. A second call finds nothing
// open and sends nothing.
void SsdpService::Close() {
  if (!receiveSocket_ && sendSockets_.empty()) return;
  SendByebyeSet();
  CloseSockets();
}

void SsdpService::CloseSockets() {
  // Waiting answers hold an index into the interface table, which Open replaces, so they must not
  // survive the sockets.
  waiting_.clear();
  sendSockets_.clear();
  receiveSocket_.reset();
}

// Sends every target twice on each socket, 24 datagrams for two interfaces. After a failed send
// the rest of that socket's pass is skipped, the other sockets still get theirs, and the result is
// -1.
int SsdpService::SendByebyeSet() {
  int result = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (const platform::UdpSocket& socket : sendSockets_) {
      for (const Target& target : targets_) {
        if (!SendTo(socket, FormatByebye(target), kGroup)) {
          result = -1;
          break;
        }
      }
    }
  }
  return result;
}

// Blocks the calling thread during the pause between the passes, and leaves out the second pass
// when the network is told to quit. Failed sends are ignored.
void SsdpService::SendAliveSets(unsigned maxAge) {
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && core::WaitForNetworkQuit(kAlivePassPauseMs)) return;
    for (std::size_t i = 0; i < sendSockets_.size(); ++i) {
      for (const Target& target : targets_)
        SendTo(sendSockets_[i], FormatAlive(target, interfaces_.entries[i].text, httpPort_, maxAge), kGroup);
    }
  }
}

void SsdpService::HandleDatagram() {
  if (!receiveSocket_) return;
  char buffer[kMaxDatagram + 1];
  std::optional<platform::UdpSocket::Datagram> received =
      receiveSocket_->ReceiveFrom(std::span<char>(buffer, kMaxDatagram));
  if (!received || received->size == 0) return;
  const platform::Ipv4Endpoint& sender = received->sender;
  std::string_view datagram(buffer, received->size);
  if (datagram.substr(0, 6) == "NOTIFY") {
    // The observer runs on this thread and gets a view into the local buffer, so it must copy what
    // it wants to keep.
    if (notifyObserver_) notifyObserver_(datagram, sender);
    return;
  }
  std::optional<MSearchRequest> request = ParseMSearchRequest(datagram);
  if (!request) return;
  const core::InterfaceEntry* iface = interfaces_.ForPeer(sender.address.networkOrder());
  if (!iface) return;
  std::vector<int> matches = MatchTargets(request->st, targets_);
  if (matches.empty()) return;
  const platform::Clock::time_point now = platform::Clock::now();
  // Checked after matching, so searches for other devices use up no tokens.
  if (!limiter_.Allow(sender.address, now)) {
    Log(Facility::Ssdp, LogLevel::Debug, "M-SEARCH from %s not answered: rate limit", sender.address.ToText().data());
    return;
  }
  if (waiting_.size() >= options_.maxWaiting) return;
  // The delay stays below both MX and maxSpread: with MX 2 and a maxSpread of 1500 ms it is drawn
  // from 0 to 1499 ms. MX 0 means no delay.
  const auto spread = std::min<std::chrono::milliseconds>(std::chrono::seconds(request->mx), options_.maxSpread);
  std::chrono::milliseconds delay{0};
  if (spread.count() > 0) {
    delay = std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, spread.count() - 1)(random_));
  }
  // The subtraction needs `iface` to point into interfaces_.entries; the index it gives selects
  // the address for LOCATION later.
  waiting_.push_back({now + delay, sender, static_cast<int>(iface - interfaces_.entries.data()), std::move(matches)});
  if (delay.count() == 0) SendDue();
}

int SsdpService::DueInMs() const {
  if (waiting_.empty()) return -1;
  // Random delays leave the queue unsorted, so the earliest answer has to be searched for.
  auto first = std::min_element(waiting_.begin(), waiting_.end(),
                                [](const WaitingAnswer& a, const WaitingAnswer& b) { return a.due < b.due; });
  // Rounded up, so that 0.4 ms left gives 1. Rounding down would give 0 and wake the caller before
  // the answer is due.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(first->due - platform::Clock::now()).count();
  return static_cast<int>(std::max<std::int64_t>(0, left));
}

void SsdpService::SendDue() {
  if (waiting_.empty() || !receiveSocket_) return;
  const platform::Clock::time_point now = platform::Clock::now();
  std::string date;
  const unsigned maxAge = 8u * static_cast<unsigned>(core::NotifyInterval());
  // The predicate does the sending: true means the answer was dealt with and leaves the queue,
  // false keeps it for a later call.
  std::erase_if(waiting_, [&](const WaitingAnswer& waiting) {
    if (waiting.due > now) return false;
    // Formatted once per call, and only when an answer is due. If no date can be formatted, the
    // due answers are dropped unsent.
    if (date.empty()) date = core::HttpDate(std::time(nullptr));
    if (date.empty()) return true;
    const char* interfaceText = interfaces_.entries[static_cast<std::size_t>(waiting.interfaceIndex)].text;
    for (int index : waiting.targets) {
      // Sent from the receive socket, so the answer comes from the SSDP port. A failed send is not
      // repeated.
      receiveSocket_->SendTo(
          FormatSearchAnswer(targets_[static_cast<std::size_t>(index)], maxAge, date, interfaceText, httpPort_),
          waiting.to);
    }
    return true;
  });
}

}  // namespace ssdp
