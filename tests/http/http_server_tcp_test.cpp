// The HTTP server behind the core's network service: real TCP connections
// from a second host, limits against slow and silent clients, and a stop
// while clients hold workers.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_host.h"
#include "core/server.h"
#include "core/services.h"
#include "http/http_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ClientHost;

constexpr int kPort = 5500;
// Short limits so the tests stay quick; the busy limit is well below the
// idle one so the two can be told apart.
constexpr auto kIdle = 3000ms;
constexpr auto kBusyIdle = 500ms;

class RunningServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ServerConfig config;
    config.port = kPort;
    ASSERT_EQ(core::InitServer(&config), 1);
    core::Identity().friendlyName.Set("Running Test");
    http::HttpServer::Options options;
    options.limits.idle = kIdle;
    options.limits.busyIdle = kBusyIdle;
    options.countAudioFiles = [] { return 3; };
    http::RouteTable routes = http::RouteTable::WithServerSpaces();
    routes.Add(http::RouteMethod::Get, http::PathMatch::Exact, "/hello",
               [](http::HttpConnection& c, std::string_view) { http::SendOk(c, "hello " + c.InterfaceAddress()); });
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

  int Connect() {
    int fd = client_.Socket(AF_INET, SOCK_STREAM);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, client_.serverAddress().c_str(), &to.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Everything the server sends until it closes, or what came within `limit`.
  static std::string ReadAll(int fd, std::chrono::milliseconds limit = 10s) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[8192];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string Request(const std::string& request) {
    int fd = Connect();
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply = ReadAll(fd);
    close(fd);
    return reply;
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
  int fd = Connect();
  ASSERT_GE(fd, 0);
  std::string head = "GET / HTTP/1.0\r\nX-Filler: " + std::string(80 * 1024, 'a');
  // The server answers once 64 KiB have arrived, while the rest is still
  // being sent.
  std::size_t sent = 0;
  while (sent < head.size()) {
    ssize_t n = send(fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply = ReadAll(fd);
  close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply.substr(0, 200);
}

// While workers are free, a silent client keeps its worker for the whole
// idle limit.
TEST_F(RunningServerTest, SilentClientIsDroppedAfterTheIdleLimit) {
  int fd = Connect();
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  std::string reply = ReadAll(fd, 10s);
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_EQ(reply, "");
  EXPECT_GE(took, kIdle - 200ms);
  EXPECT_LT(took, kIdle + 3s);
}

TEST_F(RunningServerTest, EightSilentClientsDoNotStopANinth) {
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);  // let every worker take one
  auto start = std::chrono::steady_clock::now();
  std::string reply = Request("GET /hello HTTP/1.0\r\n\r\n");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  // With every worker taken the silent ones give way after the busy limit,
  // long before their idle limit.
  EXPECT_LT(took, kBusyIdle + 1500ms);
  for (int fd : silent) {
    EXPECT_EQ(ReadAll(fd, 5s), "");
    close(fd);
  }
}

TEST_F(RunningServerTest, StopEndsConnectionsThatAreStillReading) {
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);  // a head that never ends
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  core::StopNetworkService();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (int fd : fds) {
    EXPECT_EQ(ReadAll(fd, 2s), "");
    close(fd);
  }
}

}  // namespace
