// Waiting for descriptors to become ready: the poll() items the service
// loops build, and waits that keep their time limit when a signal arrives.
//
// A PollItem is the system's own pollfd, so a list of them can be handed
// between modules (the core's service loop collects the event sockets of
// the notification service this way) and to the kernel without copying.
// A signal never ends a wait early: an interrupted wait resumes with the
// time that is left.
#pragma once

#include <poll.h>

#include <chrono>
#include <span>

namespace platform {

using PollItem = pollfd;  // {fd, events, revents}; a negative fd is skipped

inline constexpr short kReadable = POLLIN;
inline constexpr short kWritable = POLLOUT;
inline constexpr short kUrgent = POLLPRI;  // also: a changed /proc/self/mountinfo
inline constexpr short kError = POLLERR;
inline constexpr short kHangUp = POLLHUP;
inline constexpr short kInvalid = POLLNVAL;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A timeout that never passes.
inline constexpr std::chrono::milliseconds kNoTimeout{-1};

// Waits until an item is ready or `timeout` passes (kNoTimeout: no limit).
// Returns the number of items with revents set, 0 when the time passed, or
// -1 when the wait failed (errno says why).
int Poll(std::span<PollItem> items, std::chrono::milliseconds timeout) noexcept;

// As Poll, with the limit given as a point in time (one in the past polls
// once without waiting).
int PollUntil(std::span<PollItem> items, Deadline deadline) noexcept;

enum class Readiness { Ready, TimedOut, Failed };

// Waits until `fd` reports one of `events`, or an error or hang-up (the next
// call on it then tells which), or `deadline` passes.
Readiness WaitReady(int fd, short events, Deadline deadline) noexcept;

}  // namespace platform
