/*
 * Works out which kind of client is talking to the server and remembers it by IP address. A header
 * or description text is matched against a fixed table, and the resulting row number, with 0 for
 * unknown, is what the cache stores. Merge joins the two: it weighs a freshly recognised row
 * against the cached one. An entry that has grown old is trusted again only if the neighbour table
 * still shows the same hardware address. The public cache methods take the mutex, and the helpers
 * ending in Locked rely on their caller holding it.
 */
#include "http/client_profile.h"

#include <chrono>

#include "platform/arp_table.h"

namespace http {
namespace {

using enum ClientMatch;
using T = ClientType;

// Order matters: matching walks from the top and the first hit wins, so a
// more specific text comes before a shorter one it contains ("SEC_HHP_TV"
// before "SEC_HHP_"), and the generic DLNA row comes last.
constexpr std::array<ClientProfile, kClientProfileCount> kProfiles{{
    {T::Unknown, 0x0, "Unknown", None, nullptr},
    {T::Xbox360, 0x84, "Xbox 360", UserAgent, "Xbox/"},
    {T::PlayStation3, 0x3, "PLAYSTATION 3", UserAgent, "PLAYSTATION"},
    {T::PlayStation3, 0x3, "PLAYSTATION 3", AvClientInfo, "PLAYSTATION 3"},
    {T::SamsungSeriesCTv, 0x341, "Samsung Series C TV", UserAgent, "SEC_HHP_TV"},
    {T::SamsungSeriesC, 0x141, "Samsung Series C", UserAgent, "SEC_HHP_"},
    {T::SamsungSeriesA, 0x141, "Samsung Series A", UserAgent, "SamsungWiselinkPro"},
    {T::SamsungSeriesB, 0x141, "Samsung Series B", RendererModelName, "Samsung DTV DMR"},
    {T::Panasonic, 0x801, "Panasonic", UserAgent, "Panasonic"},
    {T::DenonReceiver, 0x1, "Denon Receiver", UserAgent, "bridgeCo-DMP/3"},
    {T::FreeBox, 0x20, "FreeBox", UserAgent, "fbxupnpav/"},
    {T::PopcornHour, 0x8, "Popcorn Hour", UserAgent, "SMP8634"},
    {T::SonyBdp, 0x1, "Sony BDP", AvClientInfo, "mv=\"2.0\""},
    {T::LG, 0x1, "LG", UserAgent, "LGE_DLNA_SDK"},
    {T::SonyBravia, 0x1, "Sony Bravia", AvClientInfo, "BRAVIA"},
    {T::SonyInternetTv, 0x1, "Sony Internet TV", AvClientInfo, "INTERNET TV"},
    {T::Eva2000, 0xa0, "EVA2000", UserAgent, "Verismo,"},
    {T::DirecTV, 0x20, "DirecTV", UserAgent, "DIRECTV "},
    {T::ToshibaTv, 0x1, "Toshiba TV", UserAgent, "UPnP/1.0 DLNADOC/1.50 Intel_SDK_for_UPnP_devices/1.2"},
    {T::RokuSoundBridge, 0xc90, "Roku SoundBridge", RendererModelName, "Roku SoundBridge"},
    {T::MarantzDmp, 0x11, "marantz DMP", RendererFriendlyName, "marantz DMP"},
    {T::MsMediaRoom, 0x80, "MS MediaRoom", UserAgent, "Microsoft-IPTV-Client"},
    {T::Lifetab, 0x80, "LIFETAB", FriendlyNameHeader, "LIFETAB"},
    {T::GenericDlna15, 0x5, "Generic DLNA 1.5", UserAgent, "DLNADOC/1.50"},
}};

std::int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::span<const ClientProfile> ClientProfiles() noexcept { return kProfiles; }

// An index out of range gives the Unknown row, so callers can use the reference without a check.
const ClientProfile& ClientProfileRow(int index) noexcept {
  if (index < 0 || index >= kClientProfileCount) return kProfiles[0];
  return kProfiles[static_cast<std::size_t>(index)];
}

// Returns the first matching row, or 0 when nothing matches. Row 0 has no match text and cannot be
// hit itself, so 0 is unambiguous. A User-Agent containing "SEC_HHP_TV" stops at row 4 and does
// not reach the shorter "SEC_HHP_" in row 5.
int MatchClient(ClientMatch kind, std::string_view value) noexcept {
  for (int row = 0; row < kClientProfileCount; ++row) {
    const ClientProfile& p = kProfiles[static_cast<std::size_t>(row)];
    if (p.match != kind || p.matchText == nullptr) continue;
    // A friendly name must equal the table text in full; for the other kinds it is enough that the
    // value contains it, case included.
    bool hit = kind == RendererFriendlyName ? value == p.matchText : value.find(p.matchText) != std::string_view::npos;
    if (hit) return row;
  }
  return 0;
}

std::optional<HardwareAddress> SystemNeighbourLookup(in_addr_t address) {
  constexpr int kCompleteEntry = 0x2;  // ATF_COM: the hardware address is known
  for (const platform::ArpEntry& e : platform::ReadArpTable()) {
    // An entry still being resolved has no usable hardware address, so it is treated as not found.
    if (e.address.s_addr == address && (e.flags & kCompleteEntry) != 0) return e.hardware;
  }
  return std::nullopt;
}

// Uses the system's ARP table and clock; the other constructor accepts substitutes for both.
ClientCache::ClientCache() : ClientCache(SystemNeighbourLookup, SystemSeconds) {}

ClientCache::ClientCache(NeighbourLookup lookup, Clock clock) : lookup_(std::move(lookup)), clock_(std::move(clock)) {}

// Returns a slot index or -1, not a profile row; RowOf turns the index into a row.
int ClientCache::LookupClientCache(in_addr_t address) {
  std::lock_guard lock(mutex_);
  return LookupLocked(address);
}

int ClientCache::AddClientCache(in_addr_t address, int row) {
  std::lock_guard lock(mutex_);
  return AddLocked(address, row);
}

int ClientCache::LookupLocked(in_addr_t address) {
  // Address 0 marks a free slot, so looking it up would match an empty entry.
  if (address == 0) return -1;
  for (int i = 0; i < kEntries; ++i) {
    Entry& e = entries_[static_cast<std::size_t>(i)];
    if (e.address != address) continue;
    std::int64_t now = clock_();
    // A time in the future (the clock was set back) counts as fresh.
    if (now - e.lastSeen <= kFreshSeconds) return i;
    // Reached only for a stale entry, so the neighbour table is not read for each request.
    std::optional<HardwareAddress> current = lookup_(address);
    if (current && *current == e.hardware) {
      e.lastSeen = now;
      return i;
    }
    // The address may now belong to another device, or it can no longer be confirmed. The slot is
    // freed so that the client is recognised afresh.
    e = Entry{};
    return -1;
  }
  return -1;
}

// Takes the first free slot and does not look for an existing entry with this address; Merge does
// that beforehand. Returns 0 on success and -1 when the table is full.
int ClientCache::AddLocked(in_addr_t address, int row) {
  for (Entry& e : entries_) {
    if (e.address != 0) continue;
    e.address = address;
    std::optional<HardwareAddress> hw = lookup_(address);
    if (hw) {
      e.hardware = *hw;
    } else {
      // No neighbour has the broadcast address as its own, so an entry filled this way fails the
      // comparison once it is stale and is dropped.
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

// Lookup, decision and update happen under one lock, so the slot cannot be freed or reused in
// between. Returns the row to use for this request.
int ClientCache::Merge(in_addr_t address, int recognisedRow) {
  std::lock_guard lock(mutex_);
  int index = LookupLocked(address);
  // This request identified nothing, so what earlier requests from the address showed still
  // applies.
  if (recognisedRow == 0) {
    return index < 0 ? 0 : entries_[static_cast<std::size_t>(index)].row;
  }
  if (index < 0) {
    // The result can be ignored: with a full table the client is not remembered, but this request
    // still gets its recognised row.
    AddLocked(address, recognisedRow);
    return recognisedRow;
  }
  Entry& e = entries_[static_cast<std::size_t>(index)];
  ClientType cached = ClientProfileRow(e.row).type;
  ClientType seen = ClientProfileRow(recognisedRow).type;
  // A weaker hit must not replace a better one. The generic DLNA text says less than a specific
  // device, and Series B is matched only by its renderer model name, so a later User-Agent hit on
  // Series A would lose it.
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

}  // namespace http
