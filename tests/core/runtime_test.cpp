// The network service's threads and sockets, in a private network namespace.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_host.h"
#include "core/server.h"
#include "core/services.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/readiness.h"
#include "platform/unique_fd.h"
#include "test_support.h"

namespace {

using testing_support::ClientHost;
using testing_support::WaitUntil;

constexpr int kPort = 5500;

using platform::Ipv4Address;

// Counts the entries of dir, or with linkPrefix only those whose symbolic link target starts with
// it. A folder that cannot be opened gives -1, so it is not mistaken for an empty one.
int CountEntries(const char* dir, const char* linkPrefix = nullptr) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return -1;
  int n = 0;
  for (const std::filesystem::directory_entry& entry : entries) {
    // rfind with position 0 matches at the very start only. An entry whose link cannot be read
    // gives an empty target, which does not start with "socket:", so it is skipped without ending
    // the count.
    if (linkPrefix && std::filesystem::read_symlink(entry.path(), error).string().rfind(linkPrefix, 0) != 0) continue;
    ++n;
  }
  return n;
}

// The kernel lists one entry per thread of the process, the caller's included, so the tests
// compare with a count taken earlier and not with a fixed number.
int ThreadCount() { return CountEntries("/proc/self/task"); }
// Links to sockets read "socket:[inode]". The prefix leaves out files, pipes and the descriptor
// that the directory iterator itself holds open while counting.
int SocketCount() { return CountEntries("/proc/self/fd", "socket:"); }

// Keeps every connection handed over until the service stops.
class HoldingHandler : public core::ConnectionHandler {
 public:
  // Runs on the accepting thread while the test thread reads the same fields, hence the lock here
  // and in every accessor. Moving the socket into held_ keeps the connection open.
  void Adopt(platform::UniqueSocket socket, const platform::Ipv4Endpoint& peer,
             const core::NetworkInterfaceTable* interfaces) override {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(socket));
    peers_.push_back(peer);
    // Only the pointer is kept, not a copy of the table; the test that reads through it does so
    // while the service is still running.
    lastTable_ = interfaces;
  }
  // Clearing held_ destroys the owning sockets and so closes them. peers_ and lastTable_ keep
  // their values, and closes_ lets a test check that one stop calls this exactly once.
  void CloseConnections() override {
    std::lock_guard lock(mutex_);
    held_.clear();
    ++closes_;
  }
  // The last connection taken; an empty descriptor before the first.
  platform::SocketDescriptor last() {
    std::lock_guard lock(mutex_);
    return held_.empty() ? platform::SocketDescriptor() : platform::SocketDescriptor(held_.back());
  }
  int held() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(held_.size());
  }
  int closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  std::vector<platform::Ipv4Endpoint> peers() {
    std::lock_guard lock(mutex_);
    return peers_;
  }
  const core::NetworkInterfaceTable* lastTable() {
    std::lock_guard lock(mutex_);
    return lastTable_;
  }

 private:
  std::mutex mutex_;
  std::vector<platform::UniqueSocket> held_;
  std::vector<platform::Ipv4Endpoint> peers_;
  const core::NetworkInterfaceTable* lastTable_ = nullptr;
  int closes_ = 0;
};

// Takes the listener and accepts on a thread of its own, as the core's
// accept thread does, keeping what it takes like HoldingHandler.
class ListeningHandler : public HoldingHandler {
 public:
  // Resets stop_ so that the handler can listen again after a stop. The thread refers to listener
  // without owning it, so it has to be joined before the listener goes away. CloseConnections must
  // also come between two calls, because assigning to a std::thread that is still joinable ends
  // the process.
  bool Listen(core::Listener& listener, const core::NetworkInterfaceTable* interfaces) override {
    stop_ = false;
    thread_ = std::thread([this, &listener, interfaces] { AcceptUntilStopped(listener, interfaces); });
    return true;
  }
  // The order matters: stop_ is set before the signal, so the woken thread sees it; the signal is
  // cleared only after the join, so the thread cannot miss it; and the sockets are dropped last,
  // when no Adopt can add another. Without a thread the join is skipped.
  void CloseConnections() override {
    stop_ = true;
    wake_.Signal();
    if (thread_.joinable()) thread_.join();
    wake_.Clear();
    HoldingHandler::CloseConnections();
  }

 private:
  // Sleeps until the listener or the wake event is readable, then takes connections until Accept
  // has none left, and starts over unless stop_ is set.
  void AcceptUntilStopped(core::Listener& listener, const core::NetworkInterfaceTable* interfaces) {
    while (!stop_) {
      platform::PollItem fds[2] = {{listener.socket().get(), platform::kReadable, 0},
                                   {wake_.fd(), platform::kReadable, 0}};
      // A failed wait or a wake-up goes back to the loop condition, where stop_ decides whether
      // the thread ends.
      if (platform::Poll(fds, platform::kNoTimeout) <= 0 || fds[1].revents) continue;
      for (;;) {
        // Accept can set this when it returns no connection. Zero means there is simply nothing to
        // take, so the thread goes straight back to the outer wait.
        std::chrono::milliseconds pause{0};
        std::optional<platform::TcpListener::Accepted> accepted = listener.Accept(pause);
        if (!accepted) {
          platform::PollItem wake{wake_.fd(), platform::kReadable, 0};
          // Waits on the wake event alone. A connection that could not be taken keeps the listener
          // readable, so polling it here would return at once and spin. A stop still cuts the
          // pause short.
          if (pause.count() > 0) platform::Poll({&wake, 1}, pause);
          break;
        }
        Adopt(std::move(accepted->socket), accepted->peer, interfaces);
      }
    }
  }

  // Atomic because the stopping thread writes it while the accepting thread reads it.
  std::atomic<bool> stop_{false};
  platform::WakeEvent wake_;
  std::thread thread_;
};

// Reads an integer option at socket level; -1 when the call fails.
int SocketOption(platform::SocketDescriptor socket, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(socket.get(), SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
}

// Sets up the server and registers handler_ but leaves the service stopped, so that each test can
// count threads and sockets before it starts the service itself.
class NetworkServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ServerConfig config;
    config.port = kPort;
    ASSERT_EQ(core::InitServer(&config), 1);
    core::SetConnectionHandler(&handler_);
  }
  // Runs after the test's own locals are gone. The service stops first, while handler_ still
  // exists; it may already be stopped or never have run. Replacing the hooks drops lambdas that
  // refer to those locals, such as the counter in AddressChangeCallsTheHook.
  void TearDown() override {
    core::StopNetworkService();
    core::SetConnectionHandler(nullptr);
    core::ServerHooks() = core::Hooks{};
    core::ShutdownServer();
  }

  // A connection from the client host to the server's port; an empty
  // socket when it fails.
  platform::UniqueSocket Connect(const ClientHost& client) {
    const platform::Ipv4Endpoint to{Ipv4Address::Parse(client.serverAddress()).value(), kPort};
    // Only the start of the connection runs within the client host. The wait, at most five
    // seconds, and the taking of the socket happen outside it.
    platform::NonBlockingConnect connect = client.Within([&] { return platform::NonBlockingConnect::Start(to); });
    connect.WaitUntil(platform::Clock::now() + std::chrono::seconds(5));
    return connect.TakeSocket();
  }

  HoldingHandler handler_;
};

// The same behaviour whether the core's accept thread hands the
// connections over or the handler accepts them from the lent listener.
class AcceptingTest : public NetworkServiceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    NetworkServiceTest::SetUp();
    // The base class has just registered handler_; this replaces it before any service is started.
    if (GetParam()) core::SetConnectionHandler(&listening_);
  }
  // Gives the handler that SetUp registered, so both checks of GetParam must agree.
  HoldingHandler& handler() { return GetParam() ? listening_ : handler_; }

  ListeningHandler listening_;
};

INSTANTIATE_TEST_SUITE_P(BothWays, AcceptingTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Becomes the end of the test name, as in
                           // BothWays/AcceptingTest.StopEndsConnectionsInService/HandlerListens.
                           return info.param ? "HandlerListens" : "AcceptThread";
                         });

// No ClientHost is made here, so there is no address beyond loopback to serve. The counts are
// taken after SetUp, so whatever InitServer opened is in both sides of the comparison.
TEST_F(NetworkServiceTest, LoopbackOnlyGivesMinusOneAndLeavesNothingOpen) {
  int threads = ThreadCount(), sockets = SocketCount();
  EXPECT_EQ(core::CountInterfaces(), -1);
  EXPECT_EQ(core::StartNetworkService(), -1);
  EXPECT_FALSE(core::NetworkRunning());
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(SocketCount(), sockets);
}

TEST_F(NetworkServiceTest, SecondStartReturnsOneAndStartsNothingMore) {
  ClientHost client;
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(core::StartNetworkService(), 1);
  // Counted after the first start, so anything the second start added would show.
  int threads = ThreadCount(), sockets = SocketCount();
  EXPECT_EQ(core::StartNetworkService(), 1);
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(SocketCount(), sockets);
}

TEST_F(NetworkServiceTest, StopRightAfterStartEndsEveryThreadAndClosesEverySocket) {
  ClientHost client;
  ASSERT_TRUE(client.ok());
  int threads = ThreadCount(), sockets = SocketCount();
  ASSERT_EQ(core::StartNetworkService(), 1);
  EXPECT_GE(ThreadCount(), threads + 2);  // service and accept
  auto begin = std::chrono::steady_clock::now();
  // The counts below are compared without waiting, so the threads and sockets must be gone by the
  // time this returns.
  core::StopNetworkService();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_FALSE(core::NetworkRunning());
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(SocketCount(), sockets);
}

TEST_P(AcceptingTest, StopEndsConnectionsInService) {
  ClientHost client;
  ASSERT_TRUE(client.ok());
  int sockets = SocketCount();
  ASSERT_EQ(core::StartNetworkService(), 1);
  std::vector<platform::UniqueSocket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect(client));
  // A client's connect can complete before the server accepts it, so the test waits for the
  // handler to hold all three. A failed Connect shows up here too, as a count that never reaches
  // 3.
  ASSERT_TRUE(WaitUntil([&] { return handler().held() == 3; }));
  core::StopNetworkService();
  EXPECT_EQ(handler().held(), 0);
  EXPECT_EQ(handler().closes(), 1);
  // Both ends live in this process, so the three client sockets are still counted on top of the
  // number from before the start.
  EXPECT_EQ(SocketCount(), sockets + 3);  // only the client ends are left
}

// A handler that takes the listener replaces the accept thread, and is the
// one stopped even when it is no longer registered.
TEST_F(NetworkServiceTest, ListeningHandlerRunsInPlaceOfTheAcceptThread) {
  ClientHost client;
  ASSERT_TRUE(client.ok());
  const int threads = ThreadCount();
  ASSERT_EQ(core::StartNetworkService(), 1);
  // What the service adds with a handler that does not listen, used below as the expected number
  // instead of a fixed one.
  const int withAcceptThread = ThreadCount() - threads;
  core::StopNetworkService();
  ListeningHandler listening;
  core::SetConnectionHandler(&listening);
  ASSERT_EQ(core::StartNetworkService(), 1);
  EXPECT_EQ(ThreadCount() - threads, withAcceptThread);  // the handler's thread instead
  platform::UniqueSocket connected = Connect(client);
  ASSERT_TRUE(connected.valid());
  EXPECT_TRUE(WaitUntil([&] { return listening.held() == 1; }));
  EXPECT_EQ(handler_.held(), 0);
  // The handler is a local and is destroyed before TearDown runs, so the stop below has to reach
  // it, through its CloseConnections, and join its thread although it is no longer registered.
  core::SetConnectionHandler(nullptr);
  core::StopNetworkService();
  EXPECT_EQ(listening.held(), 0);
  EXPECT_EQ(listening.closes(), 1);
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(NetworkServiceTest, UsesTheFirstFourOfFiveAddresses) {
  ClientHost client({.serverCidr = "", .clientCidr = "", .serverAddress = false});
  ASSERT_TRUE(client.ok());
  const char* cidrs[] = {"10.81.0.1/24", "10.82.0.1/24", "10.83.0.1/24", "10.84.0.1/24", "10.85.0.1/24"};
  for (const char* cidr : cidrs)
    ASSERT_EQ(testing_support::Run({"ip", "addr", "add", cidr, "dev", client.serverDevice()}), 0);
  // Five addresses are present, but the table holds at most four, in the order they were added.
  EXPECT_EQ(core::CountInterfaces(), 4);
  core::NetworkInterfaceTable table = core::Interfaces();
  ASSERT_EQ(table.count, 4);
  const char* expected[] = {"10.81.0.1", "10.82.0.1", "10.83.0.1", "10.84.0.1"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(table.entries[static_cast<std::size_t>(i)].text, expected[i]);
    EXPECT_EQ(table.entries[static_cast<std::size_t>(i)].netmask,
              Ipv4Address::FromOctets(255, 255, 255, 0).networkOrder());
  }
  const in_addr_t peer = Ipv4Address::Parse("10.83.0.77")->networkOrder();
  ASSERT_NE(table.ForPeer(peer), nullptr);
  EXPECT_STREQ(table.ForPeer(peer)->text, "10.83.0.1");
  // The fifth address is not served.
  EXPECT_EQ(table.ForPeer(Ipv4Address::Parse("10.85.0.77")->networkOrder()), nullptr);
}

TEST_F(NetworkServiceTest, AddressChangeCallsTheHook) {
  ClientHost client;
  ASSERT_TRUE(client.ok());
  // Atomic because the hook may run on another thread than the test. Declared before the notifier,
  // so it is destroyed after it and the hook's reference stays valid.
  std::atomic<int> changes{0};
  core::ServerHooks().networkChange = [&] { ++changes; };
  core::NetworkChangeNotifier notifier;
  ASSERT_TRUE(notifier.StartAddressWatcher());
  EXPECT_TRUE(notifier.Running());
  ASSERT_EQ(testing_support::Run({"ip", "addr", "add", "10.90.0.1/24", "dev", client.serverDevice()}), 0);
  EXPECT_TRUE(WaitUntil([&] { return changes.load() >= 1; }));
  // Read before Stop, so that a call made by the stopping itself would show as a higher count.
  int seen = changes;
  notifier.Stop();
  EXPECT_FALSE(notifier.Running());
  EXPECT_EQ(changes.load(), seen);  // stopping reports no change
}

// The core waits on no client: every accepted connection goes to the
// handler at once, however many the handler still holds, set up alike:
// non-blocking, with the server's buffer sizes.
TEST_P(AcceptingTest, EveryConnectionIsTakenAtOnce) {
  ClientHost client;
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(core::StartNetworkService(), 1);
  constexpr int kClients = 40;
  std::vector<platform::UniqueSocket> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect(client));
    ASSERT_TRUE(clients.back().valid());
  }
  ASSERT_TRUE(WaitUntil([&] { return handler().held() == kClients; }));
  for (const platform::Ipv4Endpoint& peer : handler().peers())
    EXPECT_EQ(peer.address.ToString(), client.clientAddress());
  ASSERT_NE(handler().lastTable(), nullptr);
  EXPECT_EQ(handler().lastTable()->count, 1);

  // Refers to the socket without owning it; the handler keeps it open until the service stops.
  const platform::SocketDescriptor taken = handler().last();
  EXPECT_NE(fcntl(taken.get(), F_GETFL) & O_NONBLOCK, 0);
  // Linux doubles the buffer size asked for and caps it at system limits, so 32768 does not read
  // back as 32768. A socket given the same sizes shows what to expect on this machine.
  platform::UniqueSocket sized = platform::UniqueSocket::Create(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(sized.SetBufferSizes(32768, 8192));
  EXPECT_EQ(SocketOption(taken, SO_SNDBUF), SocketOption(sized, SO_SNDBUF));
  EXPECT_EQ(SocketOption(taken, SO_RCVBUF), SocketOption(sized, SO_RCVBUF));
}

// Out of descriptors, accepting pauses instead of spinning on the
// connection it cannot take, and takes it once descriptors are free again.
TEST_P(AcceptingTest, OutOfDescriptorsPausesAcceptingWithoutSpinning) {
  ClientHost client;
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(core::StartNetworkService(), 1);
  // A first connection while descriptors are plenty: the sanitizer runtime
  // opens descriptors of its own the first time it checks a type, which
  // the connection below must not need.
  platform::UniqueSocket first = Connect(client);
  ASSERT_TRUE(first.valid());
  // The server's end of the first connection must be open before the descriptors are used up, or
  // it could not be accepted either.
  ASSERT_TRUE(WaitUntil([&] { return handler().held() == 1; }));
  // Every free descriptor taken but one, which the client's socket takes.
  testing_support::DescriptorsUsedUp usedUp;
  ASSERT_TRUE(usedUp.ok());
  platform::UniqueSocket connected = Connect(client);
  // The kernel completes the handshake from the listen queue, so the client connects although the
  // server has no descriptor to accept with.
  ASSERT_TRUE(connected.valid());

  rusage before{}, after{};
  // RUSAGE_SELF covers all threads of the process, so a spinning accept thread is measured while
  // this one sleeps.
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  getrusage(RUSAGE_SELF, &after);
  // User and system time together. The microseconds may add up to more than a second, which chrono
  // carries: 700000 + 600000 is 1.3 seconds.
  auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(cpu(after) - cpu(before));
  EXPECT_EQ(handler().held(), 1);
  // 150 ms in a second of waiting is 15% of one core; a thread that spins would use close to the
  // whole 1000 ms.
  EXPECT_LT(used, std::chrono::milliseconds(150)) << "CPU time while the connection could not be taken";

  ASSERT_TRUE(usedUp.Release());
  EXPECT_TRUE(WaitUntil([&] { return handler().held() == 2; }));
}

TEST_F(NetworkServiceTest, PortInUseGivesMinusThree) {
  ClientHost client;
  ASSERT_TRUE(client.ok());
  // Reusable, as earlier tests in this process may leave the port in TIME_WAIT.
  std::optional<platform::TcpListener> blocker = platform::TcpListener::Open({Ipv4Address::Any(), kPort}, 1);
  ASSERT_TRUE(blocker.has_value());
  int threads = ThreadCount();
  EXPECT_EQ(core::StartNetworkService(), -3);
  EXPECT_FALSE(core::NetworkRunning());
  EXPECT_EQ(ThreadCount(), threads);
  // Closes the blocking listener. The start that follows shows that the failed one left nothing
  // behind to prevent another.
  blocker.reset();
  EXPECT_EQ(core::StartNetworkService(), 1);
}

}  // namespace
