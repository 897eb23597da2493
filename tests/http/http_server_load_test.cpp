// The HTTP server under many slow clients, through the core's network
// service from a second host: a thousand idle connections, trickling heads
// and stalled streams held open while a probe fetches a document and a
// 64 KiB range every second; the probes must be answered quickly and
// correctly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_host.h"
#include "core/server.h"
#include "core/services.h"
#include "http/byte_range.h"
#include "http/http_server.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using testing_support::ClientHost;

constexpr std::uint16_t kPort = 5500;
constexpr std::uint64_t kFileSize = 16ull << 20;
constexpr std::size_t kRange = 64 * 1024;
constexpr std::string_view kDocument = "<root><device>load probe</device></root>";

char PatternByte(std::uint64_t offset) { return static_cast<char>('a' + (offset * 7 + offset / 4096) % 26); }

// A route that sends a byte range of one file, as the media streams do.
void ServeRange(const std::string& path, http::HttpConnection& c) {
  std::optional<platform::File> file = platform::File::OpenForReading(path.c_str());
  if (!file) {
    http::SendError(c, http::HttpError::NotFound);
    return;
  }
  const bool ranged = c.HasFlag(http::kRequestRange);
  const std::optional<http::ByteSpan> span =
      ranged ? http::SelectBytes(c.range, static_cast<std::int64_t>(kFileSize)) : std::nullopt;
  const std::int64_t start = span ? span->start : 0;
  const std::int64_t end = span ? span->end : static_cast<std::int64_t>(kFileSize) - 1;
  c.response = (ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") + std::string("Content-Length: ") +
               std::to_string(end - start + 1) + "\r\nConnection: close\r\n\r\n";
  if (http::SendResponse(c)) http::SendFileBody(c, std::move(*file), start, end);
  http::CloseConnection(c);
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file the streams read: a pattern that tells every offset apart.
    std::string bytes(kFileSize, '\0');
    for (std::uint64_t i = 0; i < kFileSize; ++i) bytes[i] = PatternByte(i);
    path_ = dir_.File("track.bin");
    std::optional<platform::File> file = platform::File::CreateForWriting(path_.c_str(), 0600);
    ASSERT_TRUE(file && file->WriteAll(bytes));

    core::ServerConfig config;
    config.port = kPort;
    ASSERT_EQ(core::InitServer(&config), 1);
    http::HttpServer::Options options;
    // Idle clients are held for the whole run: the loop must carry them.
    options.limits.idle = 120s;
    options.limits.requestTime = 120s;
    http::RouteTable routes = http::RouteTable::WithServerSpaces();
    routes.Add(http::RouteMethod::Get, http::PathMatch::Exact, "/rootDesc.xml",
               [](http::HttpConnection& c, std::string_view) { http::SendOk(c, kDocument); });
    routes.Add(http::RouteMethod::Get, http::PathMatch::Prefix, "/MediaItems/",
               [this](http::HttpConnection& c, std::string_view) { ServeRange(path_, c); });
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

  platform::UniqueSocket Connect() {
    const platform::Ipv4Endpoint to{platform::Ipv4Address::Parse(client_.serverAddress()).value(), kPort};
    platform::NonBlockingConnect connect = client_.Within([&] { return platform::NonBlockingConnect::Start(to); });
    connect.WaitUntil(Clock::now() + 5s);
    return connect.TakeSocket();
  }

  // Sends `request` on a new connection and reads the answer to its end.
  std::string Fetch(const std::string& request) {
    platform::UniqueSocket s = Connect();
    if (!s.valid() || !s.SendAll(request)) return {};
    std::string got;
    char buffer[16384];
    const auto deadline = Clock::now() + 5s;
    for (;;) {
      if (platform::WaitReady(s.get(), platform::kReadable, deadline) != platform::Readiness::Ready) break;
      platform::IoResult r = s.Receive(buffer);
      if (r.status == platform::IoStatus::WouldBlock) continue;
      if (r.status != platform::IoStatus::Done) break;
      got.append(buffer, r.bytes);
    }
    return got;
  }

  testing_support::TempDir dir_;
  std::string path_;
  ClientHost client_;
  std::unique_ptr<http::HttpServer> server_;
};

TEST_F(LoadTest, ProbesAreAnsweredQuicklyAmongManySlowClients) {
  constexpr int kIdle = 1000, kTrickling = 32, kStalled = 8;
  constexpr auto kRun = 30s;
  std::vector<platform::UniqueSocket> idle, trickling, stalled;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(Connect());
    ASSERT_TRUE(idle.back().valid()) << i;
  }
  for (int i = 0; i < kTrickling; ++i) {
    trickling.push_back(Connect());
    ASSERT_TRUE(trickling.back().valid());
    ASSERT_TRUE(trickling.back().SendAll("GET /rootDesc.xml HTTP/1.1\r\n"));
  }
  // Streams whose players never read: the server's side fills up and waits.
  const std::string host = "Host: " + client_.serverAddress() + ":5500\r\n";
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(Connect());
    ASSERT_TRUE(stalled.back().valid());
    ASSERT_TRUE(stalled.back().SendAll("GET /MediaItems/1.bin HTTP/1.1\r\n" + host + "\r\n"));
  }
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return server_->OpenConnections() == static_cast<std::size_t>(kIdle + kTrickling + kStalled); }, 10s));

  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop) {
      for (platform::UniqueSocket& s : trickling) s.Send("x");
      for (int i = 0; i < 15 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  std::vector<Clock::duration> took;
  int probes = 0;
  const auto end = Clock::now() + kRun;
  for (std::uint64_t round = 0; Clock::now() < end; ++round) {
    const auto next = Clock::now() + 1s;
    auto start = Clock::now();
    std::string document = Fetch("GET /rootDesc.xml HTTP/1.1\r\n" + host + "\r\n");
    took.push_back(Clock::now() - start);
    EXPECT_TRUE(document.starts_with("HTTP/1.1 200 OK\r\n")) << document.substr(0, 200);
    EXPECT_TRUE(document.ends_with(kDocument)) << round;

    const std::uint64_t first = (round * 1234567) % (kFileSize - kRange);
    start = Clock::now();
    std::string range = Fetch("GET /MediaItems/1.bin HTTP/1.1\r\n" + host + "Range: bytes=" + std::to_string(first) +
                              "-" + std::to_string(first + kRange - 1) + "\r\n\r\n");
    took.push_back(Clock::now() - start);
    EXPECT_TRUE(range.starts_with("HTTP/1.1 206 Partial Content\r\n")) << range.substr(0, 200);
    const std::size_t body = range.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    ASSERT_EQ(range.size() - body - 4, kRange) << round;
    bool same = true;
    for (std::size_t i = 0; i < kRange && same; ++i) same = range[body + 4 + i] == PatternByte(first + i);
    EXPECT_TRUE(same) << "range at " << first;
    probes += 2;
    std::this_thread::sleep_until(next);
  }
  stop = true;
  trickler.join();

  EXPECT_GE(probes, 50);
  // Answers come within 100 ms; the machine running the tests may be busy
  // with other work, so one late probe in twenty is let through, but none
  // may take a second (waiting behind a slow client takes tens of seconds).
  std::sort(took.begin(), took.end());
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  const Clock::duration p95 = took[took.size() * 95 / 100];
  EXPECT_LT(p95, 100ms) << "95th percentile " << ms(p95) << " ms";
  EXPECT_LT(took.back(), 1s) << "slowest probe " << ms(took.back()) << " ms";
  std::printf("probes %zu: median %lld ms, 95th percentile %lld ms, slowest %lld ms\n", took.size(),
              static_cast<long long>(ms(took[took.size() / 2])), static_cast<long long>(ms(p95)),
              static_cast<long long>(ms(took.back())));
  // Every slow client is still connected: none was dropped to make room.
  EXPECT_EQ(server_->OpenConnections(), static_cast<std::size_t>(kIdle + kTrickling + kStalled));
}

}  // namespace
