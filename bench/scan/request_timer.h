// Timed requests against the server's HTTP listener, and the percentiles
// the benchmark reports.
//
// Every request uses a fresh connection (the server closes each after one
// answer) and is timed from connect() to the end of the answer. A loop is
// bounded both by a request count and by a time limit, and may be ended
// early by a condition (such as "the scan has finished").
//
// Threads: a loop runs on the calling thread, whose network namespace
// decides where its sockets live (see ClientNetwork::Enter).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// What one exchange measures.
enum class ExchangeKind {
  HttpGet,      // GET the path, read the whole answer up to the close
  ConnectClose  // connect, then wait for the server to close unanswered
};

struct Target {
  std::string address;  // dotted decimal
  int port = 0;
  std::string path = "/rootDesc.xml";
};

struct ExchangeResult {
  bool ok = false;        // completed within the time limit
  int status = 0;         // HTTP status, 0 when no HTTP answer came
  std::size_t bytes = 0;  // bytes received
  double ms = 0;          // connect() to the end of the answer
};

// One exchange; never throws. `limit` bounds the whole exchange.
ExchangeResult Exchange(const Target& target, ExchangeKind kind, std::chrono::milliseconds limit);

struct LoopLimits {
  int maxRequests = 500;
  std::chrono::milliseconds maxTime{20000};
  // Start-to-start interval; a slower exchange is followed at once.
  std::chrono::milliseconds pace{5};
  std::chrono::milliseconds perRequest{5000};
};

struct LatencyStats {
  int requests = 0;
  int failed = 0;                              // timed out, refused, or an HTTP status other than the probe's
  double p50 = 0, p99 = 0, max = 0, mean = 0;  // milliseconds, over the good ones
};

// Runs exchanges until the count or time limit is reached or `stop` (checked
// before each) returns true. A request counts as good when it completed with
// `expectedStatus` (ignored for ConnectClose).
LatencyStats TimeRequests(const Target& target, ExchangeKind kind, int expectedStatus, const LoopLimits& limits,
                          const std::function<bool()>& stop = {});

// Nearest-rank percentile `p` (0..100] of `samples` (sorted in place); 0 for
// no samples.
double Percentile(std::vector<double>& samples, double p);

}  // namespace bench
