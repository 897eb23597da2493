// SSDP: the alive and byebye announcements of the media server and the
// answers to M-SEARCH requests, on UDP port 1900 and group 239.255.255.250.
//
// The message building and the M-SEARCH parsing are pure functions; the
// socket work lives in SsdpService, which the core's service thread drives.
// Parsers never read past the datagram they are given.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/services.h"
#include "platform/net.h"
#include "platform/readiness.h"

namespace ssdp {

inline constexpr const char* kGroupAddress = "239.255.255.250";
inline constexpr int kPort = 1900;
inline constexpr std::size_t kMaxDatagram = 1499;

// One of the six notification targets: the NT (or ST) and USN it announces.
struct Target {
  std::string entry;  // the entry text without the version digit
  std::string nt;     // entry text plus "1" for the versioned entries
  std::string usn;
};

// The six targets in announcement order for the device `udn`.
std::array<Target, 6> MakeTargets(std::string_view udn);

std::string FormatAlive(const Target& target, std::string_view interfaceText, int httpPort, unsigned maxAge);
std::string FormatByebye(const Target& target);
std::string FormatSearchAnswer(const Target& target, unsigned maxAge, std::string_view date,
                               std::string_view interfaceText, int httpPort);

// The ST of an M-SEARCH datagram that must be answered: the request line
// holds "*" and "HTTP/1.1", MAN begins with "\"ssdp:discover\"", MX has a
// digit and is not negative, and ST is not empty. Nothing otherwise. The
// view points into `datagram`.
std::optional<std::string_view> ParseMSearch(std::string_view datagram);

// Indexes of the targets that answer `st`, in order: all six for
// "ssdp:all", otherwise at most the first target that matches.
std::vector<int> MatchTargets(std::string_view st, const std::array<Target, 6>& targets);

// Receives NOTIFY datagrams of other devices (renderer discovery).
using NotifyObserver = std::function<void(std::string_view datagram, const platform::Ipv4Endpoint& sender)>;

// What an M-SEARCH that must be answered asks: its ST (a view into the
// datagram) and the MX seconds (at most 120; larger values are cut).
struct MSearchRequest {
  std::string_view st;
  int mx = 0;
};
// ParseMSearch's rules, with the MX value.
std::optional<MSearchRequest> ParseMSearchRequest(std::string_view datagram);

// Token buckets that bound the M-SEARCH answers: one per source address and
// one for all sources together, so that neither one host nor many spoofed
// ones can make the server reflect much traffic. Not synchronised (the
// service thread alone uses it).
class SearchRateLimiter {
 public:
  struct Limits {
    double perSourceRate = 10;   // answered requests per second per source
    double perSourceBurst = 10;  // requests a quiet source may have answered at once
    double totalRate = 100;
    double totalBurst = 100;
    std::size_t maxSources = 1024;  // buckets kept; more sources reuse the room of idle ones
  };
  SearchRateLimiter() : SearchRateLimiter(Limits{}) {}
  explicit SearchRateLimiter(Limits limits);

  // Whether a request from `source` arriving at `now` may be answered; when
  // it may, a token is taken from its bucket and from the total one.
  bool Allow(platform::Ipv4Address source, platform::Clock::time_point now);
  std::size_t SourceCount() const noexcept { return sources_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    platform::Clock::time_point last;
  };
  static void Refill(Bucket& bucket, double rate, double burst, platform::Clock::time_point now) noexcept;

  Limits limits_;
  std::unordered_map<std::uint32_t, Bucket> sources_;
  Bucket total_;
  bool started_ = false;
};

// The SSDP sockets: one receive socket on port 1900 joined to the group on
// every interface, and one send socket per interface. Open/Close run on the
// control thread while the service thread is not running; SendAliveSets,
// HandleDatagram and SendDue run on the service thread.
//
// M-SEARCH answers are limited by a SearchRateLimiter and, as UPnP asks,
// spread: each request's answers go out together after a random delay
// below its MX (at most maxSpread), from a bounded queue.
class SsdpService final : public core::DiscoveryService {
 public:
  struct Options {
    SearchRateLimiter::Limits limits;
    std::chrono::milliseconds maxSpread{5000};
    std::size_t maxWaiting = 256;  // answer sets held back at once; more are dropped
  };
  SsdpService();
  explicit SsdpService(Options options);
  ~SsdpService() override;

  int Open(const core::NetworkInterfaceTable& interfaces, int httpPort) override;
  void Close() override;
  void SendAliveSets(unsigned maxAge) override;
  platform::SocketDescriptor ReceiveSocket() const override {
    return receiveSocket_ ? receiveSocket_->socket() : platform::SocketDescriptor();
  }
  void HandleDatagram() override;
  int DueInMs() const override;
  void SendDue() override;

  // Sends one byebye set (two passes) on every open send socket: 0, or -1
  // when any send failed.
  int SendByebyeSet();

  void SetNotifyObserver(NotifyObserver observer) { notifyObserver_ = std::move(observer); }

 private:
  void CloseSockets();

  // One request's answers, held back until `due`.
  struct WaitingAnswer {
    platform::Clock::time_point due;
    platform::Ipv4Endpoint to;
    int interfaceIndex = 0;
    std::vector<int> targets;
  };

  Options options_;
  SearchRateLimiter limiter_;
  std::vector<WaitingAnswer> waiting_;
  std::minstd_rand random_;
  core::NetworkInterfaceTable interfaces_{};
  int httpPort_ = 0;
  std::optional<platform::UdpSocket> receiveSocket_;
  std::vector<platform::UdpSocket> sendSockets_;  // one per interface, in table order
  std::array<Target, 6> targets_;
  NotifyObserver notifyObserver_;
};

}  // namespace ssdp
