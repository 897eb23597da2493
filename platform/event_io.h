// What an event loop serving many connections needs beyond plain sockets:
// an epoll set (the readiness of thousands of descriptors at once), and the
// host name the loop checks requests against. Non-blocking sendfile is in
// platform/send_file.h, socket pairs in platform/net.h.
//
// As in the other platform types: no exceptions, errno is left as the
// failing call set it, a signal never fails a call, and descriptors are
// opened close-on-exec.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "platform/readiness.h"
#include "platform/unique_fd.h"

namespace platform {

// An epoll set. Each registered descriptor carries a 64-bit key chosen by
// the caller and returned with its events. Level triggered: a descriptor
// is reported for as long as it is ready. Move-only; one thread waits on
// it at a time, and any thread may change the set.
class Epoll {
 public:
  // Event bits (the system's EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP).
  // Errors and hang-ups are reported whether asked for or not.
  static constexpr std::uint32_t kIn = 0x001;
  static constexpr std::uint32_t kOut = 0x004;
  static constexpr std::uint32_t kErr = 0x008;
  static constexpr std::uint32_t kHup = 0x010;

  struct Event {
    std::uint32_t events = 0;
    std::uint64_t key = 0;
  };

  // A new empty set; valid() is false when the system refuses one.
  static Epoll Create() noexcept;
  bool valid() const noexcept { return fd_.valid(); }

  // Registers `fd` for `events` with `key`; false on failure (also when it
  // is registered already).
  bool Add(int fd, std::uint32_t events, std::uint64_t key) const noexcept;
  // Changes the events and key of a registered descriptor.
  bool Modify(int fd, std::uint32_t events, std::uint64_t key) const noexcept;
  // Unregisters `fd`; false when it was not registered. (Closing the last
  // descriptor of an open file unregisters it too.)
  bool Remove(int fd) const noexcept;

  // Waits until a registered descriptor is ready or `timeout` passes
  // (kNoTimeout: no limit) and fills `events` from the start. The count
  // filled, 0 when the time passed or a signal came, -1 on failure.
  int Wait(std::span<Event> events, std::chrono::milliseconds timeout) const noexcept;

 private:
  explicit Epoll(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// This machine's host name as the system reports it; empty when it cannot
// be read.
std::string HostName();

}  // namespace platform
