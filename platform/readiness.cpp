#include "platform/readiness.h"

#include <cerrno>
#include <climits>

namespace platform {
namespace {

// Milliseconds from now to `deadline`, rounded up so a wait never ends just
// before its deadline; 0 once it has passed.
int MillisecondsUntil(Deadline deadline) noexcept {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

int Poll(std::span<PollItem> items, std::chrono::milliseconds timeout) noexcept {
  if (timeout.count() >= 0) return PollUntil(items, Clock::now() + timeout);
  for (;;) {
    int rc = ::poll(items.data(), items.size(), -1);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

int PollUntil(std::span<PollItem> items, Deadline deadline) noexcept {
  for (;;) {
    int rc = ::poll(items.data(), items.size(), MillisecondsUntil(deadline));
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

Readiness WaitReady(int fd, short events, Deadline deadline) noexcept {
  PollItem item{fd, events, 0};
  int rc = PollUntil({&item, 1}, deadline);
  if (rc < 0) return Readiness::Failed;
  if (rc == 0) return Readiness::TimedOut;
  return (item.revents & kInvalid) ? Readiness::Failed : Readiness::Ready;
}

}  // namespace platform
