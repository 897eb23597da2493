// The network service's threads and sockets, in a private network namespace.
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "client_host.h"
#include "core/server.h"
#include "core/services.h"
#include "test_support.h"

namespace {

using testing_support::ClientHost;
using testing_support::WaitUntil;

constexpr int kPort = 5500;

int CountEntries(const char* dir, const char* linkPrefix = nullptr) {
  int n = 0;
  DIR* d = opendir(dir);
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (linkPrefix) {
      char target[256] = {};
      std::string path = std::string(dir) + "/" + e->d_name;
      if (readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
      if (std::string(target).rfind(linkPrefix, 0) != 0) continue;
    }
    ++n;
  }
  closedir(d);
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

  int Connect(const ClientHost& client) {
    int fd = client.Socket(AF_INET, SOCK_STREAM);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, client.serverAddress().c_str(), &to.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    return fd;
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
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(Connect(client));
  ASSERT_TRUE(WaitUntil([&] { return handler_.serving() == 3; }));
  core::StopNetworkService();
  EXPECT_EQ(handler_.serving(), 0);
  EXPECT_EQ(SocketCount(), sockets + 3);  // only the client ends are left
  for (int fd : fds) close(fd);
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
    EXPECT_EQ(table.entries[static_cast<std::size_t>(i)].netmask, htonl(0xFFFFFF00));
  }
  in_addr peer;
  inet_pton(AF_INET, "10.83.0.77", &peer);
  ASSERT_NE(table.ForPeer(peer.s_addr), nullptr);
  EXPECT_STREQ(table.ForPeer(peer.s_addr)->text, "10.83.0.1");
  inet_pton(AF_INET, "10.85.0.77", &peer);  // the fifth address is not served
  EXPECT_EQ(table.ForPeer(peer.s_addr), nullptr);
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
  std::vector<int> fds;
  for (int i = 0; i < 9; ++i) {
    fds.push_back(Connect(client));
    ASSERT_GE(fds.back(), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return handler_.serving() == 8; }));
  // The ninth waits in the queue while all eight workers are busy.
  EXPECT_FALSE(WaitUntil([&] { return handler_.serving() > 8; }, std::chrono::milliseconds(200)));
  handler_.Release(1);
  EXPECT_TRUE(WaitUntil([&] { return handler_.served() == 1 && handler_.serving() == 8; }));
  handler_.Release(8);
  EXPECT_TRUE(WaitUntil([&] { return handler_.served() == 9; }));
  for (int fd : fds) close(fd);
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
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;  // earlier tests in this process may leave the port in TIME_WAIT
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  int threads = ThreadCount();
  EXPECT_EQ(core::StartNetworkService(), -3);
  EXPECT_FALSE(core::NetworkRunning());
  EXPECT_EQ(ThreadCount(), threads);
  close(blocker);
  EXPECT_EQ(core::StartNetworkService(), 1);
}

}  // namespace
