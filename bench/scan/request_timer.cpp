/*
 * Measures latency over real sockets: an exchange connects, sends a GET if asked to, and reads
 * until the server closes, with one deadline shared by the waits. The request loop runs exchanges
 * one after another at a set pace, keeps the times of the good ones and reduces them to a mean,
 * percentiles and a maximum. No state outlives a call.
 */
#include "bench/scan/request_timer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <thread>

#include "platform/net.h"
#include "platform/readiness.h"

namespace bench {
namespace {

using Clock = platform::Clock;

// Waits for `events` on the socket until `end`; true when ready.
bool WaitFor(const platform::SocketDescriptor& socket, short events, Clock::time_point end) {
  return platform::WaitReady(socket.get(), events, end) == platform::Readiness::Ready;
}

}  // namespace

ExchangeResult Exchange(const Target& target, ExchangeKind kind, std::chrono::milliseconds limit) {
  // Every early return leaves ok false, though bytes may already count part of an answer.
  ExchangeResult result;
  std::optional<platform::Ipv4Address> address = platform::Ipv4Address::Parse(target.address);
  if (!address) return result;

  const Clock::time_point begin = Clock::now();
  const Clock::time_point end = begin + limit;
  platform::NonBlockingConnect connect =
      platform::NonBlockingConnect::Start({*address, static_cast<std::uint16_t>(target.port)});
  if (connect.WaitUntil(end) != platform::NonBlockingConnect::Status::Connected) return result;
  const platform::UniqueSocket socket = connect.TakeSocket();
  socket.SetNoDelay(true);
  if (kind == ExchangeKind::HttpGet) {
    std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.address + ":" +
                          std::to_string(target.port) +
                          "\r\nUser-Agent: zms-scan-bench/1.0\r\nConnection: close\r\n\r\n";
    // A send may take only part of the request, so the view drops what was taken and the loop
    // offers the rest.
    for (std::string_view left = request; !left.empty();) {
      platform::IoResult r = socket.Send(left);
      if (r.status == platform::IoStatus::Done) {
        left.remove_prefix(r.bytes);
      } else if (r.status != platform::IoStatus::WouldBlock || !WaitFor(socket, platform::kWritable, end)) {
        return result;
      }
    }
  }
  // Read to the server's close; keep the status line.
  std::string head;
  char buffer[16384];
  for (;;) {
    platform::IoResult r = socket.Receive(buffer);
    if (r.status == platform::IoStatus::Done) {
      // Short reads can split the status line, so chunks are joined until 32 bytes are held; the
      // head never exceeds 31 + 32 = 63 bytes.
      if (head.size() < 32) head.append(buffer, std::min<std::size_t>(r.bytes, 32));
      result.bytes += r.bytes;
      continue;
    }
    if (r.status == platform::IoStatus::Closed) break;
    // A close without reading the request counts as a close.
    if (r.status == platform::IoStatus::Failed && r.error == ECONNRESET) break;
    if (r.status != platform::IoStatus::WouldBlock || !WaitFor(socket, platform::kReadable, end)) return result;
  }
  result.ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  // "HTTP/1.1 200" is 12 characters with the code at offset 9; atoi stops at the first non-digit
  // after it.
  if (head.rfind("HTTP/1.", 0) == 0 && head.size() >= 12) result.status = std::atoi(head.c_str() + 9);
  result.ok = true;
  return result;
}

double Percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // With 10 samples, p 50 gives rank 5 (index 4) and p 99 gives ceil(9.9) = 10 (index 9). The
  // clamp keeps the index in range when p is 0 or above 100.
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

LatencyStats TimeRequests(const Target& target, ExchangeKind kind, int expectedStatus, const LoopLimits& limits,
                          const std::function<bool()>& stop) {
  LatencyStats stats;
  std::vector<double> good;
  const Clock::time_point end = Clock::now() + limits.maxTime;
  Clock::time_point next = Clock::now();
  // An empty stop is tested first, since calling an empty std::function throws.
  while (stats.requests < limits.maxRequests && Clock::now() < end && !(stop && stop())) {
    std::this_thread::sleep_until(next);
    // Counted from the actual start, so a slow exchange builds up no backlog of overdue starts.
    next = Clock::now() + limits.pace;
    ExchangeResult r = Exchange(target, kind, limits.perRequest);
    ++stats.requests;
    if (r.ok && (kind == ExchangeKind::ConnectClose || r.status == expectedStatus))
      good.push_back(r.ms);
    else
      ++stats.failed;
  }
  if (!good.empty()) {
    stats.mean = std::accumulate(good.begin(), good.end(), 0.0) / static_cast<double>(good.size());
    stats.p50 = Percentile(good, 50);
    stats.p99 = Percentile(good, 99);
    // The last element is the largest only because Percentile has sorted good in place.
    stats.max = good.back();
  }
  return stats;
}

}  // namespace bench
