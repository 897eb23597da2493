// A second host for network tests: a network namespace of its own, joined
// to the test's namespace by a veth pair.
//
//   ClientHost client;                       // 10.78.N.1/24 here, 10.78.N.2/24 there
//   auto udp = client.Within([&] { return platform::UdpSocket::Open(local); });  // a socket there
//   client.Run({"ip", "addr"});              // a command on the client host
//
// The namespace is held by a small child process; it and the veth pair go
// away with the object. A multicast route is set on both ends so SSDP
// traffic crosses the pair.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/unique_fd.h"

namespace testing_support {

class ClientHost {
 public:
  struct Options {
    std::string serverCidr;     // address on the test's side; empty: 10.78.N.1/24
    std::string clientCidr;     // address on the client's side; empty: 10.78.N.2/24
    bool serverAddress = true;  // false: leave the test's end without an address
  };
  ClientHost();
  explicit ClientHost(const Options& options);
  ~ClientHost();
  ClientHost(const ClientHost&) = delete;
  ClientHost& operator=(const ClientHost&) = delete;

  bool ok() const { return ok_; }
  const std::string& serverAddress() const { return serverAddress_; }  // without prefix
  const std::string& clientAddress() const { return clientAddress_; }
  const std::string& serverDevice() const { return serverDevice_; }
  const std::string& clientDevice() const { return clientDevice_; }

  // What `make` returns, called on a thread inside the client's namespace:
  // sockets it opens are the client's, and stay so on any thread. A
  // default value when the namespace cannot be entered.
  template <typename Make>
  std::invoke_result_t<Make&> Within(Make make) const {
    std::optional<std::invoke_result_t<Make&>> made;
    std::thread([&] {
      if (EnterOnThisThread()) made.emplace(make());
    }).join();
    return made ? std::move(*made) : std::invoke_result_t<Make&>{};
  }
  // A socket created inside the client's namespace, owned by the caller.
  int Socket(int domain, int type, int protocol = 0) const;
  // Moves the calling thread into the client's namespace for good: sockets
  // it makes afterwards are the client's. Use a thread of its own.
  bool EnterOnThisThread() const;
  // argv prefixed so that it runs inside the client's namespace.
  std::vector<std::string> Command(const std::vector<std::string>& argv) const;
  int Run(const std::vector<std::string>& argv) const;

 private:
  bool ok_ = false;
  pid_t keeper_ = -1;
  platform::UniqueFd keeperPipe_;  // the keeper ends when this closes
  std::string serverAddress_, clientAddress_, serverDevice_, clientDevice_;
};

}  // namespace testing_support
