// Load benchmark of the HTTP server: GET /rootDesc.xml through the core's
// network service from a second host, at 1, 8 and 64 concurrent clients.
//
// Every request uses a fresh TCP connection, as players do (the server
// answers one request per connection). Each level runs for a bounded time
// and a bounded number of requests, then reports the rate and the latency
// percentiles from connect() to the server's close.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_host.h"
#include "core/server.h"
#include "core/services.h"
#include "http/http_server.h"
#include "platform/net.h"
#include "upnp/descriptions.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint16_t kPort = 5500;
constexpr auto kExchangeLimit = std::chrono::seconds(10);

struct Result {
  bool ok = false;
  double ms = 0;
};

// One request on a new connection; ok when a 200 answer arrived in full.
Result Exchange(const testing_support::ClientHost& client, const platform::Ipv4Endpoint& to,
                const std::string& request) {
  Result r;
  auto start = Clock::now();
  platform::NonBlockingConnect connect = client.Within([&] { return platform::NonBlockingConnect::Start(to); });
  if (connect.WaitUntil(Clock::now() + kExchangeLimit) != platform::NonBlockingConnect::Status::Connected) return r;
  platform::UniqueSocket socket = connect.TakeSocket();
  socket.SetMode(platform::SocketMode::Blocking);
  socket.SetTimeouts(kExchangeLimit, kExchangeLimit);
  std::string got;
  if (socket.Send(request).bytes == request.size()) {
    char buf[8192];
    for (platform::IoResult n; (n = socket.Receive(buf)).status == platform::IoStatus::Done;) got.append(buf, n.bytes);
  }
  socket.reset();
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  r.ok = got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("</root>");
  return r;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void RunLevel(const testing_support::ClientHost& client, const platform::Ipv4Endpoint& to, int clients, double seconds,
              long maxRequests) {
  const std::string request = "GET /rootDesc.xml HTTP/1.1\r\nHost: " + client.serverAddress() + ":5500\r\n" +
                              "User-Agent: desc_bench DLNADOC/1.50\r\n\r\n";
  std::atomic<long> issued{0};
  std::mutex mutex;
  std::vector<double> latencies;
  long failures = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      long failed = 0;
      while (Clock::now() < end && issued.fetch_add(1) < maxRequests) {
        Result r = Exchange(client, to, request);
        if (r.ok) {
          mine.push_back(r.ms);
        } else {
          ++failed;
        }
      }
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      failures += failed;
    });
  }
  for (auto& t : threads) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t done = latencies.size();
  double p50 = Percentile(latencies, 0.50), p99 = Percentile(latencies, 0.99), p100 = Percentile(latencies, 1.0);
  std::printf("clients %3d: %7zu ok, %4ld failed, %8.0f req/s, latency ms p50 %7.2f p99 %7.2f max %8.2f\n", clients,
              done, failures, static_cast<double>(done) / took, p50, p99, p100);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  long maxRequests = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--max-requests") == 0) maxRequests = std::atol(argv[i + 1]);
  }

  // The server side is this process's namespace (bench.sh makes it private);
  // the clients live on the second host.
  testing_support::ClientHost client;
  if (!client.ok()) {
    std::fprintf(stderr, "desc_bench: could not make the client host (root needed)\n");
    return 1;
  }
  core::ServerConfig config;
  config.port = kPort;
  config.logLevel = 0;
  core::InitServer(&config);
  core::Identity().friendlyName.Set("Bench Music");
  http::RouteTable routes = http::RouteTable::WithServerSpaces();
  upnp::AddDescriptionRoutes(routes);
  http::HttpServer server(std::move(routes));
  core::SetConnectionHandler(&server);
  if (core::StartNetworkService() != 1) {
    std::fprintf(stderr, "desc_bench: the network service did not start\n");
    return 1;
  }

  const platform::Ipv4Endpoint to{platform::Ipv4Address::Parse(client.serverAddress()).value(), kPort};
  std::printf("GET /rootDesc.xml, %.1f s per level, new connection per request\n", seconds);
  for (int clients : {1, 8, 64}) RunLevel(client, to, clients, seconds, maxRequests);

  core::StopNetworkService();
  core::SetConnectionHandler(nullptr);
  core::ShutdownServer();
  return 0;
}
