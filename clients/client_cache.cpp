// The client cache: a fixed array of entries behind one mutex. Twenty
// entries are searched linearly; the cost is nothing next to a request.
#include "clients/client_cache.h"

#include <chrono>
#include <cstddef>

#include "clients/client_profile.h"
#include "platform/arp_table.h"

namespace clients {
namespace {

// Remembers the profile row each address was recognised with, so that its later requests can reuse
// it. The public operations take mutex_ once and leave the work to the Locked helpers, which must
// not lock again because std::mutex is not recursive. Merge is the whole path for one request: it
// looks up, then adds, keeps or replaces under a single lock.
std::int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<HardwareAddress> SystemNeighbourLookup(in_addr_t address) {
  constexpr int kCompleteEntry = 0x2;  // ATF_COM: the hardware address is known
  for (const platform::ArpEntry& e : platform::ReadArpTable()) {
    if (e.address.s_addr == address && (e.flags & kCompleteEntry) != 0) return e.hardware;
  }
  return std::nullopt;
}

ClientCache::ClientCache() : ClientCache(SystemNeighbourLookup, SystemSeconds) {}

// Both callbacks must hold a target and must not call back into this cache, since they run while
// mutex_ is held.
ClientCache::ClientCache(NeighbourLookup lookup, Clock clock) : lookup_(std::move(lookup)), clock_(std::move(clock)) {}

int ClientCache::LookupClientCache(in_addr_t address) {
  std::lock_guard lock(mutex_);
  return LookupLocked(address);
}

int ClientCache::AddClientCache(in_addr_t address, int row) {
  std::lock_guard lock(mutex_);
  return AddLocked(address, row);
}

int ClientCache::LookupLocked(in_addr_t address) {
  // Zero marks a free entry, so searching for it would match an unused slot.
  if (address == 0) return -1;
  for (int i = 0; i < kEntries; ++i) {
    Entry& e = entries_[static_cast<std::size_t>(i)];
    if (e.address != address) continue;
    std::int64_t now = clock_();
    // A time in the future (the clock was set back) counts as fresh.
    if (now - e.lastSeen <= kFreshSeconds) return i;
    // At 3600 seconds an entry is still fresh; at 3601 it needs this check. One stored with the
    // 0xFF filler fails it unless the table reports those same bytes.
    std::optional<HardwareAddress> current = lookup_(address);
    if (current && *current == e.hardware) {
      e.lastSeen = now;
      return i;
    }
    e = Entry{};
    return -1;
  }
  return -1;
}

int ClientCache::AddLocked(in_addr_t address, int row) {
  for (Entry& e : entries_) {
    if (e.address != 0) continue;
    e.address = address;
    std::optional<HardwareAddress> hw = lookup_(address);
    if (hw) {
      e.hardware = *hw;
    } else {
      e.hardware.fill(0xFF);
    }
    e.row = row;
    e.lastSeen = clock_();
    return 0;
  }
  return -1;
}

int ClientCache::RowOf(int index) const {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= kEntries) return 0;
  return entries_[static_cast<std::size_t>(index)].row;
}

void ClientCache::Update(int index, int row) {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= kEntries) return;
  Entry& e = entries_[static_cast<std::size_t>(index)];
  e.row = row;
  e.lastSeen = clock_();
}

int ClientCache::Merge(in_addr_t address, int recognisedRow) {
  std::lock_guard lock(mutex_);
  int index = LookupLocked(address);
  if (recognisedRow == 0) {
    // A fresh entry keeps its old lastSeen here, so requests without a recognised row do not put
    // off the neighbour check.
    return index < 0 ? 0 : entries_[static_cast<std::size_t>(index)].row;
  }
  if (index < 0) {
    // When the cache is full the request still gets its row; it is just not remembered.
    AddLocked(address, recognisedRow);
    return recognisedRow;
  }
  Entry& e = entries_[static_cast<std::size_t>(index)];
  ClientType cached = ClientProfileRow(e.row).type;
  ClientType seen = ClientProfileRow(recognisedRow).type;
  // With row 7 (Series B) cached, a request recognised as row 6 (Series A) still gets 7; with 6
  // cached, 7 replaces it.
  bool keepCached = (IsSpecificDevice(cached) && seen == ClientType::GenericDlna15) ||
                    (cached == ClientType::SamsungSeriesB && seen == ClientType::SamsungSeriesA);
  if (keepCached) return e.row;
  e.row = recognisedRow;
  e.lastSeen = clock_();
  return recognisedRow;
}

void ClientCache::Clear() {
  std::lock_guard lock(mutex_);
  entries_.fill(Entry{});
}

}  // namespace clients
