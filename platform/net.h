// IPv4 sockets as the server's protocols use them.
//
// Ipv4Address and Ipv4Endpoint are plain values. SocketDescriptor is a
// non-owning handle with the operations on a connected stream socket (it is
// what a connection record or a poll loop passes around); UniqueSocket is
// the move-only owner, closing through UniqueFd. On top sit the shapes the
// protocols need: the TCP listener, the UDP sockets of multicast discovery,
// a TCP connect that never blocks its caller, and the local stream socket
// of the single-instance rule.
//
// Everything is a thin layer over the BSD calls: no threads, no buffering,
// no exceptions. A failure is reported in the result and errno is left as
// the failing call set it. Sockets are created close-on-exec, a signal
// never fails a call (EINTR is retried), and sends never raise SIGPIPE.
// The objects are not synchronised: one thread uses a socket at a time,
// except Shutdown, which any thread may call to end another's blocked call.
#pragma once

#include <netinet/in.h>  // sockaddr_in and in_addr_t, the raw forms the core's connection records keep

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/readiness.h"
#include "platform/unique_fd.h"

namespace platform {

// An IPv4 address. The value is kept in network byte order, as the kernel
// and in_addr_t hold it.
class Ipv4Address {
 public:
  constexpr Ipv4Address() noexcept = default;  // 0.0.0.0
  static constexpr Ipv4Address FromNetworkOrder(std::uint32_t value) noexcept {
    Ipv4Address address;
    address.value_ = value;
    return address;
  }
  // a.b.c.d
  static constexpr Ipv4Address FromOctets(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
    return FromNetworkOrder(std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{a, b, c, d}));
  }
  static constexpr Ipv4Address Any() noexcept { return {}; }
  static constexpr Ipv4Address Loopback() noexcept { return FromOctets(127, 0, 0, 1); }

  // A dotted quad of four decimal numbers 0-255 ("10.0.0.7"); nothing for
  // anything else (names, fewer parts, leading zeros, spaces).
  static std::optional<Ipv4Address> Parse(std::string_view text) noexcept;

  constexpr std::uint32_t networkOrder() const noexcept { return value_; }
  constexpr std::array<std::uint8_t, 4> octets() const noexcept {
    return std::bit_cast<std::array<std::uint8_t, 4>>(value_);
  }

  // Dotted decimal, NUL-terminated in a fixed buffer (no allocation).
  using Text = std::array<char, 16>;
  Text ToText() const noexcept;
  std::string ToString() const { return ToText().data(); }

  friend constexpr bool operator==(const Ipv4Address&, const Ipv4Address&) noexcept = default;

 private:
  std::uint32_t value_ = 0;
};

struct Ipv4Endpoint {
  Ipv4Address address;
  std::uint16_t port = 0;  // host order; 0 in a local endpoint: any free port

  friend constexpr bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) noexcept = default;
};

sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) noexcept;
Ipv4Endpoint FromSockaddr(const sockaddr_in& address) noexcept;

// Whether a new or accepted socket blocks the calls made on it.
enum class SocketMode { Blocking, NonBlocking };

// A socket descriptor that someone else owns, with the operations on it.
// Copying it copies the handle, not the socket.
class SocketDescriptor {
 public:
  constexpr SocketDescriptor() noexcept = default;
  constexpr explicit SocketDescriptor(int fd) noexcept : fd_(fd) {}

  constexpr int get() const noexcept { return fd_; }
  constexpr bool valid() const noexcept { return fd_ >= 0; }

  bool SetMode(SocketMode mode) const noexcept;
  // How long one blocking send or receive may wait before it gives up
  // (reported as WouldBlock); 0 waits without limit.
  bool SetTimeouts(std::chrono::milliseconds send, std::chrono::milliseconds receive) const noexcept;
  // The kernel's send and receive buffer sizes in bytes; 0 leaves that one
  // as it is.
  bool SetBufferSizes(int sendBytes, int receiveBytes) const noexcept;
  // Sends small writes at once instead of gathering them (no Nagle delay).
  bool SetNoDelay(bool on) const noexcept;
  // While on, sends only full segments: the rest waits for more bytes, for
  // the option to go off or for ShutdownSending, whose end of stream then
  // leaves in the same segment as the last bytes (TCP_CORK).
  bool SetCork(bool on) const noexcept;
  // Makes the close wait up to `seconds` for unsent data, then reset.
  bool SetLinger(int seconds) const noexcept;
  // Ends both directions. Calls blocked on the socket in other threads
  // return; the descriptor stays open. Safe from any thread.
  void Shutdown() const noexcept;
  // Ends this side's sending only: the peer reads the end of the stream
  // once what was sent has arrived, and may still send.
  void ShutdownSending() const noexcept;

  // The address the socket is bound to; nothing when it cannot be read.
  std::optional<Ipv4Endpoint> LocalEndpoint() const noexcept;

  // One send of up to bytes.size() bytes: Done with the count sent,
  // WouldBlock when a non-blocking socket has no room, Failed otherwise.
  // With `moreFollows` the bytes may wait in the kernel for what the caller
  // sends next (a file body, the end of sending), so that they leave in as
  // few segments as possible; the next send without it, a sendfile or
  // ShutdownSending pushes them out.
  IoResult Send(std::string_view bytes, bool moreFollows = false) const noexcept;
  // Sends every byte, waiting without limit whenever a non-blocking socket
  // has no room; false on failure (a blocking socket's send time-out
  // counts as one).
  bool SendAll(std::string_view bytes) const noexcept;
  // One receive of up to buffer.size() bytes: Done, WouldBlock on a
  // non-blocking socket with nothing queued, Closed when the peer finished
  // sending, Failed otherwise.
  IoResult Receive(std::span<char> buffer) const noexcept;

 private:
  int fd_ = -1;
};

// The owner of a socket: closes it when it goes. Move-only.
class UniqueSocket : public SocketDescriptor {
 public:
  UniqueSocket() noexcept = default;
  explicit UniqueSocket(UniqueFd fd) noexcept : SocketDescriptor(fd.release()) {}
  ~UniqueSocket() { reset(); }
  UniqueSocket(UniqueSocket&& other) noexcept : SocketDescriptor(other.Release().release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) {
      reset();
      SocketDescriptor::operator=(SocketDescriptor(other.Release().release()));
    }
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;

  // A new unbound socket; invalid on failure. `domain`, `type` and
  // `protocol` are those of socket(2); close-on-exec is added.
  static UniqueSocket Create(int domain, int type, int protocol = 0) noexcept;
  // A new unbound IPv4 TCP socket; invalid on failure.
  static UniqueSocket Tcp(SocketMode mode = SocketMode::Blocking) noexcept;

  // Hands the descriptor over, leaving this empty.
  UniqueFd Release() noexcept;
  // Closes the socket now.
  void reset() noexcept { Release(); }
};

// A listening TCP socket.
class TcpListener {
 public:
  // Binds `local` and listens with room for `backlog` connections not yet
  // accepted. The address is reusable at once (a port whose connections
  // are still in TIME_WAIT can be bound again). Nothing on failure.
  static std::optional<TcpListener> Open(const Ipv4Endpoint& local, int backlog) noexcept;

  // For polling (readable: a connection waits) and for SetMode: a
  // non-blocking listener makes Accept return nothing when none waits.
  SocketDescriptor socket() const noexcept { return socket_; }
  std::optional<Ipv4Endpoint> LocalEndpoint() const noexcept { return socket_.LocalEndpoint(); }

  struct Accepted {
    UniqueSocket socket;
    Ipv4Endpoint peer;
  };
  // Takes one waiting connection, blocking while none waits unless the
  // listener is non-blocking. Nothing when a non-blocking listener has none
  // waiting (errno EAGAIN) or the accept fails (errno says why; a
  // connection the peer aborted before it was taken ends this way too).
  // `mode` is the accepted socket's.
  std::optional<Accepted> Accept(SocketMode mode = SocketMode::Blocking) const noexcept;

 private:
  explicit TcpListener(UniqueSocket socket) noexcept : socket_(std::move(socket)) {}
  UniqueSocket socket_;
};

// A UDP socket, with what multicast discovery sets on it.
class UdpSocket {
 public:
  // A socket bound to `local`. `reuseAddress` lets other sockets bind the
  // same port (several SSDP listeners on one host). Nothing on failure.
  static std::optional<UdpSocket> Open(const Ipv4Endpoint& local, bool reuseAddress = false) noexcept;

  // Receives the datagrams sent to `group` on the interface with address
  // `interfaceAddress`.
  bool JoinGroup(Ipv4Address group, Ipv4Address interfaceAddress) const noexcept;
  // Sends multicast datagrams out of the interface with this address.
  bool SetMulticastInterface(Ipv4Address interfaceAddress) const noexcept;
  // Whether this host's own group members get the datagrams sent.
  bool SetMulticastLoop(bool on) const noexcept;
  // How many router hops a multicast datagram may take.
  bool SetMulticastTtl(int hops) const noexcept;
  bool SetBroadcast(bool on) const noexcept;

  // Sends `datagram` as one datagram; true when the whole of it was sent.
  bool SendTo(std::string_view datagram, const Ipv4Endpoint& to) const noexcept;

  struct Datagram {
    std::size_t size = 0;
    Ipv4Endpoint sender;
  };
  // Takes one queued datagram into `buffer` (cut to its size) without
  // waiting; nothing when none is queued or the receive fails.
  std::optional<Datagram> ReceiveFrom(std::span<char> buffer) const noexcept;

  SocketDescriptor socket() const noexcept { return socket_; }

 private:
  explicit UdpSocket(UniqueSocket socket) noexcept : socket_(std::move(socket)) {}
  UniqueSocket socket_;
};

// A TCP connect that never blocks its caller. Start() begins it on a new
// non-blocking socket; the caller then waits until the socket is writable,
// in a poll loop of its own (socket() with kWritable) or through WaitUntil,
// and Finish() tells how the connect ended. The connected socket stays
// non-blocking.
class NonBlockingConnect {
 public:
  enum class Status {
    InProgress,
    Connected,
    Refused,   // nobody listens at the endpoint
    TimedOut,  // the deadline passed first (or the network gave up)
    Failed,    // any other error; error() says which
  };

  NonBlockingConnect() noexcept = default;
  static NonBlockingConnect Start(const Ipv4Endpoint& to) noexcept;

  Status status() const noexcept { return status_; }
  int error() const noexcept { return error_; }
  SocketDescriptor socket() const noexcept { return socket_; }

  // Reads how the connect ended once the socket polled writable (or with
  // an error). Safe at any time: a connect still under way stays
  // InProgress.
  Status Finish() noexcept;
  // Waits for the outcome until `deadline`; TimedOut when it passes first.
  // A connect that did not succeed leaves no socket open.
  Status WaitUntil(Deadline deadline) noexcept;

  // The connected socket, leaving this object empty; an empty socket
  // unless the status is Connected.
  UniqueSocket TakeSocket() noexcept;

 private:
  Status Fail(Status status, int error) noexcept;

  UniqueSocket socket_;
  Status status_ = Status::Failed;
  int error_ = 0;
};

// A listening local (Unix-domain) stream socket, reachable only by this
// user: its file is made 0600.
class LocalListener {
 public:
  // Binds `path` (which must not exist) and listens. Nothing on failure,
  // also when the path is too long for a local address (ENAMETOOLONG).
  static std::optional<LocalListener> Open(const std::string& path, int backlog) noexcept;

  SocketDescriptor socket() const noexcept { return socket_; }
  // Takes one waiting connection (blocking); an empty socket on failure.
  UniqueSocket Accept() const noexcept;

 private:
  explicit LocalListener(UniqueSocket socket) noexcept : socket_(std::move(socket)) {}
  UniqueSocket socket_;
};

// A blocking local stream socket connected to `path`; an empty socket when
// nobody listens there or the path does not fit a local address.
UniqueSocket ConnectLocal(const std::string& path) noexcept;

// Two local stream sockets connected to each other, without any address
// (what one end sends, the other receives). Nothing on failure.
struct SocketPair {
  UniqueSocket first;
  UniqueSocket second;
};
std::optional<SocketPair> MakeSocketPair(SocketMode mode = SocketMode::Blocking) noexcept;

}  // namespace platform
