// Known client devices: the fixed profile table and client recognition.
//
// Players differ in what they accept (MIME names, album-art URLs, the shape
// of the device description). Each known device is one row of a fixed
// table: how to recognise it from a request header or a renderer
// description, and the quirks (clients/quirks.h) the HTTP and UPnP layers
// consult. Handlers test a quirk, never a device name.
//
// Everything here is constant data and pure functions: safe from any thread.
#pragma once

#include <span>
#include <string_view>

#include "clients/quirks.h"

namespace clients {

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

struct ClientProfile {
  ClientType type;
  Quirks quirks;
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

}  // namespace clients
