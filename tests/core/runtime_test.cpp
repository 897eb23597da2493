// The network service's threads and sockets, in a private network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client_host.h"
#include "core/server.h"
#include "core/services.h"
#include "platform/net.h"
#include "test_support.h"

namespace {

using testing_support::ClientHost;
using testing_support::WaitUntil;

constexpr int kPort = 5500;

using platform::Ipv4Address;

int CountEntries(const char* dir, const char* linkPrefix = nullptr) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return -1;
  int n = 0;
  for (const std::filesystem::directory_entry& entry : entries) {
    if (linkPrefix && std::filesystem::read_symlink(entry.path(), error).string().rfind(linkPrefix, 0) != 0) continue;
    ++n;
  }
  return n;
}

int ThreadCount() { return CountEntries("/proc/self/task"); }
int SocketCount() { return CountEntries("/proc/self/fd", "socket:"); }

// Holds every connection until the test releases it (or the service stops).
class HoldingHandler : public core::ConnectionHandler {
 public:
  void Serve(core::Connection& connection) override {
    std::unique_lock lock(mutex_);
    ++serving_;
    changed_.notify_all();
    while (releases_ == 0 && !connection.finished) changed_.wait_for(lock, std::chrono::milliseconds(10));
    if (releases_ > 0) --releases_;
    --serving_;
    ++served_;
    changed_.notify_all();
  }
  void Release(int n) {
    std::lock_guard lock(mutex_);
    releases_ += n;
    changed_.notify_all();
  }
  int serving() {
    std::lock_guard lock(mutex_);
    return serving_;
  }
  int served() {
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int serving_ = 0, served_ = 0, releases_ = 0;
};

class NetworkServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ServerConfig config;
    config.port = kPort;
    ASSERT_EQ(core::InitServer(&config), 1);
    core::SetConnectionHandler(&handler_);
  }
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
    platform::NonBlockingConnect connect = client.Within([&] { return platform::NonBlockingConnect::Start(to); });
    connect.WaitUntil(platform::Clock::now() + std::chrono::seconds(5));
    return connect.TakeSocket();
  }

  HoldingHandler handler_;
};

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
  EXPECT_GE(ThreadCount(), threads + 10);  // service, accept and eight workers
  auto begin = std::chrono::steady_clock::now();
  core::StopNetworkService();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_FALSE(core::NetworkRunning());
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(SocketCount(), sockets);
}

TEST_F(NetworkServiceTest, StopEndsConnectionsInService) {
  ClientHost client;
  ASSERT_TRUE(client.ok());
  int sockets = SocketCount();
  ASSERT_EQ(core::StartNetworkService(), 1);
  std::vector<platform::UniqueSocket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect(client));
  ASSERT_TRUE(WaitUntil([&] { return handler_.serving() == 3; }));
  core::StopNetworkService();
  EXPECT_EQ(handler_.serving(), 0);
  EXPECT_EQ(SocketCount(), sockets + 3);  // only the client ends are left
}

TEST_F(NetworkServiceTest, UsesTheFirstFourOfFiveAddresses) {
  ClientHost client({.serverCidr = "", .clientCidr = "", .serverAddress = false});
  ASSERT_TRUE(client.ok());
  const char* cidrs[] = {"10.81.0.1/24", "10.82.0.1/24", "10.83.0.1/24", "10.84.0.1/24", "10.85.0.1/24"};
  for (const char* cidr : cidrs)
    ASSERT_EQ(testing_support::Run({"ip", "addr", "add", cidr, "dev", client.serverDevice()}), 0);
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
  std::atomic<int> changes{0};
  core::ServerHooks().networkChange = [&] { ++changes; };
  core::NetworkChangeNotifier notifier;
  ASSERT_TRUE(notifier.StartAddressWatcher());
  EXPECT_TRUE(notifier.Running());
  ASSERT_EQ(testing_support::Run({"ip", "addr", "add", "10.90.0.1/24", "dev", client.serverDevice()}), 0);
  EXPECT_TRUE(WaitUntil([&] { return changes.load() >= 1; }));
  int seen = changes;
  notifier.Stop();
  EXPECT_FALSE(notifier.Running());
  EXPECT_EQ(changes.load(), seen);  // stopping reports no change
}

TEST_F(NetworkServiceTest, NinthConnectionIsServedAsSoonAsAWorkerIsFree) {
  ClientHost client;
  ASSERT_TRUE(client.ok());
  std::mutex eventsMutex;
  std::vector<int> events;
  core::ServerHooks().connectionEvent = [&](const char* address, int event, int zero) {
    std::lock_guard lock(eventsMutex);
    if (address == client.clientAddress() && zero == 0) events.push_back(event);
  };
  ASSERT_EQ(core::StartNetworkService(), 1);
  std::vector<platform::UniqueSocket> clients;
  for (int i = 0; i < 9; ++i) {
    clients.push_back(Connect(client));
    ASSERT_TRUE(clients.back().valid());
  }
  ASSERT_TRUE(WaitUntil([&] { return handler_.serving() == 8; }));
  // The ninth waits in the queue while all eight workers are busy.
  EXPECT_FALSE(WaitUntil([&] { return handler_.serving() > 8; }, std::chrono::milliseconds(200)));
  handler_.Release(1);
  EXPECT_TRUE(WaitUntil([&] { return handler_.served() == 1 && handler_.serving() == 8; }));
  handler_.Release(8);
  EXPECT_TRUE(WaitUntil([&] { return handler_.served() == 9; }));
  clients.clear();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(eventsMutex);
    return events.size() == 18;
  }));
  std::lock_guard lock(eventsMutex);
  EXPECT_EQ(std::count(events.begin(), events.end(), 0), 9);
  EXPECT_EQ(std::count(events.begin(), events.end(), 1), 9);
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
  blocker.reset();
  EXPECT_EQ(core::StartNetworkService(), 1);
}

}  // namespace
