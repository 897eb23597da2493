// Network isolation for the benchmark: the process's own private network
// namespace, and a second "client host" namespace joined to it by a veth
// pair, so that requests cross a real link between two network stacks and
// nothing can reach the machine's interfaces.
//
//   EnterPrivateNetwork();          // once, first thing in main()
//   ClientNetwork client;           // 10.79.0.1/24 here, 10.79.0.2/24 there
//   std::thread t([&] { client.Enter(); /* sockets made here are the client's */ });
//
// The client namespace is held by a small child process; it and the veth
// pair go away with the object. Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN)
// and the `ip` and `nsenter` programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// Moves the whole process into a fresh network namespace with loopback up.
// Call before any thread starts. False (with a message on standard error)
// when the system refuses; the caller must then not open any socket.
bool EnterPrivateNetwork();

// Runs a program (no shell) and returns its exit status; -1 when it could
// not be started. Its output is discarded unless `quiet` is false.
int RunProgram(const std::vector<std::string>& argv, bool quiet = true);

class ClientNetwork {
 public:
  // Makes the client namespace and the veth pair, with a multicast route on
  // both ends (the server's announcements go out on this link). ok() tells
  // whether all of it worked.
  ClientNetwork();
  ~ClientNetwork();
  ClientNetwork(const ClientNetwork&) = delete;
  ClientNetwork& operator=(const ClientNetwork&) = delete;

  bool ok() const noexcept { return ok_; }
  const std::string& serverAddress() const noexcept { return serverAddress_; }
  const std::string& clientAddress() const noexcept { return clientAddress_; }

  // Moves the calling thread into the client namespace; sockets it creates
  // afterwards live there. False when that fails. Use a thread of its own:
  // the move cannot be undone.
  bool Enter() const;

 private:
  bool ok_ = false;
  pid_t keeper_ = -1;
  int keeperPipe_ = -1;
  std::string serverAddress_ = "10.79.0.1";
  std::string clientAddress_ = "10.79.0.2";
  std::string serverDevice_, clientDevice_;
};

}  // namespace bench
