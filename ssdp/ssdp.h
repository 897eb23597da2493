// SSDP: the alive and byebye announcements of the media server and the
// answers to M-SEARCH requests, on UDP port 1900 and group 239.255.255.250.
//
// The message building and the M-SEARCH parsing are pure functions; the
// socket work lives in SsdpService, which the core's service thread drives.
// Parsers never read past the datagram they are given.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services.h"
#include "platform/net.h"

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

// The SSDP sockets: one receive socket on port 1900 joined to the group on
// every interface, and one send socket per interface. Open/Close run on the
// control thread while the service thread is not running; SendAliveSets and
// HandleDatagram run on the service thread.
class SsdpService final : public core::DiscoveryService {
 public:
  SsdpService();
  ~SsdpService() override;

  int Open(const core::NetworkInterfaceTable& interfaces, int httpPort) override;
  void Close() override;
  void SendAliveSets(unsigned maxAge) override;
  platform::SocketDescriptor ReceiveSocket() const override {
    return receiveSocket_ ? receiveSocket_->socket() : platform::SocketDescriptor();
  }
  void HandleDatagram() override;

  // Sends one byebye set (two passes) on every open send socket: 0, or -1
  // when any send failed.
  int SendByebyeSet();

  void SetNotifyObserver(NotifyObserver observer) { notifyObserver_ = std::move(observer); }

 private:
  void CloseSockets();

  core::NetworkInterfaceTable interfaces_{};
  int httpPort_ = 0;
  std::optional<platform::UdpSocket> receiveSocket_;
  std::vector<platform::UdpSocket> sendSockets_;  // one per interface, in table order
  std::array<Target, 6> targets_;
  NotifyObserver notifyObserver_;
};

}  // namespace ssdp
