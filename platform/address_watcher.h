// Notice of changes that can make an interface usable or unusable: IPv4
// addresses added or removed, and links going up or down (a cable plugged
// in, a veth or bridge brought up after its address was set), from a
// netlink socket subscribed to the kernel's address and link groups. One
// thread waits; any thread may interrupt it.
#pragma once

#include <unordered_map>

#include "platform/unique_fd.h"

namespace platform {

// The last known state of each link (by interface index) as far as
// carrying traffic goes: administratively up, and running (carrier).
// Link messages that change anything else (addresses of the link layer,
// MTU, statistics) are not a change here.
class LinkStates {
 public:
  // Records a link's interface flags (IFF_*). True when its up or running
  // state differs from the one known; a link not known before is a change
  // when it is up.
  bool Update(int index, unsigned flags);
  // The link is gone. True when it was known up.
  bool Remove(int index);

 private:
  std::unordered_map<int, unsigned> states_;
};

class AddressWatcher {
 public:
  enum class WaitResult { Changed, Interrupted, Failed };

  // Subscribes, then records the state every link has now, so that only
  // later changes count.
  AddressWatcher();
  bool valid() const noexcept { return socket_.valid() && wake_.valid(); }

  // Blocks until an IPv4 address is added or removed, a link goes up or
  // down or gains or loses its carrier, or Interrupt() is called. Messages
  // that arrive together are reported as one change.
  WaitResult Wait();

  // Makes a pending or the next Wait() return Interrupted. Thread-safe.
  void Interrupt() noexcept { wake_.Signal(); }

 private:
  bool DrainMessages();
  UniqueFd socket_;
  WakeEvent wake_;
  LinkStates links_;
};

}  // namespace platform
