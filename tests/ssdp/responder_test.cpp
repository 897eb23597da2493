// The SSDP announcer and responder seen from a second host on a veth pair.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client_host.h"
#include "core/server.h"
#include "platform/net.h"
#include "platform/readiness.h"
#include "ssdp/ssdp.h"
#include "test_support.h"

namespace {

using platform::Ipv4Address;
using platform::UdpSocket;
using testing_support::ClientHost;

// The expected LOCATION strings in the tests spell this port out as :5500, so both have to change
// together.
constexpr int kHttpPort = 5500;
const platform::Ipv4Endpoint kGroup{Ipv4Address::FromOctets(239, 255, 255, 250), 1900};

// Collects datagrams on `socket` until `quiet` passes without one (`first`
// for the first one when given), at most `limit` in all.
std::vector<std::string> Collect(const UdpSocket& socket, std::chrono::milliseconds quiet,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
                                 std::chrono::milliseconds first = std::chrono::milliseconds(0)) {
  std::vector<std::string> out;
  // The limit is checked between waits, and a wait is not shortened to fit it, so a call may run
  // past `limit` by up to one wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // `first` applies until a datagram has been stored. For a search with MX 2 that is 2400 ms for
    // the first answer, then 400 ms of silence ends the collection.
    const auto wait = out.empty() && first.count() > 0 ? first : quiet;
    if (platform::WaitReady(socket.socket().get(), platform::kReadable, platform::Clock::now() + wait) !=
        platform::Readiness::Ready)
      break;
    char buf[2048];
    std::optional<UdpSocket::Datagram> datagram = socket.ReceiveFrom(buf);
    if (datagram && datagram->size > 0) out.emplace_back(buf, datagram->size);
  }
  return out;
}

std::string Header(const std::string& message, const std::string& name) {
  // Looking for the line break before the name ties the match to the start of a header line, so
  // "ST:" is not found inside "HOST:". Callers pass the colon as part of the name, which keeps
  // "NT:" apart from "NTS:". The match is case-sensitive, and a missing header gives the same
  // empty string as an empty one.
  std::size_t at = message.find("\r\n" + name);
  if (at == std::string::npos) return {};
  at += 2 + name.size();
  while (at < message.size() && message[at] == ' ') ++at;
  return message.substr(at, message.find("\r\n", at) - at);
}

class SsdpTest : public ::testing::Test {
 protected:
  // Tests create their ClientHost before calling this, so the veth interface and its address exist
  // when the network service starts. The discovery service is registered before the start, since
  // the announcements sent at start are part of what is tested.
  void StartServer() {
    core::ServerConfig config;
    config.port = kHttpPort;
    config.notifyInterval = 300;
    ASSERT_EQ(core::InitServer(&config), 1);
    core::SetDiscoveryService(&service_);
    ASSERT_EQ(core::StartNetworkService(), 1);
  }
  // Runs after the test body, when a ClientHost local to it is already gone. The network service
  // stops first, then the pointer to service_ is withdrawn, because service_ is a member of this
  // fixture and is destroyed soon after.
  void TearDown() override {
    core::StopNetworkService();
    core::SetDiscoveryService(nullptr);
    core::ShutdownServer();
  }

  // Sends one M-SEARCH from the client host and returns the answers, which
  // may come at any time within the request's MX seconds.
  std::vector<std::string> Search(const ClientHost& client, const std::string& headers) {
    const Ipv4Address here = Ipv4Address::Parse(client.clientAddress()).value();
    // Port 0 lets the kernel choose a free port, and the answers come back to it. Being bound to
    // the client's own address and not to port 1900, this socket does not pick up the group's
    // NOTIFY messages.
    std::optional<UdpSocket> socket = client.Within([&] { return UdpSocket::Open({here, 0}); });
    EXPECT_TRUE(socket && socket->SetMulticastInterface(here));
    if (!socket) return {};
    std::string request = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n" + headers + "\r\n";
    socket->SendTo(request, kGroup);
    // Reads a single character after "MX: ", so only values 0 to 9 give a true wait. "MX: -1"
    // yields '-' - '0' = -3, which makes `first` -2600 ms and the limit 400 ms; Collect then
    // ignores the negative `first` and waits its 400 ms of quiet. Without an MX header the first
    // wait is 400 ms.
    std::size_t mx = headers.find("MX: ");
    const int seconds = mx == std::string::npos ? 0 : headers[mx + 4] - '0';
    const auto first = std::chrono::milliseconds(1000 * seconds + 400);
    return Collect(*socket, std::chrono::milliseconds(400), first + std::chrono::milliseconds(3000), first);
  }

  // A socket on the client host that receives the group's multicast.
  std::optional<UdpSocket> Listen(const ClientHost& client) {
    // Announcements are sent to port 1900 of the group, so the socket has to be bound to that
    // port, and it joins the group on the interface that holds the client's address.
    std::optional<UdpSocket> socket = client.Within([&] { return UdpSocket::Open({Ipv4Address::Any(), 1900}, true); });
    EXPECT_TRUE(socket && socket->JoinGroup(kGroup.address, Ipv4Address::Parse(client.clientAddress()).value()));
    return socket;
  }

  ssdp::SsdpService service_;
};

// The quotes are part of the header value; the case that leaves them out below writes its own MAN
// line.
const std::string kMan = "MAN: \"ssdp:discover\"\r\n";

TEST_F(SsdpTest, SearchAnswersFollowTheTargetRules) {
  ClientHost client;
  ASSERT_TRUE(client.ok());
  StartServer();
  const std::string udn(core::Identity().udn.view());
  const std::string location = "http://" + client.serverAddress() + ":5500/rootDesc.xml";

  auto all = Search(client, kMan + "MX: 2\r\nST: ssdp:all\r\n");
  // An ASSERT, because the loop below indexes six answers. They are compared by position, so the
  // order of MakeTargets is checked as well as the content.
  ASSERT_EQ(all.size(), 6u);
  const auto targets = ssdp::MakeTargets(udn);
  for (std::size_t i = 0; i < 6; ++i) {
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(all[i].rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(Header(all[i], "ST:"), targets[i].nt);
    EXPECT_EQ(Header(all[i], "USN:"), targets[i].usn);
    EXPECT_EQ(Header(all[i], "LOCATION:"), location);
    EXPECT_EQ(Header(all[i], "CACHE-CONTROL:"), "max-age=2400");
    EXPECT_NE(Header(all[i], "DATE:").find(" GMT"), std::string::npos);
  }

  auto root = Search(client, kMan + "MX: 1\r\nST: upnp:rootdevice\r\n");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(Header(root[0], "ST:"), "upnp:rootdevice");
  EXPECT_EQ(Header(root[0], "USN:"), udn + "::upnp:rootdevice");

  // The second target has no version number after the colon, yet the answer must name version 1 in
  // full.
  for (const char* st : {"urn:schemas-upnp-org:device:MediaServer:1", "urn:schemas-upnp-org:device:MediaServer:"}) {
    auto answers = Search(client, kMan + "MX: 1\r\nST: " + st + "\r\n");
    ASSERT_EQ(answers.size(), 1u) << st;
    EXPECT_EQ(Header(answers[0], "ST:"), "urn:schemas-upnp-org:device:MediaServer:1");
  }

  struct Ignored {
    const char* what;
    std::string headers;
  };
  // Each case differs from an answered request in one point only, so silence can be put down to
  // that point.
  const Ignored ignored[] = {
      {"version 2", kMan + "MX: 1\r\nST: urn:schemas-upnp-org:device:MediaServer:2\r\n"},
      {"MAN without quotes", "MAN: ssdp:discover\r\nMX: 1\r\nST: ssdp:all\r\n"},
      {"no MX", kMan + "ST: ssdp:all\r\n"},
      {"MX -1", kMan + "MX: -1\r\nST: ssdp:all\r\n"},
  };
  // An empty result costs the full wait: 1400 ms for the cases with MX 1, 400 ms for the last two.
  for (const auto& c : ignored) EXPECT_TRUE(Search(client, c.headers).empty()) << c.what;
}

// A flood of M-SEARCH from one source: a burst is answered, then the rate
// limit holds; every answered request still gets its whole set.
TEST_F(SsdpTest, FloodFromOneSourceIsAnsweredAtTheRateLimit) {
  ClientHost client;
  ASSERT_TRUE(client.ok());
  StartServer();
  const Ipv4Address here = Ipv4Address::Parse(client.clientAddress()).value();
  std::optional<UdpSocket> socket = client.Within([&] { return UdpSocket::Open({here, 0}); });
  ASSERT_TRUE(socket && socket->SetMulticastInterface(here));
  const std::string request =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n" + kMan + "MX: 1\r\nST: ssdp:all\r\n\r\n";
  constexpr int kRequests = 300;
  const auto start = std::chrono::steady_clock::now();
  // All requests leave from one socket and so from one address, which is what the per-source limit
  // counts.
  for (int i = 0; i < kRequests; ++i) socket->SendTo(request, kGroup);
  const auto sent = std::chrono::steady_clock::now();
  // Everything answered arrives within MX of its request.
  std::vector<std::string> answers = Collect(*socket, std::chrono::milliseconds(1500), std::chrono::milliseconds(6000));
  const double seconds = std::chrono::duration<double>(sent - start).count() + 1.0;
  const ssdp::SearchRateLimiter::Limits limits;
  // The most requests the limiter can let through: the whole burst at once, plus the refill over
  // the sending time and one further second. Each accounts for six answers, hence the factor 6 in
  // the bounds below.
  const double mostRequests = limits.perSourceBurst + limits.perSourceRate * seconds;
  EXPECT_GE(answers.size(), static_cast<std::size_t>(6 * limits.perSourceBurst)) << "the burst is answered";
  EXPECT_LE(static_cast<double>(answers.size()), 6 * mostRequests) << "over " << seconds << " s";
  // A set cut short would leave a remainder; 62 answers, for example, would leave 2.
  EXPECT_EQ(answers.size() % 6, 0u) << "whole answer sets";
  for (const std::string& answer : answers) EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// Answers are spread over the MX the request gives, each request's set
// together.
TEST_F(SsdpTest, AnswersAreSpreadOverMx) {
  ClientHost client;
  ASSERT_TRUE(client.ok());
  StartServer();
  const Ipv4Address here = Ipv4Address::Parse(client.clientAddress()).value();
  std::optional<UdpSocket> socket = client.Within([&] { return UdpSocket::Open({here, 0}); });
  ASSERT_TRUE(socket && socket->SetMulticastInterface(here));
  // A search for upnp:rootdevice gets one answer, so ten requests give ten datagrams and each
  // arrival time shows one request's delay.
  const std::string request =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n" + kMan + "MX: 2\r\nST: upnp:rootdevice\r\n\r\n";
  constexpr int kRequests = 10;  // within the burst a source may have answered
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) socket->SendTo(request, kGroup);
  std::vector<double> arrivals;
  const auto end = start + std::chrono::milliseconds(4000);
  // Collect would lose the arrival times, so the datagrams are read here. The loop ends with the
  // tenth answer or at the 4 s deadline, whichever comes first.
  while (arrivals.size() < kRequests && std::chrono::steady_clock::now() < end) {
    if (platform::WaitReady(socket->socket().get(), platform::kReadable, end) != platform::Readiness::Ready) break;
    char buf[2048];
    std::optional<UdpSocket::Datagram> datagram = socket->ReceiveFrom(buf);
    if (datagram && datagram->size > 0)
      arrivals.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Must stop the test on failure, since back() on an empty vector is undefined.
  ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(kRequests));
  // Times are stored in order of arrival, so the last one is the longest. The bound is MX 2 plus
  // half a second for delivery.
  EXPECT_LT(arrivals.back(), 2.5) << "all within MX";
  // Ten delays drawn from two seconds: that all fall in the first 200 ms
  // has a chance of 1e-10.
  EXPECT_GT(arrivals.back(), 0.2) << "spread, not all at once";
}

TEST_F(SsdpTest, SenderOutsideEveryInterfaceSubnetGetsNoAnswer) {
  // The two ends get different /24 subnets, so the client's address lies outside the server's.
  // Default subnets count up from 10.78.0, so 50 stays clear of them until the fifty-first host of
  // the process.
  ClientHost client({.serverCidr = "10.78.50.1/24", .clientCidr = "10.79.50.2/24"});
  ASSERT_TRUE(client.ok());
  // Routes both ways, so an answer could arrive if one were sent.
  ASSERT_EQ(testing_support::Run({"ip", "route", "add", "10.79.50.0/24", "dev", client.serverDevice()}), 0);
  ASSERT_EQ(client.Run({"ip", "route", "add", "10.78.50.0/24", "dev", client.clientDevice()}), 0);
  StartServer();
  EXPECT_TRUE(Search(client, kMan + "MX: 1\r\nST: ssdp:all\r\n").empty());
}

TEST_F(SsdpTest, ByebyeAtStartThenAliveSetsThenByebyeAtStop) {
  ClientHost client;
  ASSERT_TRUE(client.ok());
  // The listener joins the group before the server starts; otherwise the first byebye messages
  // would be missed.
  std::optional<UdpSocket> listener = Listen(client);
  ASSERT_TRUE(listener.has_value());
  StartServer();
  auto started = Collect(*listener, std::chrono::milliseconds(600));
  // Stopped here rather than left to TearDown, because the listener and the client host must still
  // exist to hear the goodbyes. TearDown calls it a second time.
  core::StopNetworkService();
  auto stopped = Collect(*listener, std::chrono::milliseconds(400));

  // Two byebye sets and two alive sets of six messages each: 0 to 11 are byebye, 12 to 23 alive.
  // Message 13, for example, is an alive message for target 13 % 6 = 1.
  ASSERT_EQ(started.size(), 24u);
  const auto targets = ssdp::MakeTargets(core::Identity().udn.view());
  const std::string location = "http://" + client.serverAddress() + ":5500/rootDesc.xml";
  for (std::size_t i = 0; i < 24; ++i) {
    const std::string& m = started[i];
    EXPECT_EQ(Header(m, "NT:"), targets[i % 6].nt) << i;
    EXPECT_EQ(Header(m, "USN:"), targets[i % 6].usn) << i;
    if (i < 12) {
      EXPECT_EQ(Header(m, "NTS:"), "ssdp:byebye") << i;
    } else {
      EXPECT_EQ(Header(m, "NTS:"), "ssdp:alive") << i;
      EXPECT_EQ(Header(m, "CACHE-CONTROL:"), "max-age=2400");
      EXPECT_EQ(Header(m, "LOCATION:"), location);
    }
  }
  ASSERT_EQ(stopped.size(), 12u);
  for (const auto& m : stopped) EXPECT_EQ(Header(m, "NTS:"), "ssdp:byebye");
}

}  // namespace
