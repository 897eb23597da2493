/*
 * Turns IPv4 TCP, UDP and local stream socket work into direct system calls whose outcomes come
 * back as values. Endpoints cross into the kernel's form and back through ToSockaddr and
 * FromSockaddr. A new descriptor goes into a UniqueSocket before any further step, so an early
 * return closes it, and a listener or UDP object exists only once its setup has succeeded. A
 * non-blocking connect runs from Start through Finish, called directly or by WaitUntil, to
 * TakeSocket, with status_ deciding what each step may do.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// The option's length comes from T, so the type of the argument matters: `on ? 1 : 0` passes an
// int, while the multicast setters cast to unsigned char to pass a single byte.
template <typename T>
bool SetOption(int fd, int level, int name, const T& value) noexcept {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// The type flags of a new or accepted socket.
int SocketFlags(SocketMode mode) noexcept {
  // Given at creation, the flags hold from the first moment; a later fcntl would leave a gap in
  // which another thread's fork and exec could inherit the descriptor.
  return SOCK_CLOEXEC | (mode == SocketMode::NonBlocking ? SOCK_NONBLOCK : 0);
}

bool Bind(SocketDescriptor socket, const Ipv4Endpoint& local) noexcept {
  sockaddr_in address = ToSockaddr(local);
  return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The local address for `path`; nothing (errno ENAMETOOLONG) when it does
// not fit.
std::optional<sockaddr_un> LocalAddress(const std::string& path) noexcept {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL needs a place too: with Linux's 108-byte sun_path, a path of 107 bytes
  // fits and one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

// ---------------------------------------------------------------------------
// Addresses

std::optional<Ipv4Address> Ipv4Address::Parse(std::string_view text) noexcept {
  char buffer[INET_ADDRSTRLEN];
  // inet_pton would stop at a NUL and take what came before it.
  if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) return std::nullopt;
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  in_addr address{};
  if (::inet_pton(AF_INET, buffer, &address) != 1) return std::nullopt;
  return FromNetworkOrder(address.s_addr);
}

Ipv4Address::Text Ipv4Address::ToText() const noexcept {
  // The header spells the size as a plain 16; this keeps it equal to what inet_ntop needs for the
  // longest address.
  static_assert(sizeof(Text) == INET_ADDRSTRLEN);
  Text text{};
  in_addr address{value_};
  ::inet_ntop(AF_INET, &address, text.data(), text.size());
  return text;
}

sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) noexcept {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address differ here: the port is held in host order and must be converted, while the
  // address is already in network order and is copied as it is.
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = endpoint.address.networkOrder();
  return address;
}

Ipv4Endpoint FromSockaddr(const sockaddr_in& address) noexcept {
  return {Ipv4Address::FromNetworkOrder(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// ---------------------------------------------------------------------------
// SocketDescriptor

bool SocketDescriptor::SetMode(SocketMode mode) const noexcept {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return false;
  // Changes just the O_NONBLOCK bit, so the other status flags survive, and skips the second fcntl
  // when the mode is already right.
  const int wanted = mode == SocketMode::NonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return wanted == flags || ::fcntl(fd_, F_SETFL, wanted) == 0;
}

bool SocketDescriptor::SetTimeouts(std::chrono::milliseconds send, std::chrono::milliseconds receive) const noexcept {
  auto toTimeval = [](std::chrono::milliseconds ms) {
    // Splits into whole seconds and a remainder in microseconds: 1500 ms becomes 1 s and 500000
    // us.
    return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
  };
  // The result is kept and joined in last, so the receive time-out is set even when this one
  // fails.
  bool sendSet = SetOption(fd_, SOL_SOCKET, SO_SNDTIMEO, toTimeval(send));
  return SetOption(fd_, SOL_SOCKET, SO_RCVTIMEO, toTimeval(receive)) && sendSet;
}

bool SocketDescriptor::SetBufferSizes(int sendBytes, int receiveBytes) const noexcept {
  // A size of zero or less counts as success without a call. As in SetTimeouts, a failure here
  // does not keep the receive size from being tried.
  bool sendSet = sendBytes <= 0 || SetOption(fd_, SOL_SOCKET, SO_SNDBUF, sendBytes);
  return (receiveBytes <= 0 || SetOption(fd_, SOL_SOCKET, SO_RCVBUF, receiveBytes)) && sendSet;
}

bool SocketDescriptor::SetNoDelay(bool on) const noexcept {
  return SetOption(fd_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

bool SocketDescriptor::SetCork(bool on) const noexcept { return SetOption(fd_, IPPROTO_TCP, TCP_CORK, on ? 1 : 0); }

bool SocketDescriptor::SetLinger(int seconds) const noexcept {
  // The 1 switches lingering on. With 0 seconds a close does not wait at all: it drops unsent data
  // and resets the connection.
  return SetOption(fd_, SOL_SOCKET, SO_LINGER, linger{1, seconds});
}

void SocketDescriptor::Shutdown() const noexcept { ::shutdown(fd_, SHUT_RDWR); }

void SocketDescriptor::ShutdownSending() const noexcept { ::shutdown(fd_, SHUT_WR); }

std::optional<Ipv4Endpoint> SocketDescriptor::LocalEndpoint() const noexcept {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // The family check keeps a socket of another kind, such as a local one, from having its address
  // read as IPv4.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
    return std::nullopt;
  return FromSockaddr(address);
}

IoResult SocketDescriptor::Send(std::string_view bytes, bool moreFollows) const noexcept {
  // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which ends the
  // process by default; with it the call fails with EPIPE.
  const int flags = MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0);
  for (;;) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), flags);
    // A partial send is Done as well, so the caller must compare the count with what it passed;
    // SendAll does this.
    if (n >= 0) return {IoStatus::Done, static_cast<std::size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, errno};
    return {IoStatus::Failed, 0, errno};
  }
}

bool SocketDescriptor::SendAll(std::string_view bytes) const noexcept {
  while (!bytes.empty()) {
    IoResult r = Send(bytes);
    if (r.status == IoStatus::WouldBlock) {
      PollItem item{fd_, kWritable, 0};
      if (Poll({&item, 1}, kNoTimeout) != 1) return false;
      continue;
    }
    // Zero bytes taken counts as failure, since the loop would otherwise repeat with the same
    // view. After a partial send, say 600 of 1000 bytes, the view shrinks to the remaining 400.
    if (r.status != IoStatus::Done || r.bytes == 0) return false;
    bytes.remove_prefix(r.bytes);
  }
  return true;
}

IoResult SocketDescriptor::Receive(std::span<char> buffer) const noexcept {
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n > 0) return {IoStatus::Done, static_cast<std::size_t>(n), 0};
    // On a stream, 0 means the peer has finished sending. An empty buffer gives 0 too and would
    // read as Closed, so pass room for at least one byte.
    if (n == 0) return {IoStatus::Closed, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, errno};
    return {IoStatus::Failed, 0, errno};
  }
}

// ---------------------------------------------------------------------------
// UniqueSocket

UniqueSocket UniqueSocket::Create(int domain, int type, int protocol) noexcept {
  return UniqueSocket(UniqueFd(::socket(domain, type | SOCK_CLOEXEC, protocol)));
}

UniqueSocket UniqueSocket::Tcp(SocketMode mode) noexcept {
  return UniqueSocket(UniqueFd(::socket(AF_INET, SOCK_STREAM | SocketFlags(mode), 0)));
}

// Gives the descriptor to a UniqueFd, then clears the handle. reset() discards the returned
// UniqueFd, and that is what closes the socket. The base class assignment is named explicitly
// because UniqueSocket's own operator= calls reset() and would come back here.
UniqueFd UniqueSocket::Release() noexcept {
  UniqueFd fd(get());
  SocketDescriptor::operator=(SocketDescriptor());
  return fd;
}

// ---------------------------------------------------------------------------
// TcpListener

std::optional<TcpListener> TcpListener::Open(const Ipv4Endpoint& local, int backlog) noexcept {
  UniqueSocket socket = UniqueSocket::Tcp();
  if (!socket.valid()) return std::nullopt;
  // Must come before bind, which is where the kernel checks it. The result is not looked at: if
  // the address cannot be had, Bind reports it.
  SetOption(socket.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  if (!Bind(socket, local) || ::listen(socket.get(), backlog) != 0) return std::nullopt;
  return TcpListener(std::move(socket));
}

std::optional<TcpListener::Accepted> TcpListener::Accept(SocketMode mode) const noexcept {
  sockaddr_in peer{};
  for (;;) {
    // accept4 overwrites the length with the size it stored, so each attempt starts from the full
    // size again.
    socklen_t length = sizeof peer;
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so its mode
    // is passed here.
    int fd = ::accept4(socket_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SocketFlags(mode));
    if (fd >= 0) return Accepted{UniqueSocket(UniqueFd(fd)), FromSockaddr(peer)};
    if (errno != EINTR) return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// UdpSocket

std::optional<UdpSocket> UdpSocket::Open(const Ipv4Endpoint& local, bool reuseAddress) noexcept {
  UniqueSocket socket = UniqueSocket::Create(AF_INET, SOCK_DGRAM);
  if (!socket.valid()) return std::nullopt;
  // Unlike in TcpListener::Open, failing to set the option ends the call, because the caller asked
  // for the port to be shared.
  if (reuseAddress && !SetOption(socket.get(), SOL_SOCKET, SO_REUSEADDR, 1)) return std::nullopt;
  if (!Bind(socket, local)) return std::nullopt;
  return UdpSocket(std::move(socket));
}

bool UdpSocket::JoinGroup(Ipv4Address group, Ipv4Address interfaceAddress) const noexcept {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = group.networkOrder();
  request.imr_interface.s_addr = interfaceAddress.networkOrder();
  return SetOption(socket_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, request);
}

bool UdpSocket::SetMulticastInterface(Ipv4Address interfaceAddress) const noexcept {
  return SetOption(socket_.get(), IPPROTO_IP, IP_MULTICAST_IF, in_addr{interfaceAddress.networkOrder()});
}

bool UdpSocket::SetMulticastLoop(bool on) const noexcept {
  return SetOption(socket_.get(), IPPROTO_IP, IP_MULTICAST_LOOP, static_cast<unsigned char>(on ? 1 : 0));
}

bool UdpSocket::SetMulticastTtl(int hops) const noexcept {
  // `hops` must be 0 to 255, as the cast keeps the low byte alone: 256 would become 0. A value of
  // 1 keeps datagrams on the local network.
  return SetOption(socket_.get(), IPPROTO_IP, IP_MULTICAST_TTL, static_cast<unsigned char>(hops));
}

bool UdpSocket::SetBroadcast(bool on) const noexcept {
  return SetOption(socket_.get(), SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

bool UdpSocket::SendTo(std::string_view datagram, const Ipv4Endpoint& to) const noexcept {
  sockaddr_in address = ToSockaddr(to);
  for (;;) {
    ssize_t n = ::sendto(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (n >= 0) return static_cast<std::size_t>(n) == datagram.size();
    if (errno != EINTR) return false;
  }
}

std::optional<UdpSocket::Datagram> UdpSocket::ReceiveFrom(std::span<char> buffer) const noexcept {
  for (;;) {
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    // MSG_DONTWAIT makes this one call non-blocking, although Open creates the socket in blocking
    // mode.
    ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&sender), &length);
    // Zero is a valid size here: an empty datagram is still a datagram, not an end of stream.
    if (n >= 0) return Datagram{static_cast<std::size_t>(n), FromSockaddr(sender)};
    if (errno != EINTR) return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// NonBlockingConnect

NonBlockingConnect NonBlockingConnect::Start(const Ipv4Endpoint& to) noexcept {
  NonBlockingConnect connect;
  connect.socket_ = UniqueSocket::Tcp(SocketMode::NonBlocking);
  if (!connect.socket_.valid()) {
    connect.Fail(Status::Failed, errno);
    return connect;
  }
  sockaddr_in address = ToSockaddr(to);
  int rc = ::connect(connect.socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // An interrupted connect goes on in the background, as one under way does.
  if (rc == 0) {
    connect.status_ = Status::Connected;
  } else if (errno == EINPROGRESS || errno == EINTR || errno == EAGAIN) {
    connect.status_ = Status::InProgress;
  } else {
    // errno is read into the argument before Fail runs, so closing the socket there cannot change
    // the error recorded.
    connect.Fail(errno == ECONNREFUSED ? Status::Refused : Status::Failed, errno);
  }
  return connect;
}

// The one way into an unsuccessful end: it closes the socket, records the outcome and returns the
// status for the caller to pass on.
NonBlockingConnect::Status NonBlockingConnect::Fail(Status status, int error) noexcept {
  socket_.reset();
  status_ = status;
  error_ = error;
  return status;
}

NonBlockingConnect::Status NonBlockingConnect::Finish() noexcept {
  // Once settled, the outcome is answered from status_. Reading SO_ERROR clears it in the kernel,
  // so a second query could not find the error again.
  if (status_ != Status::InProgress) return status_;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Fail(Status::Failed, errno);
  if (error == ECONNREFUSED) return Fail(Status::Refused, error);
  if (error == ETIMEDOUT) return Fail(Status::TimedOut, error);
  if (error != 0) return Fail(Status::Failed, error);
  // No error yet: connected only once the socket is writable.
  PollItem item{socket_.get(), kWritable, 0};
  // SO_ERROR is also 0 while the handshake is still under way, so writability has to confirm the
  // connection. The zero time-out keeps this check from waiting.
  if (::poll(&item, 1, 0) == 1 && (item.revents & kWritable)) status_ = Status::Connected;
  return status_;
}

NonBlockingConnect::Status NonBlockingConnect::WaitUntil(Deadline deadline) noexcept {
  while (status_ == Status::InProgress) {
    switch (WaitReady(socket_.get(), kWritable, deadline)) {
      // Ready need not settle it: if Finish leaves the status InProgress, the loop waits again
      // with the same deadline, so repeated wake-ups do not extend the total wait.
      case Readiness::Ready: Finish(); break;
      // Running out of time abandons the attempt for good: Fail closes the socket, and a later
      // call returns TimedOut at once.
      case Readiness::TimedOut: return Fail(Status::TimedOut, ETIMEDOUT);
      case Readiness::Failed: return Fail(Status::Failed, errno);
    }
  }
  return status_;
}

UniqueSocket NonBlockingConnect::TakeSocket() noexcept {
  if (status_ != Status::Connected) return {};
  // Marks the object as spent, so a second call returns an empty socket.
  status_ = Status::Failed;
  return std::move(socket_);
}

// ---------------------------------------------------------------------------
// Local sockets

std::optional<LocalListener> LocalListener::Open(const std::string& path, int backlog) noexcept {
  std::optional<sockaddr_un> address = LocalAddress(path);
  if (!address) return std::nullopt;
  UniqueSocket socket = UniqueSocket::Create(AF_UNIX, SOCK_STREAM);
  if (!socket.valid()) return std::nullopt;
  // bind creates the socket file and fails when the path already exists, even if it is a leftover
  // from an earlier run.
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return std::nullopt;
  ::chmod(path.c_str(), 0600);
  // Connects are refused until this call, so the chmod comes first; in the other order one could
  // arrive under the mode bind gave the file.
  if (::listen(socket.get(), backlog) != 0) return std::nullopt;
  return LocalListener(std::move(socket));
}

UniqueSocket LocalListener::Accept() const noexcept {
  for (;;) {
    int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // Success and final failure share this return: a descriptor of -1 becomes the empty socket
    // that callers test with valid().
    if (fd >= 0 || errno != EINTR) return UniqueSocket(UniqueFd(fd));
  }
}

UniqueSocket ConnectLocal(const std::string& path) noexcept {
  std::optional<sockaddr_un> address = LocalAddress(path);
  if (!address) return {};
  UniqueSocket socket = UniqueSocket::Create(AF_UNIX, SOCK_STREAM);
  if (!socket.valid()) return {};
  // On failure the local `socket` goes out of scope and closes its descriptor, so the caller gets
  // an empty one with nothing to clean up.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return {};
  return socket;
}

std::optional<SocketPair> MakeSocketPair(SocketMode mode) noexcept {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SocketFlags(mode), 0, ends) != 0) return std::nullopt;
  // Both ends get their owner at once, so dropping the pair closes both; `mode` applies to each
  // end.
  return SocketPair{UniqueSocket(UniqueFd(ends[0])), UniqueSocket(UniqueFd(ends[1]))};
}

}  // namespace platform
