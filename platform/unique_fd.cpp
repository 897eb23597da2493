/*
 * Implements the descriptor owner, the eventfd wake-up and the shared read and write loops.
 * ReadFull builds on ReadSome, so both treat signals alike.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    // Callers report the errno of the call that failed before the close.
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  // Stored even when nothing was closed; with the default of -1 the object is left empty.
  fd_ = fd;
}

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void WakeEvent::Signal() noexcept {
  std::uint64_t one = 1;
  // The write fails with EAGAIN only when the counter is full, and then the descriptor is readable
  // already, so the result can be ignored.
  [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::Clear() noexcept {
  std::uint64_t value;
  // One read takes the whole count, so several signals are cleared together.
  [[maybe_unused]] auto n = ::read(fd_.get(), &value, sizeof value);
}

IoResult ReadSome(int fd, std::span<char> buffer) noexcept {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) return {IoStatus::Done, static_cast<std::size_t>(n), 0};
    if (n == 0) return {IoStatus::Closed, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, errno};
    return {IoStatus::Failed, 0, errno};
  }
}

std::size_t ReadFull(int fd, std::span<char> buffer) noexcept {
  std::size_t done = 0;
  while (done < buffer.size()) {
    IoResult r = ReadSome(fd, buffer.subspan(done));
    // A non-blocking descriptor with no data ends the loop too.
    if (r.status != IoStatus::Done) break;
    done += r.bytes;
  }
  return done;
}

bool WriteAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure, since retrying might loop forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

UniqueFd DuplicateInheritable(int fd, int lowest) noexcept { return UniqueFd(::fcntl(fd, F_DUPFD, lowest)); }

std::optional<Pipe> MakePipe() noexcept {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace platform
