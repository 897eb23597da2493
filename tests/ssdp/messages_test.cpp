#include <gtest/gtest.h>

#include "ssdp/ssdp.h"

namespace {

constexpr const char* kUdn = "uuid:7c3e91a5-838f-2003-1006-001122334455";

std::string MSearch(const std::string& headers, const std::string& requestLine = "M-SEARCH * HTTP/1.1") {
  return requestLine + "\r\nHOST: 239.255.255.250:1900\r\n" + headers + "\r\n";
}

TEST(Targets, SixInAnnouncementOrder) {
  auto t = ssdp::MakeTargets(kUdn);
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
      ASSERT_TRUE(st.has_value()) << c.datagram;
      EXPECT_EQ(*st, c.st);
    } else {
      EXPECT_FALSE(st.has_value()) << c.datagram;
    }
  }
}

TEST(ParseMSearch, EveryPrefixOfARequestIsSafe) {
  std::string full = MSearch("MAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n");
  for (std::size_t n = 0; n < full.size(); ++n) {
    // Each prefix lives in a buffer of its own size, so ASan sees any over-read.
    std::vector<char> copy(full.begin(), full.begin() + static_cast<long>(n));
    ssdp::ParseMSearch(std::string_view(copy.data(), copy.size()));
  }
  EXPECT_TRUE(ssdp::ParseMSearch(full).has_value());
}

TEST(MatchTargets, Cases) {
  auto t = ssdp::MakeTargets(kUdn);
  struct Case {
    std::string st;
    std::vector<int> expected;
  };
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
