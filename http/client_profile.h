// Known client devices and the cache of recognised client addresses.
//
// Players differ in what they accept (MIME names, album-art URLs, the shape
// of the device description). Each known device is one row of a fixed
// table: how to recognise it from a request header or a renderer
// description, and a set of quirk flags the HTTP and UPnP layers consult.
// The quirks are data here so that handlers test a flag rather than a
// device name.
//
// A device that identified itself once (by a header or by its renderer
// description) is remembered by address in the ClientCache, because many
// players send the identifying header only on some requests.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "platform/net_interfaces.h"

namespace http {

// The device type codes. 21 and below are specific devices; 22 is the
// generic DLNA fallback; 0 is an unrecognised client.
enum class ClientType : int {
  Unknown = 0,
  Xbox360 = 1,
  PlayStation3 = 2,
  DenonReceiver = 3,
  DirecTV = 4,
  FreeBox = 5,
  LG = 6,
  Lifetab = 7,
  MarantzDmp = 8,
  MsMediaRoom = 9,
  Eva2000 = 10,
  Panasonic = 11,
  PopcornHour = 12,
  RokuSoundBridge = 13,
  SamsungSeriesA = 14,
  SamsungSeriesB = 15,
  SamsungSeriesC = 16,
  SamsungSeriesCTv = 17,
  SonyBdp = 18,
  SonyBravia = 19,
  SonyInternetTv = 20,
  ToshibaTv = 21,
  GenericDlna15 = 22,
};

// True for the specific devices (types 1 to 21).
constexpr bool IsSpecificDevice(ClientType type) noexcept {
  return static_cast<int>(type) >= 1 && static_cast<int>(type) <= 21;
}

// Where a row's match text is looked for.
enum class ClientMatch : int {
  None = 0,
  UserAgent = 1,             // substring of the User-Agent header
  AvClientInfo = 2,          // substring of the X-AV-Client-Info header
  FriendlyNameHeader = 3,    // substring of the FriendlyName header
  RendererModelName = 4,     // substring of a renderer description's modelName
  RendererFriendlyName = 5,  // the whole friendlyName of a renderer description
};

// Quirk flag bits read by the HTTP layer; the others are read by the
// content-directory code through the row.
inline constexpr std::uint32_t kQuirkAlbumArtInMediaItems = 0x80;    // "?albumArt=true" serves the art
inline constexpr std::uint32_t kQuirkMimeRename = 0x100;             // MIME renaming, interactive non-image transfer
inline constexpr std::uint32_t kQuirkProductCapDescription = 0x200;  // alternative rootDesc.xml

struct ClientProfile {
  ClientType type;
  std::uint32_t flags;
  const char* name;
  ClientMatch match;
  const char* matchText;  // nullptr for row 0
};

// The fixed table, row 0 ("Unknown") first. Row indexes are stable: a
// connection and the cache store them.
std::span<const ClientProfile> ClientProfiles() noexcept;
inline constexpr int kClientProfileCount = 24;

// The row for `index`; row 0 for an index outside the table.
const ClientProfile& ClientProfileRow(int index) noexcept;

// Walks the table from row 0 and returns the first row of kind `kind` whose
// match text occurs in `value` (case-sensitive); for RendererFriendlyName
// the value must equal the text. 0 when no row matches.
int MatchClient(ClientMatch kind, std::string_view value) noexcept;

using platform::HardwareAddress;

// The recently seen clients: 20 entries of {address, hardware address, row,
// last seen}. One cache is shared by every HTTP worker and by the renderer
// discovery; all members are safe to call from any thread.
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

}  // namespace http
