/*
 * Makes one transfer through the kernel and sorts its outcome, by byte count or errno, into the
 * statuses a caller acts on.
 */
#include "platform/send_file.h"

#include <sys/sendfile.h>

#include <cerrno>
#include <limits>

namespace platform {

bool IsPeerGoneError(int error) noexcept {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ECONNABORTED || error == ESHUTDOWN;
}

SendFileResult SendFile(SocketDescriptor socket, const File& file, std::uint64_t offset, std::size_t count) noexcept {
  if (count == 0) return {SendFileStatus::Done, 0, 0};
  // A larger offset would turn negative in the cast to off_t.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return {SendFileStatus::FileEnded, 0, 0};
  for (;;) {
    // sendfile advances this copy, not the file's own position; setting it anew on each pass makes
    // a retry start at the same offset.
    off_t at = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(socket.get(), file.get(), &at, count);
    if (n > 0) return {SendFileStatus::Done, static_cast<std::size_t>(n), 0};
    if (n == 0) return {SendFileStatus::FileEnded, 0, 0};
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return {SendFileStatus::WouldBlock, 0, error};
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return {SendFileStatus::Unsupported, 0, error};
    if (IsPeerGoneError(error)) return {SendFileStatus::PeerGone, 0, error};
    return {SendFileStatus::Failed, 0, error};
  }
}

}  // namespace platform
