// The socket layer: address text, the non-blocking connect with its
// deadline, the listener, and the multicast pair between two hosts. Runs in
// a private network namespace.
#include "platform/net.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client_host.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::Ipv4Address;
using platform::Ipv4Endpoint;
using platform::NonBlockingConnect;
using platform::TcpListener;
using platform::UdpSocket;
using Status = platform::NonBlockingConnect::Status;

// The tests drive real sockets, over loopback or local paths except for the multicast test, which
// spans two hosts. A TCP test takes a port from Listener, reads it back through LocalEndpoint and
// hands it to NonBlockingConnect; once connected, TakeSocket moves the socket out of the connect
// object. Waits for readiness carry a deadline from In, so an event that never comes fails the
// test instead of hanging it there. Address and the value() calls throw on an empty optional,
// which ends a test whose setup went wrong.
Ipv4Address Address(const std::string& text) { return Ipv4Address::Parse(text).value(); }

// Turns a span into a point in time counted from this call, so each wait that writes In(2s) gets
// its own two seconds.
platform::Deadline In(std::chrono::milliseconds ms) { return platform::Clock::now() + ms; }

TEST(Ipv4Address, ParsesOnlyDottedQuads) {
  struct Case {
    const char* text;
    // Empty means the text must be refused.
    std::optional<std::array<std::uint8_t, 4>> octets;
  } cases[] = {
      // clang-format off
      {"10.0.0.7", {{10, 0, 0, 7}}},
      {"255.255.255.255", {{255, 255, 255, 255}}},
      {"0.0.0.0", {{0, 0, 0, 0}}},
      {"239.255.255.250", {{239, 255, 255, 250}}},
      {"10.0.0", std::nullopt},
      {"10.0.0.7.1", std::nullopt},
      {"10.0.0.256", std::nullopt},
      {"10.0.0.07", std::nullopt},
      {" 10.0.0.7", std::nullopt},
      {"10.0.0.7 ", std::nullopt},
      {"host.example", std::nullopt},
      {"", std::nullopt},
      {"100.100.100.100.", std::nullopt},  // longer than any address text
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Ipv4Address> parsed = Ipv4Address::Parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.octets.has_value());
    // Both sides were just found to agree, so past this line c.octets holds a value too.
    if (!parsed) continue;
    EXPECT_EQ(parsed->octets(), *c.octets);
    EXPECT_EQ(*parsed, Ipv4Address::FromOctets((*c.octets)[0], (*c.octets)[1], (*c.octets)[2], (*c.octets)[3]));
    EXPECT_STREQ(parsed->ToText().data(), c.text);
  }
  // The whole text counts, not what comes before a NUL.
  EXPECT_FALSE(Ipv4Address::Parse(std::string_view("10.0.0.7\0", 9)));
  // The explicit length keeps the NUL inside the view: eight characters of address, the NUL and
  // the x make 10.
  EXPECT_FALSE(Ipv4Address::Parse(std::string_view("10.0.0.7\0x", 10)));
}

TEST(Ipv4Address, KeepsNetworkOrder) {
  // The value is the one the kernel's in_addr holds: the octets in memory order.
  sockaddr_in raw = platform::ToSockaddr({Address("192.168.1.20"), 1900});
  EXPECT_EQ(raw.sin_addr.s_addr, Address("192.168.1.20").networkOrder());
  // An endpoint holds its port in host order and the conversion swaps it where needed: 1900 is
  // 0x076C and lies in memory as 07 6C.
  EXPECT_EQ(raw.sin_port, htons(1900));
  EXPECT_EQ(platform::FromSockaddr(raw), (Ipv4Endpoint{Address("192.168.1.20"), 1900}));
  EXPECT_EQ(Ipv4Address::Loopback(), Address("127.0.0.1"));
}

// A loopback listener on a free port.
TcpListener Listener(int backlog = 8) {
  // Port 0 lets the kernel choose a free port, so callers must ask LocalEndpoint for the real
  // number.
  std::optional<TcpListener> listener = TcpListener::Open({Ipv4Address::Loopback(), 0}, backlog);
  // A function that returns a value cannot use ASSERT; if opening failed, value() below throws and
  // ends the test.
  EXPECT_TRUE(listener.has_value());
  return std::move(listener).value();
}

TEST(NonBlockingConnect, ConnectsAndCarriesBytesBothWays) {
  TcpListener listener = Listener();
  const Ipv4Endpoint to = listener.LocalEndpoint().value();
  ASSERT_NE(to.port, 0);

  // Once through the caller's own poll loop, once through WaitUntil.
  for (bool ownLoop : {true, false}) {
    SCOPED_TRACE(ownLoop ? "own poll loop" : "WaitUntil");
    NonBlockingConnect connect = NonBlockingConnect::Start(to);
    if (ownLoop) {
      // Finish is asked before the first poll, so a connect that completes at once never waits. At
      // most 100 rounds of 100 ms bound the loop to about ten seconds.
      for (int i = 0; i < 100 && connect.Finish() == Status::InProgress; ++i) {
        // The kernel reports the end of a connect under way, good or bad, by making the socket
        // writable; Finish then tells which it was.
        platform::PollItem item{connect.socket().get(), platform::kWritable, 0};
        ASSERT_GE(platform::Poll({&item, 1}, 100ms), 0);
      }
    } else {
      connect.WaitUntil(In(2s));
    }
    ASSERT_EQ(connect.status(), Status::Connected);
    platform::UniqueSocket client = connect.TakeSocket();
    ASSERT_TRUE(client.valid());
    // The first call moved the ownership out, so a second one has nothing left to give.
    EXPECT_FALSE(connect.TakeSocket().valid());

    std::optional<TcpListener::Accepted> accepted = listener.Accept();
    ASSERT_TRUE(accepted.has_value());
    // Both ends must name the same connection: the peer the listener sees is the client's own
    // address and port.
    EXPECT_EQ(accepted->peer, client.LocalEndpoint());

    ASSERT_TRUE(client.SendAll("ping"));
    char buffer[16];
    platform::IoResult got = accepted->socket.Receive(buffer);
    ASSERT_EQ(got.status, platform::IoStatus::Done);
    EXPECT_EQ(std::string(buffer, got.bytes), "ping");

    // The client's socket stays non-blocking: nothing queued is WouldBlock,
    // and the peer's close reads as Closed.
    EXPECT_EQ(client.Receive(buffer).status, platform::IoStatus::WouldBlock);
    accepted->socket.reset();
    // The close has to reach the client first; without this wait the read could still find nothing
    // queued and report WouldBlock.
    ASSERT_EQ(platform::WaitReady(client.get(), platform::kReadable, In(2s)), platform::Readiness::Ready);
    EXPECT_EQ(client.Receive(buffer).status, platform::IoStatus::Closed);
  }
}

TEST(SocketDescriptor, BlockingReceiveGivesUpAtItsTimeout) {
  TcpListener listener = Listener();
  NonBlockingConnect connect = NonBlockingConnect::Start(listener.LocalEndpoint().value());
  ASSERT_EQ(connect.WaitUntil(In(2s)), Status::Connected);
  platform::UniqueSocket client = connect.TakeSocket();
  // The socket comes out of the connect non-blocking. Left that way, Receive would return at once
  // and the time check below would fail.
  ASSERT_TRUE(client.SetMode(platform::SocketMode::Blocking));
  ASSERT_TRUE(client.SetTimeouts(0ms, 1050ms));  // more than a second: both parts of the limit count

  const auto begin = platform::Clock::now();
  char buffer[4];
  // A blocking receive that runs out of time reports the same status as a non-blocking one with
  // nothing queued.
  EXPECT_EQ(client.Receive(buffer).status, platform::IoStatus::WouldBlock);
  // 1050 ms is one second and 50 ms: a limit that lost one of its parts would give up after 1000
  // ms or 50 ms, both too early for this check.
  EXPECT_GE(platform::Clock::now() - begin, 1050ms);
}

TEST(NonBlockingConnect, NobodyListeningIsRefused) {
  Ipv4Endpoint closed;
  {
    // The listener lives only inside this block. Its port was valid a moment ago and has no
    // listener afterwards, so the kernel refuses the connect.
    TcpListener listener = Listener();
    closed = listener.LocalEndpoint().value();
  }
  NonBlockingConnect connect = NonBlockingConnect::Start(closed);
  EXPECT_EQ(connect.WaitUntil(In(2s)), Status::Refused);
  EXPECT_EQ(connect.error(), ECONNREFUSED);
  // A failed connect keeps its status and error but gives up its socket, so there is nothing to
  // take either.
  EXPECT_FALSE(connect.socket().valid());
  EXPECT_FALSE(connect.TakeSocket().valid());
}

TEST(NonBlockingConnect, DeadlinePassingFirstIsATimeOut) {
  // A listener that never accepts, with its queue full: the kernel drops
  // further handshakes, so the next connect stays under way.
  TcpListener listener = Listener(0);
  const Ipv4Endpoint to = listener.LocalEndpoint().value();
  // On Linux a backlog of 0 still has room for one finished connection. This connect takes that
  // place and succeeds without an Accept, which leaves the queue full for the second.
  NonBlockingConnect first = NonBlockingConnect::Start(to);
  ASSERT_EQ(first.WaitUntil(In(2s)), Status::Connected);

  NonBlockingConnect second = NonBlockingConnect::Start(to);
  const auto begin = platform::Clock::now();
  EXPECT_EQ(second.WaitUntil(begin + 300ms), Status::TimedOut);
  // The wait must not end early. The kernel's own limit for a connect is far longer than 300 ms,
  // so the time-out seen here comes from the deadline.
  EXPECT_GE(platform::Clock::now() - begin, 300ms);
  EXPECT_EQ(second.error(), ETIMEDOUT);
  EXPECT_FALSE(second.socket().valid()) << "a connect that did not succeed leaves no socket open";
}

TEST(TcpListener, NonBlockingAcceptReturnsNothingWhenNoneWaits) {
  TcpListener listener = Listener();
  ASSERT_TRUE(listener.socket().SetMode(platform::SocketMode::NonBlocking));
  // Cleared first, so the EAGAIN checked below can only come from this Accept.
  errno = 0;
  EXPECT_FALSE(listener.Accept().has_value());
  EXPECT_EQ(errno, EAGAIN);

  NonBlockingConnect connect = NonBlockingConnect::Start(listener.LocalEndpoint().value());
  ASSERT_EQ(connect.WaitUntil(In(2s)), Status::Connected);
  ASSERT_EQ(platform::WaitReady(listener.socket().get(), platform::kReadable, In(2s)), platform::Readiness::Ready);
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is asked
  // for here; the Receive below would otherwise wait for bytes nobody sends.
  std::optional<TcpListener::Accepted> accepted = listener.Accept(platform::SocketMode::NonBlocking);
  ASSERT_TRUE(accepted.has_value());
  char buffer[4];
  EXPECT_EQ(accepted->socket.Receive(buffer).status, platform::IoStatus::WouldBlock);
}

TEST(TcpListener, BusyPortFailsToOpen) {
  TcpListener listener = Listener();
  EXPECT_FALSE(TcpListener::Open(listener.LocalEndpoint().value(), 8).has_value());
  // Callers read the reason from errno, so Open must keep it intact through whatever clean-up
  // follows the failed bind.
  EXPECT_EQ(errno, EADDRINUSE);
}

// The SSDP shape: a sender bound to its interface address that sends to the
// group, and a receiver on the group port joined on its interface; the
// answer goes back by unicast to the sender's endpoint.
TEST(UdpSocket, MulticastPairAcrossTwoHosts) {
  testing_support::ClientHost client;
  ASSERT_TRUE(client.ok());
  const Ipv4Address group = Address("239.255.255.250");
  const Ipv4Address here = Address(client.serverAddress());
  const Ipv4Address there = Address(client.clientAddress());
  constexpr std::uint16_t kGroupPort = 41900;

  // A socket stays in the network namespace it was created in. Only Open has to run within the
  // client's host; joining, sending and receiving then work from here.
  std::optional<UdpSocket> receiver = client.Within([&] {
    return UdpSocket::Open({Ipv4Address::Any(), kGroupPort}, true);
  });
  ASSERT_TRUE(receiver.has_value());
  ASSERT_TRUE(receiver->JoinGroup(group, there));
  // A member on the sender's own host, to see what the loop setting does.
  std::optional<UdpSocket> local = UdpSocket::Open({Ipv4Address::Any(), kGroupPort}, true);
  ASSERT_TRUE(local.has_value());
  ASSERT_TRUE(local->JoinGroup(group, here));

  std::optional<UdpSocket> sender = UdpSocket::Open({here, 0});
  ASSERT_TRUE(sender.has_value());
  // Group datagrams leave through the interface with this address, which is the one that leads to
  // the client host.
  ASSERT_TRUE(sender->SetMulticastInterface(here));
  ASSERT_TRUE(sender->SetMulticastLoop(false));
  ASSERT_TRUE(sender->SetMulticastTtl(4));
  ASSERT_TRUE(sender->SetBroadcast(true));
  // The sender was bound to port 0, so its real port is read back here to compare with what the
  // receiver sees.
  const Ipv4Endpoint senderEndpoint = sender->socket().LocalEndpoint().value();
  EXPECT_EQ(senderEndpoint.address, here);

  char buffer[64];
  EXPECT_FALSE(receiver->ReceiveFrom(buffer).has_value()) << "nothing queued: no wait";
  ASSERT_TRUE(sender->SendTo("NOTIFY", {group, kGroupPort}));
  ASSERT_EQ(platform::WaitReady(receiver->socket().get(), platform::kReadable, In(2s)), platform::Readiness::Ready);
  std::optional<UdpSocket::Datagram> datagram = receiver->ReceiveFrom(buffer);
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(std::string(buffer, datagram->size), "NOTIFY");
  EXPECT_EQ(datagram->sender, senderEndpoint);

  ASSERT_TRUE(receiver->SendTo("ANSWER", datagram->sender));
  ASSERT_EQ(platform::WaitReady(sender->socket().get(), platform::kReadable, In(2s)), platform::Readiness::Ready);
  datagram = sender->ReceiveFrom(buffer);
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(std::string(buffer, datagram->size), "ANSWER");
  // The receiver is bound to no particular address, so the kernel picks the source when it
  // answers; it has to be the client's own.
  EXPECT_EQ(datagram->sender.address, there);

  // With the loop off, this host's own member never got the datagram; with
  // it on, it does.
  EXPECT_EQ(platform::WaitReady(local->socket().get(), platform::kReadable, In(200ms)), platform::Readiness::TimedOut);
  ASSERT_TRUE(sender->SetMulticastLoop(true));
  ASSERT_TRUE(sender->SendTo("LOOPED", {group, kGroupPort}));
  ASSERT_EQ(platform::WaitReady(local->socket().get(), platform::kReadable, In(2s)), platform::Readiness::Ready);
  datagram = local->ReceiveFrom(buffer);
  ASSERT_TRUE(datagram.has_value());
  // The text differs from the first datagram's, so a late NOTIFY could not pass for the looped
  // one.
  EXPECT_EQ(std::string(buffer, datagram->size), "LOOPED");
}

TEST(LocalSocket, ConnectsOnlyWhileListening) {
  testing_support::TempDir dir;
  const std::string path = dir.File("instance.socket");
  EXPECT_FALSE(platform::ConnectLocal(path).valid());
  {
    std::optional<platform::LocalListener> listener = platform::LocalListener::Open(path, 4);
    ASSERT_TRUE(listener.has_value());
    // The connect completes in the listener's queue before Accept is called, which lets one thread
    // play both ends.
    platform::UniqueSocket client = platform::ConnectLocal(path);
    ASSERT_TRUE(client.valid());
    platform::UniqueSocket served = listener->Accept();
    ASSERT_TRUE(served.valid());
    ASSERT_TRUE(client.SendAll("show\n"));
    char buffer[8];
    platform::IoResult got = served.Receive(buffer);
    ASSERT_EQ(got.status, platform::IoStatus::Done);
    EXPECT_EQ(std::string(buffer, got.bytes), "show\n");
  }
  EXPECT_FALSE(platform::ConnectLocal(path).valid()) << "the socket file stays, but nobody listens";

  // A local socket address on Linux has room for 108 bytes of path. A longer one must be refused
  // by both ends, not cut to a different path.
  const std::string tooLong = dir.path() + "/" + std::string(120, 'x');
  EXPECT_FALSE(platform::LocalListener::Open(tooLong, 4).has_value());
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(platform::ConnectLocal(tooLong).valid());
}

}  // namespace
