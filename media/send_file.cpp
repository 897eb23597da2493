// The body transfer: sendfile in pieces of kSendfilePiece bytes, or pread
// and send where sendfile cannot serve the file (a file system without it),
// with a poll for writability whenever the socket is full.
#include "media/send_file.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/server.h"

namespace media {
namespace {

using http::HttpConnection;

// Bytes handed to one sendfile call: large enough that the system call
// cost vanishes, small enough that a stop request waits for at most one
// piece.
constexpr std::int64_t kSendfilePiece = 512 * 1024;
// The read+send way reads this much at a time.
constexpr std::size_t kReadPiece = 64 * 1024;
// A client that takes nothing for this long has stopped reading; the stream
// ends rather than holding the worker.
constexpr std::chrono::seconds kStallLimit{20};
// How often a wait for the socket looks at the quit flags.
constexpr int kWaitSliceMs = 250;

bool QuitRequested(const HttpConnection& c) noexcept {
  return core::NetworkQuitRequested() || c.core.finished.load() || c.socket < 0;
}

enum class WaitResult { Ready, Stalled, Stopped };

// Waits until the socket takes more bytes, giving up when nothing has moved
// for the stall limit or a stop is requested.
WaitResult WaitWritable(const HttpConnection& c, std::chrono::steady_clock::time_point lastProgress) {
  for (;;) {
    if (QuitRequested(c)) return WaitResult::Stopped;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastProgress + kStallLimit -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return WaitResult::Stalled;
    pollfd p{c.socket, POLLOUT, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kWaitSliceMs)));
    if (ready < 0 && errno != EINTR) return WaitResult::Stalled;
    if (ready > 0) return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? WaitResult::Stalled : WaitResult::Ready;
  }
}

bool IsPeerGone(int error) noexcept {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ECONNABORTED || error == ESHUTDOWN;
}

}  // namespace

SendOutcome SendFileRange(int fd, HttpConnection& c, std::int64_t start, std::int64_t end, FileSendMethod method) {
  if (start < 0 || end < start) return SendOutcome::Complete;
  off_t offset = static_cast<off_t>(start);
  bool useSendfile = method == FileSendMethod::Sendfile;
  std::vector<char> buffer;
  auto lastProgress = std::chrono::steady_clock::now();

  while (offset <= end) {
    if (QuitRequested(c)) return SendOutcome::Stopped;
    std::int64_t wanted = end - offset + 1;

    if (useSendfile) {
      ssize_t n = sendfile(c.socket, fd, &offset, static_cast<std::size_t>(std::min(wanted, kSendfilePiece)));
      if (n > 0) {
        lastProgress = std::chrono::steady_clock::now();
        continue;
      }
      if (n == 0) return SendOutcome::FileError;  // the file ended before `end`
      int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN) {
        WaitResult wait = WaitWritable(c, lastProgress);
        if (wait == WaitResult::Ready) continue;
        return wait == WaitResult::Stopped ? SendOutcome::Stopped : SendOutcome::ClientGone;
      }
      if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        useSendfile = false;  // this file (or socket) cannot be served so
        continue;
      }
      if (IsPeerGone(error)) return SendOutcome::ClientGone;
      core::Log(core::Facility::Http, core::LogLevel::Warn, "sendfile to %s failed: %s", c.core.peerText,
                std::strerror(error));
      return error == EIO ? SendOutcome::FileError : SendOutcome::ClientGone;
    }

    if (buffer.empty()) buffer.resize(kReadPiece);
    ssize_t got =
        pread(fd, buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(wanted, kReadPiece)), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return SendOutcome::FileError;
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(got)) {
      if (QuitRequested(c)) return SendOutcome::Stopped;
      ssize_t n = send(c.socket, buffer.data() + sent, static_cast<std::size_t>(got) - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        lastProgress = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        WaitResult wait = WaitWritable(c, lastProgress);
        if (wait == WaitResult::Ready) continue;
        return wait == WaitResult::Stopped ? SendOutcome::Stopped : SendOutcome::ClientGone;
      }
      return SendOutcome::ClientGone;
    }
    offset += got;
  }
  return SendOutcome::Complete;
}

}  // namespace media
