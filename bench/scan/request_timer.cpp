#include "bench/scan/request_timer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <thread>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd until `end`; true when ready.
bool WaitFor(int fd, short events, Clock::time_point end) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, MillisecondsLeft(end));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Closes the socket when the exchange ends, however it ends.
struct SocketGuard {
  int fd;
  ~SocketGuard() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

ExchangeResult Exchange(const Target& target, ExchangeKind kind, std::chrono::milliseconds limit) {
  ExchangeResult result;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(target.port));
  if (inet_pton(AF_INET, target.address.c_str(), &to.sin_addr) != 1) return result;
  SocketGuard socket{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return result;
  int one = 1;
  setsockopt(socket.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const Clock::time_point begin = Clock::now();
  const Clock::time_point end = begin + limit;
  if (connect(socket.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS || !WaitFor(socket.fd, POLLOUT, end)) return result;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return result;
  }
  if (kind == ExchangeKind::HttpGet) {
    std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.address + ":" +
                          std::to_string(target.port) +
                          "\r\nUser-Agent: zms-scan-bench/1.0\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = send(socket.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!WaitFor(socket.fd, POLLOUT, end)) return result;
      } else {
        return result;
      }
    }
  }
  // Read to the server's close; keep the status line.
  std::string head;
  char buffer[16384];
  for (;;) {
    ssize_t n = recv(socket.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      if (head.size() < 32) head.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 32)));
      result.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == ECONNRESET) break;  // a close without reading the request counts as a close
    if ((errno != EAGAIN && errno != EINTR) || !WaitFor(socket.fd, POLLIN, end)) return result;
  }
  result.ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  if (head.rfind("HTTP/1.", 0) == 0 && head.size() >= 12) result.status = std::atoi(head.c_str() + 9);
  result.ok = true;
  return result;
}

double Percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

LatencyStats TimeRequests(const Target& target, ExchangeKind kind, int expectedStatus, const LoopLimits& limits,
                          const std::function<bool()>& stop) {
  LatencyStats stats;
  std::vector<double> good;
  const Clock::time_point end = Clock::now() + limits.maxTime;
  Clock::time_point next = Clock::now();
  while (stats.requests < limits.maxRequests && Clock::now() < end && !(stop && stop())) {
    std::this_thread::sleep_until(next);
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
    stats.max = good.back();
  }
  return stats;
}

}  // namespace bench
