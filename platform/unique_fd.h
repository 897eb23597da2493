// The one owner of file descriptors (files, pipes, sockets, eventfds,
// netlink), the eventfd that wakes a polling thread, and the plain reads and
// writes on a descriptor that the higher platform types share.
//
// Every descriptor the program opens ends in a UniqueFd (or in a type built
// on it), so no code outside platform/ closes one by hand. Descriptors are
// opened close-on-exec. Reads and writes retry when a signal interrupts
// them; none throws.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace platform {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (errno is kept as it was) and takes `fd`.
  // Async-signal-safe.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// An eventfd used to wake a thread blocked in poll(). Signal() may be called
// from any thread; Clear() from the thread that polls.
class WakeEvent {
 public:
  WakeEvent();
  int fd() const noexcept { return fd_.get(); }
  bool valid() const noexcept { return fd_.valid(); }
  void Signal() noexcept;
  void Clear() noexcept;

 private:
  UniqueFd fd_;
};

// How one read or send on a descriptor ended. `bytes` counts what moved;
// `error` is the errno of a failure.
enum class IoStatus {
  Done,        // bytes > 0 moved
  WouldBlock,  // a non-blocking descriptor had nothing to give or no room
  Closed,      // end of file, or the peer closed its side
  Failed,
};
struct IoResult {
  IoStatus status = IoStatus::Failed;
  std::size_t bytes = 0;
  int error = 0;
};

// One read of up to buffer.size() bytes from `fd`.
IoResult ReadSome(int fd, std::span<char> buffer) noexcept;

// Reads until `buffer` is full, the end is reached or a read fails; returns
// the count read (short only at the end or on a failure).
std::size_t ReadFull(int fd, std::span<char> buffer) noexcept;

// Writes every byte of `bytes` to `fd` (waiting as the descriptor blocks);
// false when a write fails or makes no progress. Async-signal-safe.
bool WriteAll(int fd, std::string_view bytes) noexcept;

// A second descriptor for what `fd` refers to, numbered `lowest` or above
// (the lowest free number there) and, unlike every other descriptor made
// here, left open across exec: what a program hands to one it starts.
// Invalid on failure.
UniqueFd DuplicateInheritable(int fd, int lowest) noexcept;

// The two ends of a new pipe, both close-on-exec; nothing on failure.
struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};
std::optional<Pipe> MakePipe() noexcept;

}  // namespace platform
