/*
 * Checks the SSDP message layer by calling its functions directly, with no socket and no real
 * clock. Search requests are built as text, parsed, and compared with the search target or MX
 * value they should give, or with a refusal. The announcement targets are checked in order,
 * because matching a search target yields positions in that same list. The rate limiter gets its
 * time as an argument, so its tests cross seconds of refilling without sleeping.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "ssdp/ssdp.h"

namespace {

constexpr const char* kUdn = "uuid:7c3e91a5-838f-2003-1006-001122334455";

// Each line in `headers` must bring its own line end; the last one added here is the empty line
// that closes the request.
std::string MSearch(const std::string& headers, const std::string& requestLine = "M-SEARCH * HTTP/1.1") {
  return requestLine + "\r\nHOST: 239.255.255.250:1900\r\n" + headers + "\r\n";
}

TEST(Targets, SixInAnnouncementOrder) {
  auto t = ssdp::MakeTargets(kUdn);
  // The device's own target has the bare UDN as both NT and USN. The other USNs checked below join
  // the UDN and the NT with a double colon.
  EXPECT_EQ(t[0].nt, kUdn);
  EXPECT_EQ(t[0].usn, kUdn);
  EXPECT_EQ(t[1].nt, "upnp:rootdevice");
  EXPECT_EQ(t[1].usn, std::string(kUdn) + "::upnp:rootdevice");
  EXPECT_EQ(t[2].nt, "urn:schemas-upnp-org:device:MediaServer:1");
  EXPECT_EQ(t[3].usn, std::string(kUdn) + "::urn:schemas-upnp-org:service:ContentDirectory:1");
  EXPECT_EQ(t[4].nt, "urn:schemas-upnp-org:service:ConnectionManager:1");
  EXPECT_EQ(t[5].nt, "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1");
}

TEST(Messages, AliveByebyeAndAnswerTexts) {
  auto t = ssdp::MakeTargets(kUdn);
  // Compared byte for byte: in the NOTIFY texts only SERVER has a space after its colon, while in
  // the search answer every header with a value has one.
  EXPECT_EQ(ssdp::FormatAlive(t[1], "10.0.0.5", 5500, 2400),
            "NOTIFY * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nCACHE-CONTROL:max-age=2400\r\n"
            "LOCATION:http://10.0.0.5:5500/rootDesc.xml\r\nSERVER: Windows7 DLNADOC/1.50 UPnP/1.0 server/1.1.0\r\n"
            "NT:upnp:rootdevice\r\nUSN:uuid:7c3e91a5-838f-2003-1006-001122334455::upnp:rootdevice\r\n"
            "NTS:ssdp:alive\r\n\r\n");
  EXPECT_EQ(ssdp::FormatByebye(t[0]),
            "NOTIFY * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nNT:uuid:7c3e91a5-838f-2003-1006-001122334455\r\n"
            "USN:uuid:7c3e91a5-838f-2003-1006-001122334455\r\nNTS:ssdp:byebye\r\n\r\n");
  EXPECT_EQ(ssdp::FormatSearchAnswer(t[2], 2400, "Tue, 15 Dec 2026 03:00:00 GMT", "10.0.0.5", 5500),
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=2400\r\nDATE: Tue, 15 Dec 2026 03:00:00 GMT\r\n"
            "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
            "USN: uuid:7c3e91a5-838f-2003-1006-001122334455::urn:schemas-upnp-org:device:MediaServer:1\r\n"
            "EXT:\r\nSERVER: Windows7 DLNADOC/1.50 UPnP/1.0 server/1.1.0\r\n"
            "LOCATION: http://10.0.0.5:5500/rootDesc.xml\r\nContent-Length: 0\r\n\r\n");
}

TEST(ParseMSearch, AnswerableRequests) {
  struct Case {
    std::string datagram;
    const char* st;  // nullptr: ignored
  };
  const std::string man = "MAN: \"ssdp:discover\"\r\n";
  // The protocol name may be in lower case, but the version must be 1.1. The last two rows end
  // before the first header, and the parser must refuse them without looking for one.
  const Case cases[] = {
      {MSearch(man + "MX: 2\r\nST: ssdp:all\r\n"), "ssdp:all"},
      {MSearch("st:\tupnp:rootdevice\r\nmx:0\r\n" + man), "upnp:rootdevice"},  // any header case, MX 0
      {MSearch(man + "MX: 3\r\nST: ssdp:all\r\n", "M-SEARCH * http/1.1"), "ssdp:all"},
      {MSearch("MAN: ssdp:discover\r\nMX: 2\r\nST: ssdp:all\r\n"), nullptr},         // MAN without quotes
      {MSearch("MAN: \"SSDP:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n"), nullptr},     // MAN is case-sensitive
      {MSearch(man + "ST: ssdp:all\r\n"), nullptr},                                  // no MX
      {MSearch(man + "MX: -1\r\nST: ssdp:all\r\n"), nullptr},                        // negative MX
      {MSearch(man + "MX: x\r\nST: ssdp:all\r\n"), nullptr},                         // MX without digits
      {MSearch(man + "MX: 1\r\nST: \r\n"), nullptr},                                 // empty ST
      {MSearch(man + "MX: 1\r\n"), nullptr},                                         // no ST
      {MSearch(man + "MX: 1\r\nST: ssdp:all\r\n", "M-SEARCH / HTTP/1.1"), nullptr},  // no "*"
      {MSearch(man + "MX: 1\r\nST: ssdp:all\r\n", "M-SEARCH * HTTP/1.0"), nullptr},
      {"NOTIFY * HTTP/1.1\r\n" + man + "MX: 1\r\nST: ssdp:all\r\n\r\n", nullptr},
      {"M-SEARCH", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto st = ssdp::ParseMSearch(c.datagram);
    if (c.st) {
      // An ASSERT, since the next line dereferences the result.
      ASSERT_TRUE(st.has_value()) << c.datagram;
      EXPECT_EQ(*st, c.st);
    } else {
      EXPECT_FALSE(st.has_value()) << c.datagram;
    }
  }
}

TEST(ParseMSearch, MxValues) {
  const std::string man = "MAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n";
  // Reading stops at the first character that is not a digit, so "3x" gives 3, and a plus sign is
  // accepted. Values above 120 are cut to 120, even 99999999999, which does not fit a 32-bit int.
  // A minus sign or a missing number refuses the whole request.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"MX: 0", 0},
      {"MX: 1", 1},
      {"mx:\t5", 5},
      {"MX: 3x", 3},
      {"MX: +2", 2},
      {"MX: 120", 120},
      {"MX: 121", 120},
      {"MX: 99999999999", 120},
      {"MX: -1", std::nullopt},
      {"MX:", std::nullopt},
  };
  for (const auto& [mx, value] : cases) {
    const std::string datagram = MSearch(man + mx + "\r\n");
    std::optional<ssdp::MSearchRequest> request = ssdp::ParseMSearchRequest(datagram);
    ASSERT_EQ(request.has_value(), value.has_value()) << mx;
    if (!request) continue;
    EXPECT_EQ(request->mx, *value) << mx;
    EXPECT_EQ(request->st, "ssdp:all");
  }
}

// The answer budget: a burst per source, then a steady rate; sources apart
// from each other; all sources together bounded too.
TEST(SearchRateLimiter, TokenBucketsPerSourceAndInAll) {
  using namespace std::chrono_literals;
  const auto a = platform::Ipv4Address::FromOctets(10, 0, 0, 1);
  const auto b = platform::Ipv4Address::FromOctets(10, 0, 0, 2);
  // A fixed origin: each step passes t0 plus its offset to the limiter, so the results do not
  // depend on how fast the test runs.
  const platform::Clock::time_point t0{};
  struct Step {
    platform::Ipv4Address source;
    std::chrono::milliseconds at;
    int requests;
    int allowed;
  };
  struct Case {
    const char* name;
    // Empty braces take the defaults, which the rows expect to be a burst of 10 and 10 per second.
    // In the refill row the bucket is empty at 0 ms, has 1 token at 100 ms and 5 at 600 ms; by 10
    // s it would have gained 94 but holds only 10.
    ssdp::SearchRateLimiter::Limits limits;
    std::vector<Step> steps;
  } cases[] = {
      {"burst then refused", {}, {{a, 0ms, 15, 10}, {a, 50ms, 5, 0}}},
      {"refills at the rate", {}, {{a, 0ms, 10, 10}, {a, 100ms, 3, 1}, {a, 600ms, 10, 5}, {a, 10s, 20, 10}}},
      {"sources apart", {}, {{a, 0ms, 20, 10}, {b, 0ms, 20, 10}, {a, 1ms, 1, 0}}},
      {"all sources together",
       {.perSourceRate = 10, .perSourceBurst = 10, .totalRate = 15, .totalBurst = 15, .maxSources = 1024},
       {{a, 0ms, 10, 10}, {b, 0ms, 10, 5}, {b, 1s, 20, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new limiter for each case, so no bucket carries over. In the last case the shared 15 leave
    // b only 5 after a took 10; one second later the shared bucket is full again and b's own burst
    // of 10 is the limit.
    ssdp::SearchRateLimiter limiter(c.limits);
    for (const Step& step : c.steps) {
      int allowed = 0;
      for (int i = 0; i < step.requests; ++i) allowed += limiter.Allow(step.source, t0 + step.at) ? 1 : 0;
      EXPECT_EQ(allowed, step.allowed) << step.source.ToString() << " at " << step.at.count() << " ms";
    }
  }
}

TEST(SearchRateLimiter, ManySourcesKeepTheTableBounded) {
  using namespace std::chrono_literals;
  // The total limits are set far too high to matter here, so a refusal could only come from the
  // table of 64 sources.
  ssdp::SearchRateLimiter limiter(
      {.perSourceRate = 10, .perSourceBurst = 10, .totalRate = 1e9, .totalBurst = 1e9, .maxSources = 64});
  const platform::Clock::time_point t0{};
  for (std::uint32_t i = 0; i < 1000; ++i) {
    // Gives 1000 different addresses: i = 999 becomes 10.1.3.250. They come 1 ms apart, and a
    // bucket needs 100 ms to regain a token, so the table fills before its oldest bucket is full
    // again and new sources must still get in.
    const auto source = platform::Ipv4Address::FromOctets(10, 1, static_cast<std::uint8_t>(i / 250),
                                                          static_cast<std::uint8_t>(i % 250 + 1));
    EXPECT_TRUE(limiter.Allow(source, t0 + std::chrono::milliseconds(i))) << i;
    EXPECT_LE(limiter.SourceCount(), 64u);
  }
  // A busy source that stays within the table keeps its count.
  const auto busy = platform::Ipv4Address::FromOctets(10, 2, 0, 1);
  int allowed = 0;
  // All 20 requests share one instant, so nothing refills: 10 pass and 10 are refused, which fails
  // if a full table gave the source a new bucket on each request.
  for (int i = 0; i < 20; ++i) allowed += limiter.Allow(busy, t0 + 2s) ? 1 : 0;
  EXPECT_EQ(allowed, 10);
}

TEST(ParseMSearch, EveryPrefixOfARequestIsSafe) {
  std::string full = MSearch("MAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n");
  for (std::size_t n = 0; n < full.size(); ++n) {
    // Each prefix lives in a buffer of its own size, so ASan sees any over-read.
    std::vector<char> copy(full.begin(), full.begin() + static_cast<long>(n));
    // The result is dropped because only the reads matter here. The first round passes an empty
    // view.
    ssdp::ParseMSearch(std::string_view(copy.data(), copy.size()));
  }
  // Shows that the prefixes were cut from a request the parser accepts, so the loop reached its
  // later steps too.
  EXPECT_TRUE(ssdp::ParseMSearch(full).has_value());
}

TEST(MatchTargets, Cases) {
  auto t = ssdp::MakeTargets(kUdn);
  struct Case {
    std::string st;
    // Positions in the list from MakeTargets, in announcement order; empty when nothing matches.
    std::vector<int> expected;
  };
  // A target may leave out the version after its last colon or end in spaces, but a different
  // version does not match. The row ending in 10 shows that merely beginning with a known target
  // is not enough.
  const Case cases[] = {
      {"ssdp:all", {0, 1, 2, 3, 4, 5}},
      {"upnp:rootdevice", {1}},
      {kUdn, {0}},
      {"urn:schemas-upnp-org:device:MediaServer:1", {2}},
      {"urn:schemas-upnp-org:device:MediaServer:", {2}},
      {"urn:schemas-upnp-org:device:MediaServer:1  ", {2}},
      {"urn:schemas-upnp-org:device:MediaServer:2", {}},
      {"urn:schemas-upnp-org:device:MediaServer:10", {}},
      {"urn:schemas-upnp-org:service:ContentDirectory:1", {3}},
      {"urn:schemas-upnp-org:service:ConnectionManager:1", {4}},
      {"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1", {5}},
      {"urn:schemas-upnp-org:device:MediaRenderer:1", {}},
      {"upnp:rootdevicex", {}},
      {"UPNP:rootdevice", {}},
      {"ssdp:al", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdp::MatchTargets(c.st, t), c.expected) << c.st;
}

}  // namespace
