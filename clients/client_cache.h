// The cache of recognised client addresses.
//
// Many players send their identifying header only on some requests, and
// some are recognised only from their renderer description. A device that
// identified itself once is therefore remembered by address, so that its
// later requests are served with its profile row. The HTTP workers and the
// renderer discovery share one cache.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/net.h"
#include "platform/net_interfaces.h"

namespace clients {

using platform::HardwareAddress;

// The recently seen clients: 20 entries of {address, hardware address, row,
// last seen}. All members are safe to call from any thread.
class ClientCache {
 public:
  static constexpr int kEntries = 20;
  // An entry not seen for longer than this is checked against the system's
  // neighbour table before it is trusted again.
  static constexpr std::int64_t kFreshSeconds = 3600;

  // The hardware address the system currently has for an IPv4 address
  // (network order), or nothing. The default reads /proc/net/arp.
  using NeighbourLookup = std::function<std::optional<HardwareAddress>(in_addr_t)>;
  // Seconds since 1970. The default is the system clock.
  using Clock = std::function<std::int64_t()>;

  ClientCache();
  ClientCache(NeighbourLookup lookup, Clock clock);

  // The entry index for `address`, or -1. A stale entry (last seen more
  // than an hour ago) is kept only when the neighbour table still maps the
  // address to the stored hardware address; then its time is refreshed,
  // otherwise the entry is freed and -1 returned.
  int LookupClientCache(in_addr_t address);
  // Stores `address` with `row` in the first free entry, with its current
  // hardware address (all 0xFF when the system has none). 0, or -1 when all
  // entries are in use.
  int AddClientCache(in_addr_t address, int row);

  // The row stored in entry `index`; 0 for a free or invalid index.
  int RowOf(int index) const;
  // Stores `row` and the current time in entry `index`.
  void Update(int index, int row);

  // The row a request from `address` is served with, given the row its own
  // headers recognised (0 for none), updating the cache:
  //  - none recognised: the cached row, if any (else 0);
  //  - recognised and cached: the cached row when it is more specific (a
  //    specific device against the generic fallback, or Samsung Series B
  //    against Series A), otherwise the entry takes the new row;
  //  - recognised, not cached: a new entry.
  int Merge(in_addr_t address, int recognisedRow);

  // Removes every entry (used when the network service restarts in tests).
  void Clear();

 private:
  struct Entry {
    in_addr_t address = 0;  // 0: free
    HardwareAddress hardware{};
    int row = 0;
    std::int64_t lastSeen = 0;
  };
  int LookupLocked(in_addr_t address);
  int AddLocked(in_addr_t address, int row);

  NeighbourLookup lookup_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::array<Entry, kEntries> entries_{};
};

// The hardware address for `address` from the kernel's neighbour table.
std::optional<HardwareAddress> SystemNeighbourLookup(in_addr_t address);

}  // namespace clients
