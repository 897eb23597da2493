/*
 * Turns kernel netlink messages into a yes-or-no answer about whether the network's usability
 * changed. The constructor subscribes and then seeds the link table, Wait() polls the netlink
 * socket together with the wake event, and DrainMessages() empties the socket and runs link
 * messages through the table. A message that leaves the table's view unchanged sends Wait() back
 * to polling, so the caller wakes for relevant changes only.
 */
#include "platform/address_watcher.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "platform/readiness.h"

namespace platform {
namespace {

// The flags that decide whether a link can carry traffic.
constexpr unsigned kCarryingFlags = IFF_UP | IFF_RUNNING;

struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const noexcept { freeifaddrs(p); }
};

}  // namespace

bool LinkStates::Update(int index, unsigned flags) {
  // With flags 0x1043 only up (0x1) and running (0x40) survive, giving 0x41; a later message that
  // changes other bits gives 0x41 again and is no change.
  const unsigned state = flags & kCarryingFlags;
  auto [it, inserted] = states_.try_emplace(index, state);
  if (inserted) return (state & IFF_UP) != 0;
  if (it->second == state) return false;
  it->second = state;
  return true;
}

bool LinkStates::Remove(int index) {
  auto it = states_.find(index);
  if (it == states_.end()) return false;
  const bool wasUp = (it->second & IFF_UP) != 0;
  states_.erase(it);
  return wasUp;
}

AddressWatcher::AddressWatcher() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd.valid()) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
  // The socket is kept only once bound, so an earlier return leaves valid() false. Subscribing
  // before the listing below means a change made during it is queued, not lost.
  socket_ = std::move(fd);
  // Each link's packet entry carries its index and flags.
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return;
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  for (ifaddrs* it = list.get(); it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
    links_.Update(reinterpret_cast<const sockaddr_ll*>(it->ifa_addr)->sll_ifindex, it->ifa_flags);
  }
}

// Reads every queued message; true when one of them adds or removes an
// IPv4 address or changes whether a link can carry traffic.
bool AddressWatcher::DrainMessages() {
  bool changed = false;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      // ENOBUFS means the kernel dropped messages: something changed.
      if (errno == ENOBUFS) changed = true;
      // Reading goes on after lost messages, because the ones still queued must reach the link
      // table too.
      if (errno == EINTR || errno == ENOBUFS) continue;
      break;
    }
    if (n == 0) break;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(len));
         h = NLMSG_NEXT(h, len)) {
      switch (h->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR: changed = true; break;
        case RTM_NEWLINK:
        case RTM_DELLINK: {
          // A message too short to hold an ifinfomsg is skipped before its payload is read.
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) break;
          const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
          if (h->nlmsg_type == RTM_NEWLINK ? links_.Update(info->ifi_index, info->ifi_flags)
                                           : links_.Remove(info->ifi_index))
            changed = true;
          break;
        }
        default: break;
      }
    }
  }
  return changed;
}

AddressWatcher::WaitResult AddressWatcher::Wait() {
  if (!valid()) return WaitResult::Failed;
  for (;;) {
    PollItem fds[2] = {{socket_.get(), kReadable, 0}, {wake_.fd(), kReadable, 0}};
    if (Poll(fds, kNoTimeout) < 0) return WaitResult::Failed;
    // The wake event is looked at first, so an interrupt wins over address news; unread messages
    // stay queued for the next Wait().
    if (fds[1].revents) {
      wake_.Clear();
      return WaitResult::Interrupted;
    }
    if (fds[0].revents & (kError | kInvalid)) return WaitResult::Failed;
    if (fds[0].revents && DrainMessages()) return WaitResult::Changed;
  }
}

}  // namespace platform
