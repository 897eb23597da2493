// Extension points through which the protocol modules plug into the core.
//
// The core owns the threads and sockets of the network service and the job
// thread, but knows nothing of HTTP, SSDP, eventing or the library. Higher
// modules implement these interfaces and register them once, before the
// first StartNetworkService; the core calls them on its own threads. An
// unregistered service is skipped (a connection without a handler is
// closed at once).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "core/server.h"
#include "platform/net.h"
#include "platform/readiness.h"

namespace core {

// The record of one TCP connection as the protocol handler serves it: the
// socket's descriptor (owned by the handler, for platform::SocketDescriptor),
// the peer, and the stop flag. Only `finished` and a shutdown of the socket
// may be touched by other threads (a stop does both to end the exchange).
struct Connection {
  int fd = -1;
  sockaddr_in peer{};
  char peerText[16] = {};  // dotted decimal
  std::atomic<bool> finished{false};
  const NetworkInterfaceTable* interfaces = nullptr;  // the running service's table

  // Sets `peer` and `peerText` to `endpoint`.
  void SetPeer(const platform::Ipv4Endpoint& endpoint) noexcept;
};

// The network service's listening socket, lent to a handler that accepts
// on a thread of its own (ConnectionHandler::Listen). The core keeps it and
// closes it only after the handler's CloseConnections.
class Listener {
 public:
  explicit Listener(const platform::TcpListener& listener) noexcept : listener_(listener) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Non-blocking; readable while a connection waits.
  platform::SocketDescriptor socket() const noexcept { return listener_.socket(); }

  // Takes one waiting connection, set up as the core sets up every one it
  // accepts (non-blocking, the server's buffer sizes, which it has from the
  // listener). Nothing when none
  // waits or the one that waited is gone. Nothing with `pause` set when
  // the process (or system) is out of descriptors: the waiting connection
  // keeps the listener readable, so the caller leaves it alone that long
  // instead of trying again at once. Call from one thread at a time.
  std::optional<platform::TcpListener::Accepted> Accept(std::chrono::milliseconds& pause) noexcept;

 private:
  const platform::TcpListener& listener_;
  bool outOfDescriptors_ = false;  // the last Accept paused (logged once)
};

// Serves the accepted connections. Either the core's accept thread hands
// each one over as soon as it is accepted, or the handler takes the
// listener and accepts on its own thread. The handler waits for the client
// itself (no thread of the core waits on a client), and reports the start
// and end of each connection through the connectionEvent hook.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // Takes over an accepted non-blocking connection from `peer`. Must return
  // at once and must not throw. `interfaces` stays valid until
  // CloseConnections returns.
  virtual void Adopt(platform::UniqueSocket socket, const platform::Ipv4Endpoint& peer,
                     const NetworkInterfaceTable* interfaces) = 0;
  // Offered at the start of the network service: true when the handler
  // accepts from `listener` itself from now on, until CloseConnections
  // returns (no accept thread is started then, and Adopt is not called).
  // `listener` and `interfaces` stay valid until then. Must not throw.
  virtual bool Listen(Listener& /*listener*/, const NetworkInterfaceTable* /*interfaces*/) { return false; }
  // The network service stops: ends and closes every connection taken over
  // and returns once no thread of the handler uses one (within a second).
  virtual void CloseConnections() = 0;
};

// SSDP: opened at network start, polled by the service thread.
class DiscoveryService {
 public:
  virtual ~DiscoveryService() = default;
  // Opens the receive socket and one send socket per interface, then sends a
  // byebye set. 0, or -1 on any failure (nothing stays open then).
  virtual int Open(const NetworkInterfaceTable& interfaces, int httpPort) = 0;
  // Sends a byebye set and closes every socket. Harmless when closed.
  virtual void Close() = 0;
  // Sends the alive sets on every interface.
  virtual void SendAliveSets(unsigned maxAge) = 0;
  // The socket the service thread waits on; an empty one when closed.
  virtual platform::SocketDescriptor ReceiveSocket() const = 0;
  // Reads and handles one datagram from the receive socket.
  virtual void HandleDatagram() = 0;
  // Milliseconds until SendDue has work (answers held back to spread them),
  // -1 for none.
  virtual int DueInMs() const { return -1; }
  // Sends what has come due; called after every wait.
  virtual void SendDue() {}
};

// Outgoing event notifications, driven by the service thread.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Appends the sockets to wait on; returns the wait limit in milliseconds
  // it needs (-1: none).
  virtual int Collect(std::vector<platform::PollItem>& fds) = 0;
  // Handles the ready sockets among fds[first..] and drops expired
  // subscriptions.
  virtual void Process(const std::vector<platform::PollItem>& fds, std::size_t first) = 0;
  // Drops every subscription (at shutdown).
  virtual void RemoveAll() = 0;
};

// The library work the job thread runs, and the library's shutdown.
class LibraryService {
 public:
  virtual ~LibraryService() = default;
  // `argument` is the job's argument, handed on to the hooks.
  virtual void ScanFolder(const char* displayName, const char* path, int argument) = 0;
  virtual void RemoveFolder(const char* path, int argument) = 0;
  // Calls the job-status hook itself: 1 with the first path, 2 before each
  // folder, 3 at the end.
  virtual void ScanAll(int argument) = 0;
  // Stores the update counter and closes the database (ShutdownServer).
  virtual void Close() = 0;
};

// Registration; pass nullptr to unregister. The objects must outlive the
// network service (and the job thread for the library service).
void SetConnectionHandler(ConnectionHandler* handler) noexcept;
void SetDiscoveryService(DiscoveryService* service) noexcept;
void SetNotificationService(NotificationService* service) noexcept;
void SetLibraryService(LibraryService* service) noexcept;

}  // namespace core
