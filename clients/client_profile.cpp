// The profile table as data, and recognition by walking it.
#include "clients/client_profile.h"

#include <array>
#include <cstddef>

namespace clients {
namespace {

using enum ClientMatch;
using T = ClientType;
using Q = Quirks;

// Order matters: matching walks from the top and the first hit wins, so a
// more specific text comes before a shorter one it contains ("SEC_HHP_TV"
// before "SEC_HHP_"), and the generic DLNA row comes last.
constexpr std::array<ClientProfile, kClientProfileCount> kProfiles{{
    {T::Unknown, Q{0x0}, "Unknown", None, nullptr},
    {T::Xbox360, Q{0x84}, "Xbox 360", UserAgent, "Xbox/"},
    {T::PlayStation3, Q{0x3}, "PLAYSTATION 3", UserAgent, "PLAYSTATION"},
    {T::PlayStation3, Q{0x3}, "PLAYSTATION 3", AvClientInfo, "PLAYSTATION 3"},
    {T::SamsungSeriesCTv, Q{0x341}, "Samsung Series C TV", UserAgent, "SEC_HHP_TV"},
    {T::SamsungSeriesC, Q{0x141}, "Samsung Series C", UserAgent, "SEC_HHP_"},
    {T::SamsungSeriesA, Q{0x141}, "Samsung Series A", UserAgent, "SamsungWiselinkPro"},
    {T::SamsungSeriesB, Q{0x141}, "Samsung Series B", RendererModelName, "Samsung DTV DMR"},
    {T::Panasonic, Q{0x801}, "Panasonic", UserAgent, "Panasonic"},
    {T::DenonReceiver, Q{0x1}, "Denon Receiver", UserAgent, "bridgeCo-DMP/3"},
    {T::FreeBox, Q{0x20}, "FreeBox", UserAgent, "fbxupnpav/"},
    {T::PopcornHour, Q{0x8}, "Popcorn Hour", UserAgent, "SMP8634"},
    {T::SonyBdp, Q{0x1}, "Sony BDP", AvClientInfo, "mv=\"2.0\""},
    {T::LG, Q{0x1}, "LG", UserAgent, "LGE_DLNA_SDK"},
    {T::SonyBravia, Q{0x1}, "Sony Bravia", AvClientInfo, "BRAVIA"},
    {T::SonyInternetTv, Q{0x1}, "Sony Internet TV", AvClientInfo, "INTERNET TV"},
    {T::Eva2000, Q{0xa0}, "EVA2000", UserAgent, "Verismo,"},
    {T::DirecTV, Q{0x20}, "DirecTV", UserAgent, "DIRECTV "},
    {T::ToshibaTv, Q{0x1}, "Toshiba TV", UserAgent, "UPnP/1.0 DLNADOC/1.50 Intel_SDK_for_UPnP_devices/1.2"},
    {T::RokuSoundBridge, Q{0xc90}, "Roku SoundBridge", RendererModelName, "Roku SoundBridge"},
    {T::MarantzDmp, Q{0x11}, "marantz DMP", RendererFriendlyName, "marantz DMP"},
    {T::MsMediaRoom, Q{0x80}, "MS MediaRoom", UserAgent, "Microsoft-IPTV-Client"},
    {T::Lifetab, Q{0x80}, "LIFETAB", FriendlyNameHeader, "LIFETAB"},
    {T::GenericDlna15, Q{0x5}, "Generic DLNA 1.5", UserAgent, "DLNADOC/1.50"},
}};

}  // namespace

// Turns an identifying text into a row index by linear search, and a row index back into its
// profile. Index 0 means "no match" and is also a readable row, so a result of MatchClient can go
// straight to ClientProfileRow without a check. The table has static storage, so the span and
// references handed out stay valid while the program runs.
std::span<const ClientProfile> ClientProfiles() noexcept { return kProfiles; }

const ClientProfile& ClientProfileRow(int index) noexcept {
  // The index is a table position, not a ClientType code: row 9 is the Denon receiver, whose type
  // code is 3. The range test comes before the cast because -1 would turn into a huge unsigned
  // index.
  if (index < 0 || index >= kClientProfileCount) return kProfiles[0];
  return kProfiles[static_cast<std::size_t>(index)];
}

int MatchClient(ClientMatch kind, std::string_view value) noexcept {
  for (int row = 0; row < kClientProfileCount; ++row) {
    const ClientProfile& p = kProfiles[static_cast<std::size_t>(row)];
    // Kind None equals the kind of row 0, so the null test is what keeps its missing text out of
    // the search below.
    if (p.match != kind || p.matchText == nullptr) continue;
    // The equality compares characters, not pointers. No match text is empty, so an empty value
    // hits nothing and ends at row 0.
    bool hit = kind == RendererFriendlyName ? value == p.matchText : value.find(p.matchText) != std::string_view::npos;
    // A User-Agent holding the full Toshiba text also contains "DLNADOC/1.50", yet it returns row
    // 18 because row 23 is never reached.
    if (hit) return row;
  }
  return 0;
}

}  // namespace clients
