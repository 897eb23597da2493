// Notice of IPv4 address changes, from a netlink socket subscribed to the
// kernel's address group. One thread waits; any thread may interrupt it.
#pragma once

#include "platform/unique_fd.h"

namespace platform {

class AddressWatcher {
 public:
  enum class WaitResult { Changed, Interrupted, Failed };

  AddressWatcher();
  bool valid() const noexcept { return socket_.valid() && wake_.valid(); }

  // Blocks until an IPv4 address is added or removed, or Interrupt() is
  // called. Messages that arrive together are reported as one change.
  WaitResult Wait();

  // Makes a pending or the next Wait() return Interrupted. Thread-safe.
  void Interrupt() noexcept { wake_.Signal(); }

 private:
  bool DrainAddressMessages();
  UniqueFd socket_;
  WakeEvent wake_;
};

}  // namespace platform
