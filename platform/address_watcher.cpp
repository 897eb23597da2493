#include "platform/address_watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/readiness.h"

namespace platform {

AddressWatcher::AddressWatcher() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd.valid()) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
  socket_ = std::move(fd);
}

// Reads every queued message; true when one of them adds or removes an
// IPv4 address.
bool AddressWatcher::DrainAddressMessages() {
  bool changed = false;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      // ENOBUFS means the kernel dropped messages: something changed.
      if (errno == ENOBUFS) changed = true;
      if (errno == EINTR || errno == ENOBUFS) continue;
      break;
    }
    if (n == 0) break;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(len));
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
    }
  }
  return changed;
}

AddressWatcher::WaitResult AddressWatcher::Wait() {
  if (!valid()) return WaitResult::Failed;
  for (;;) {
    PollItem fds[2] = {{socket_.get(), kReadable, 0}, {wake_.fd(), kReadable, 0}};
    if (Poll(fds, kNoTimeout) < 0) return WaitResult::Failed;
    if (fds[1].revents) {
      wake_.Clear();
      return WaitResult::Interrupted;
    }
    if (fds[0].revents & (kError | kInvalid)) return WaitResult::Failed;
    if (fds[0].revents && DrainAddressMessages()) return WaitResult::Changed;
  }
}

}  // namespace platform
