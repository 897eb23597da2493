/*
 * Thin wrappers over the epoll calls, plus the host name lookup. The key given to Add() or
 * Modify() travels through the kernel in the event's data field and comes back from Wait().
 */
#include "platform/event_io.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace platform {

static_assert(Epoll::kIn == EPOLLIN && Epoll::kOut == EPOLLOUT && Epoll::kErr == EPOLLERR && Epoll::kHup == EPOLLHUP);

Epoll Epoll::Create() noexcept { return Epoll(UniqueFd(::epoll_create1(EPOLL_CLOEXEC))); }

bool Epoll::Add(int fd, std::uint32_t events, std::uint64_t key) const noexcept {
  epoll_event e{};
  e.events = events;
  e.data.u64 = key;
  return ::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &e) == 0;
}

bool Epoll::Modify(int fd, std::uint32_t events, std::uint64_t key) const noexcept {
  epoll_event e{};
  e.events = events;
  e.data.u64 = key;
  return ::epoll_ctl(fd_.get(), EPOLL_CTL_MOD, fd, &e) == 0;
}

bool Epoll::Remove(int fd) const noexcept {
  epoll_event e{};
  return ::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, &e) == 0;
}

int Epoll::Wait(std::span<Event> events, std::chrono::milliseconds timeout) const noexcept {
  constexpr std::size_t kMaxBatch = 256;
  epoll_event raw[kMaxBatch];
  // One call reports at most 256 events; level triggering brings the rest in the next call.
  const int room = static_cast<int>(std::min(events.size(), kMaxBatch));
  if (room == 0) return 0;
  // A negative timeout becomes -1, no limit, and 3000000000 ms is cut to 2147483647 so that it
  // fits an int.
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
  const int n = ::epoll_wait(fd_.get(), raw, room, ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; ++i) events[static_cast<std::size_t>(i)] = {raw[i].events, raw[i].data.u64};
  return n;
}

std::string HostName() {
  // The last byte is never offered to gethostname, so a cut-off name still ends in zero.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace platform
