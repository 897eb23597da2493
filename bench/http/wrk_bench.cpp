// Request rate of the HTTP transport measured with wrk: GET of a
// description-sized document (2,400 bytes) through the core's network
// service from a second host, with 1, 8 and 64 connections at a time, each
// level run three times and the median kept. The document is fixed, so
// the figure is the transport's (event loop, workers, core), not the
// description writer's.
//
// The server answers one request per connection, so wrk opens a new
// connection for every request, as players do.
//   wrk_bench [--seconds N] [--runs N]
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_host.h"
#include "core/server.h"
#include "core/services.h"
#include "http/http_server.h"

namespace {

constexpr int kPort = 5500;

struct Run {
  double rate = 0;  // requests per second
  long errors = 0;  // socket errors and non-2xx answers
};

// Quotes one word for the shell.
std::string Quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

long NumberAfter(const std::string& text, const std::string& label) {
  std::size_t at = text.find(label);
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + label.size());
}

// One wrk run from the client host; nothing when wrk did not report.
std::optional<Run> RunWrk(const testing_support::ClientHost& client, const std::string& url, int connections,
                          int seconds) {
  const int threads = std::min(connections, 2);
  std::vector<std::string> argv =
      client.Command({"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(connections),
                      "-d" + std::to_string(seconds) + "s", "-H", "User-Agent: wrk_bench DLNADOC/1.50", url});
  std::string line;
  for (const std::string& word : argv) line += Quoted(word) + " ";
  line += "2>&1";
  struct Closer {
    void operator()(FILE* f) const { pclose(f); }
  };
  std::unique_ptr<FILE, Closer> pipe(popen(line.c_str(), "r"));
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  std::size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "wrk_bench: wrk said:\n%s\n", out.c_str());
    return std::nullopt;
  }
  Run r;
  r.rate = std::atof(out.c_str() + at + std::strlen("Requests/sec:"));
  r.errors = NumberAfter(out, "Non-2xx or 3xx responses: ") + NumberAfter(out, "connect ") + NumberAfter(out, "read ") +
             NumberAfter(out, "write ") + NumberAfter(out, "timeout ");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  testing_support::ClientHost client;
  if (!client.ok()) {
    std::fprintf(stderr, "wrk_bench: could not make the client host (root needed)\n");
    return 1;
  }
  core::ServerConfig config;
  config.port = kPort;
  config.logLevel = 0;
  core::InitServer(&config);
  std::string document = "<?xml version=\"1.0\"?><root>";
  while (document.size() < 2400) document += "<service><serviceId>urn:bench</serviceId></service>";
  document += "</root>";
  http::RouteTable routes = http::RouteTable::WithServerSpaces();
  routes.Add(http::RouteMethod::Get, http::PathMatch::Exact, "/rootDesc.xml",
             [&document](http::HttpConnection& c, std::string_view) { http::SendOk(c, document); });
  http::HttpServer server(std::move(routes));
  core::SetConnectionHandler(&server);
  if (core::StartNetworkService() != 1) {
    std::fprintf(stderr, "wrk_bench: the network service did not start\n");
    return 1;
  }
  const std::string url = "http://" + client.serverAddress() + ":" + std::to_string(kPort) + "/rootDesc.xml";
  std::printf("wrk GET /rootDesc.xml, %d s per run, median of %d runs\n", seconds, runs);
  int status = 0;
  for (int connections : {1, 8, 64}) {
    std::vector<double> rates;
    long errors = 0;
    for (int i = 0; i < runs; ++i) {
      std::optional<Run> r = RunWrk(client, url, connections, seconds);
      if (!r) {
        status = 1;
        continue;
      }
      rates.push_back(r->rate);
      errors += r->errors;
    }
    if (rates.empty()) continue;
    std::sort(rates.begin(), rates.end());
    std::printf("connections %2d: median %8.0f req/s (runs:", connections, rates[rates.size() / 2]);
    for (double rate : rates) std::printf(" %.0f", rate);
    std::printf("), errors %ld\n", errors);
    std::fflush(stdout);
  }
  core::StopNetworkService();
  core::SetConnectionHandler(nullptr);
  core::ShutdownServer();
  return status;
}
