// The HTTP server behind the core's network service: real TCP connections
// from a second host, accepted on the server's event loop, limits against
// slow and silent clients, and a stop while clients hold workers.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_host.h"
#include "core/server.h"
#include "core/services.h"
#include "http/http_server.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ClientHost;

constexpr std::uint16_t kPort = 5500;
// A short idle limit so the tests stay quick.
constexpr auto kIdle = 3000ms;

class RunningServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ServerConfig config;
    config.port = kPort;
    ASSERT_EQ(core::InitServer(&config), 1);
    core::Identity().friendlyName.Set("Running Test");
    http::HttpServer::Options options;
    options.limits.idle = kIdle;
    options.countAudioFiles = [] { return 3; };
    http::RouteTable routes = http::RouteTable::WithServerSpaces();
    routes.Add(http::RouteMethod::Get, http::PathMatch::Exact, "/hello",
               [](http::HttpConnection& c, std::string_view) { http::SendOk(c, "hello " + c.InterfaceAddress()); });
    Configure(options, routes);
    server_ = std::make_unique<http::HttpServer>(std::move(routes), options);
    core::SetConnectionHandler(server_.get());
    ASSERT_TRUE(client_.ok());
    ASSERT_EQ(core::StartNetworkService(), 1);
  }
  void TearDown() override {
    core::StopNetworkService();
    core::SetConnectionHandler(nullptr);
    core::ShutdownServer();
  }

  // What a test's fixture adds to the server before it starts.
  virtual void Configure(http::HttpServer::Options&, http::RouteTable&) {}

  platform::UniqueSocket Connect() {
    const platform::Ipv4Endpoint to{platform::Ipv4Address::Parse(client_.serverAddress()).value(), kPort};
    platform::NonBlockingConnect connect = client_.Within([&] { return platform::NonBlockingConnect::Start(to); });
    connect.WaitUntil(platform::Clock::now() + 5s);
    return connect.TakeSocket();
  }

  // Everything the server sends until it closes, or what came within `limit`.
  static std::string ReadAll(const platform::UniqueSocket& socket, std::chrono::milliseconds limit = 10s) {
    std::string got;
    const auto deadline = platform::Clock::now() + limit;
    char buf[8192];
    for (;;) {
      if (platform::WaitReady(socket.get(), platform::kReadable, deadline) != platform::Readiness::Ready) return got;
      platform::IoResult r = socket.Receive(buf);
      if (r.status == platform::IoStatus::WouldBlock) continue;
      if (r.status != platform::IoStatus::Done) return got;
      got.append(buf, r.bytes);
    }
  }

  std::string Request(const std::string& request) {
    platform::UniqueSocket socket = Connect();
    EXPECT_TRUE(socket.valid());
    if (!socket.valid()) return {};
    socket.SendAll(request);
    return ReadAll(socket);
  }

  ClientHost client_;
  std::unique_ptr<http::HttpServer> server_;
};

TEST_F(RunningServerTest, AnswersOverTcpWithTheClientsInterface) {
  std::string reply = Request("GET /hello HTTP/1.1\r\nHost: " + client_.serverAddress() + ":5500\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nhello " + client_.serverAddress())) << reply;
  std::string status = Request("GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(status.find("Audio files: 3<br>"), std::string::npos) << status;
}

TEST_F(RunningServerTest, OversizedHeadIsRefusedWith400) {
  platform::UniqueSocket socket = Connect();
  ASSERT_TRUE(socket.valid());
  std::string head = "GET / HTTP/1.0\r\nX-Filler: " + std::string(80 * 1024, 'a');
  // The server answers once 64 KiB have arrived, while the rest is still
  // being sent.
  socket.SendAll(head);
  std::string reply = ReadAll(socket);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply.substr(0, 200);
}

// One worker, held by a handler that waits until the test lets it go.
class OneWorkerTest : public RunningServerTest {
 protected:
  void Configure(http::HttpServer::Options& options, http::RouteTable& routes) override {
    options.limits.workers = 1;
    routes.Add(http::RouteMethod::Get, http::PathMatch::Exact, "/held",
               [this](http::HttpConnection& c, std::string_view) {
                 std::unique_lock lock(mutex_);
                 held_ = true;
                 changed_.notify_all();
                 changed_.wait_for(lock, 20s, [this] { return released_; });
                 http::SendOk(c, "held");
               });
    routes.Add(
        http::RouteMethod::Get, http::PathMatch::Exact, "/quick",
        [](http::HttpConnection& c, std::string_view) { http::SendOk(c, "quick"); }, http::HandlerKind::Immediate);
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
};

// An Immediate route is answered on the event loop: a request for it does
// not wait for the worker that a slow handler holds, GET or HEAD.
TEST_F(OneWorkerTest, AnImmediateRouteIsAnsweredWhileTheWorkerIsHeld) {
  platform::UniqueSocket slow = Connect();
  ASSERT_TRUE(slow.valid());
  slow.SendAll("GET /held HTTP/1.0\r\n\r\n");
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [this] { return held_; }));
  }
  struct Case {
    const char* request;
    bool body;  // HEAD gets the head alone
  };
  const Case cases[] = {{"GET /quick HTTP/1.0\r\n\r\n", true}, {"HEAD /quick HTTP/1.0\r\n\r\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = Request(c.request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("Content-Length: 5\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with(c.body ? "\r\n\r\nquick" : "\r\n\r\n")) << reply;
  }
  Release();
  const std::string held = ReadAll(slow);
  EXPECT_TRUE(held.ends_with("\r\n\r\nheld")) << held;
}

// A route that sends a file of a few MiB, far more than the connection's
// send buffer holds.
class FileRouteTest : public RunningServerTest {
 protected:
  void Configure(http::HttpServer::Options&, http::RouteTable& routes) override {
    bytes_.resize(3 * 1024 * 1024 + 77);
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<char>('a' + (i * 13 + i / 4093) % 26);
    path_ = dir_.File("body.bin");
    std::optional<platform::File> out = platform::File::CreateForWriting(path_.c_str(), 0600);
    ASSERT_TRUE(out && out->WriteAll(bytes_));
    routes.Add(http::RouteMethod::Get, http::PathMatch::Exact, "/file",
               [this](http::HttpConnection& c, std::string_view) {
                 std::optional<platform::File> file = platform::File::OpenForReading(path_.c_str());
                 c.response = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
                 if (http::SendResponse(c) && file)
                   http::SendFileBody(c, std::move(*file), 0, static_cast<std::int64_t>(bytes_.size()) - 1);
                 http::CloseConnection(c);
               });
  }

  testing_support::TempDir dir_;
  std::string path_, bytes_;
};

// The file goes out whole whether the client takes it at once or stops
// now and then (the server's sends then find the socket full and it waits
// for room), and whether the request comes in one piece or in several.
TEST_F(FileRouteTest, GoesOutWholeToFastAndPausingClients) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // of the request, sent 50 ms apart
    int pauses;                       // reads of 64 KiB, each after 30 ms, before the rest
  };
  const Case cases[] = {
      {"at once", {"GET /file HTTP/1.0\r\n\r\n"}, 0},
      {"pausing", {"GET /file HTTP/1.0\r\n\r\n"}, 12},
      {"request in pieces", {"GET /fi", "le HTTP/1.0\r", "\n\r\n"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::UniqueSocket socket = Connect();
    ASSERT_TRUE(socket.valid());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(socket.SendAll(c.pieces[i]));
    }
    std::string got;
    char buffer[64 * 1024];
    for (int i = 0; i < c.pauses; ++i) {
      std::this_thread::sleep_for(30ms);
      ASSERT_EQ(platform::WaitReady(socket.get(), platform::kReadable, platform::Clock::now() + 10s),
                platform::Readiness::Ready);
      const platform::IoResult r = socket.Receive(buffer);
      if (r.status == platform::IoStatus::Done) got.append(buffer, r.bytes);
    }
    got += ReadAll(socket);
    const std::size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << got.substr(0, 200);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
    const std::string body = got.substr(head + 4);
    ASSERT_EQ(body.size(), bytes_.size());
    EXPECT_TRUE(body == bytes_);
  }
}

// While workers are free, a silent client keeps its worker for the whole
// idle limit.
TEST_F(RunningServerTest, SilentClientIsDroppedAfterTheIdleLimit) {
  platform::UniqueSocket socket = Connect();
  ASSERT_TRUE(socket.valid());
  auto start = std::chrono::steady_clock::now();
  std::string reply = ReadAll(socket, 10s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, "");
  EXPECT_GE(took, kIdle - 200ms);
  EXPECT_LT(took, kIdle + 3s);
}

TEST_F(RunningServerTest, EightSilentClientsDoNotStopANinth) {
  std::vector<platform::UniqueSocket> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(Connect());
    ASSERT_TRUE(silent.back().valid());
  }
  std::this_thread::sleep_for(200ms);  // let the server take every one
  auto start = std::chrono::steady_clock::now();
  std::string reply = Request("GET /hello HTTP/1.0\r\n\r\n");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  // Silent clients hold no worker: the ninth is answered at once.
  EXPECT_LT(took, 500ms);
  for (const platform::UniqueSocket& socket : silent) EXPECT_EQ(ReadAll(socket, 5s), "");
}

// The window's lamp follows the connections: each reports its start and
// its end once, answered or dropped.
TEST_F(RunningServerTest, EveryConnectionReportsItsStartAndEnd) {
  std::mutex mutex;
  std::vector<int> events;
  core::ServerHooks().connectionEvent = [&](const char* address, int event, int zero) {
    std::lock_guard lock(mutex);
    if (address == client_.clientAddress() && zero == 0) events.push_back(event);
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Request("GET /hello HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  {
    platform::UniqueSocket gone = Connect();  // closed by the client unanswered
    ASSERT_TRUE(gone.valid());
  }
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    std::lock_guard lock(mutex);
    return events.size() == 8;
  }));
  core::ServerHooks().connectionEvent = nullptr;
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(events.begin(), events.end(), 0), 4);
  EXPECT_EQ(std::count(events.begin(), events.end(), 1), 4);
}

TEST_F(RunningServerTest, StopEndsConnectionsThatAreStillReading) {
  std::vector<platform::UniqueSocket> sockets;
  for (int i = 0; i < 3; ++i) {
    sockets.push_back(Connect());
    ASSERT_TRUE(sockets.back().valid());
    sockets.back().SendAll("GET / HTTP/1.1\r\n");  // a head that never ends
  }
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  core::StopNetworkService();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (const platform::UniqueSocket& socket : sockets) EXPECT_EQ(ReadAll(socket, 2s), "");
}

// An Immediate route that holds the event loop itself until the test lets
// it go.
class HeldLoopTest : public OneWorkerTest {
 protected:
  void Configure(http::HttpServer::Options& options, http::RouteTable& routes) override {
    OneWorkerTest::Configure(options, routes);
    routes.Add(
        http::RouteMethod::Get, http::PathMatch::Exact, "/hold-loop",
        [this](http::HttpConnection& c, std::string_view) {
          std::unique_lock lock(mutex_);
          held_ = true;
          changed_.notify_all();
          changed_.wait_for(lock, 20s, [this] { return released_; });
          http::SendOk(c, "held");
        },
        http::HandlerKind::Immediate);
  }
};

// Connections that come while the loop is busy wait on the listener, not
// in the server; once free, the loop takes them several to a turn and
// answers every one.
TEST_F(HeldLoopTest, ConnectionsThatWaitedForTheLoopAreAllAnswered) {
  platform::UniqueSocket holder = Connect();
  ASSERT_TRUE(holder.valid());
  holder.SendAll("GET /hold-loop HTTP/1.0\r\n\r\n");
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [this] { return held_; }));
  }
  constexpr int kClients = 60;  // within the listener's backlog
  std::vector<platform::UniqueSocket> waiting;
  for (int i = 0; i < kClients; ++i) {
    waiting.push_back(Connect());
    ASSERT_TRUE(waiting.back().valid());
    waiting.back().SendAll("GET /hello HTTP/1.0\r\n\r\n");
  }
  EXPECT_EQ(server_->OpenConnections(), 1u);  // only the one holding the loop was taken
  Release();
  for (const platform::UniqueSocket& socket : waiting) {
    const std::string reply = ReadAll(socket);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nhello " + client_.serverAddress())) << reply;
  }
  EXPECT_TRUE(ReadAll(holder).ends_with("\r\n\r\nheld"));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return server_->OpenConnections() == 0; }));
}

std::chrono::milliseconds CpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec));
}

// Out of descriptors, the loop stops taking connections for a while
// instead of spinning on the one it cannot take, goes on serving those it
// has, and takes the waiting one once descriptors are free again.
TEST_F(RunningServerTest, OutOfDescriptorsPausesAcceptingButNotServing) {
  // Taken while descriptors are plenty (the sanitizer runtime opens some of
  // its own on first use, which the connections below must not need).
  EXPECT_TRUE(Request("GET /hello HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  platform::UniqueSocket early = Connect();
  ASSERT_TRUE(early.valid());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return server_->OpenConnections() == 1; }));

  // Every free descriptor taken but one, which the client's socket takes.
  testing_support::DescriptorsUsedUp usedUp;
  ASSERT_TRUE(usedUp.ok());
  platform::UniqueSocket late = Connect();
  ASSERT_TRUE(late.valid());
  late.SendAll("GET /hello HTTP/1.0\r\n\r\n");

  const auto before = CpuTime();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(CpuTime() - before, 150ms) << "CPU time while the connection could not be taken";
  EXPECT_EQ(server_->OpenConnections(), 1u);
  early.SendAll("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(ReadAll(early, 5s).starts_with("HTTP/1.1 200 OK\r\n"));

  ASSERT_TRUE(usedUp.Release());
  const std::string reply = ReadAll(late, 5s);
  EXPECT_TRUE(reply.ends_with("\r\n\r\nhello " + client_.serverAddress())) << reply;
}

// A stop while clients keep connecting ends within a second and leaves no
// connection open; started again, the server accepts on the new listener.
TEST_F(RunningServerTest, StopWhileClientsKeepConnectingAndStartAgain) {
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread clients([&] {
    while (!done) {
      platform::UniqueSocket socket = Connect();
      if (!socket.valid()) {
        std::this_thread::sleep_for(10ms);  // refused while stopped
        continue;
      }
      socket.SendAll("GET /hello HTTP/1.0\r\n\r\n");
      if (ReadAll(socket, 2s).starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
    }
  });
  EXPECT_TRUE(testing_support::WaitUntil([&] { return answered >= 20; }));
  const auto start = std::chrono::steady_clock::now();
  core::StopNetworkService();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(server_->OpenConnections(), 0u);
  const int beforeRestart = answered;
  ASSERT_EQ(core::StartNetworkService(), 1);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return answered >= beforeRestart + 20; }));
  done = true;
  clients.join();
}

}  // namespace
