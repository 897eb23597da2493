// The quirk flags of a client profile row: the one set of names every module
// reads when it adapts an answer to the player it talks to (the HTTP media
// handlers, the device description, Browse and Search, the DIDL-Lite writer).
//
// A quirk is data: a row of the profile table carries a bit set, and each
// place that behaves differently tests one named bit. The bit values are the
// ones the device table has always used, so a row reads as the table it came
// from. Bits a row carries that have no name below (0x2, 0x4, 0x8, 0x10,
// 0x20, 0x40, 0x800) change nothing in this server; they stay in the rows
// so the table remains the complete record of the devices.
#pragma once

#include <cstdint>

namespace clients {

enum class Quirk : std::uint32_t {
  // A strict DLNA player.
  //  - DIDL-Lite: an item without a DLNA profile still gets the DLNA
  //    operation and flag fields in its protocolInfo (others get "*").
  //  - Browse and Search: SortCriteria that do not translate are answered
  //    with fault 709 instead of being ignored.
  DlnaStrict = 0x1,
  // The conventions of Windows Media Connect players (Xbox 360, MediaRoom
  // and players that copy them).
  //  - HTTP: a "/MediaItems/" request carrying "?albumArt=true" is answered
  //    with the item's album art instead of the item.
  //  - Browse and Search: an object ID without "$" other than "0" names a
  //    top container by its last component ("7" is "1$7").
  //  - DIDL-Lite: res@bitrate is given in bytes per second (the stored bit
  //    rate divided by 8).
  MediaConnect = 0x80,
  // The conventions of Samsung televisions.
  //  - HTTP: the MIME subtype "x-matroska" is sent as "x-mkv", and an
  //    Interactive transfer of audio or video is accepted (others get 406).
  //  - DIDL-Lite: the DIDL-Lite element always declares xmlns:dlna, and an
  //    upnp:albumArtURI the Filter asks for always carries dlna:profileID.
  Samsung = 0x100,
  // HTTP: "/rootDesc.xml" is answered with the device description that
  // announces the Samsung product capabilities (sec:ProductCap).
  ProductCapDescription = 0x200,
  // Browse: the root redirect of older servers, which sent a request for
  // "0" to an ID the tree does not have. Not applied: such a client gets the
  // normal root, as every other client does.
  RootRedirect = 0x400,
};

// A set of quirks. Cheap to copy; compare and combine like an integer.
class Quirks {
 public:
  constexpr Quirks() noexcept = default;
  // A set of raw bits as the profile table writes them.
  constexpr explicit Quirks(std::uint32_t bits) noexcept : bits_(bits) {}
  // The set holding just `quirk`.
  constexpr Quirks(Quirk quirk) noexcept : bits_(static_cast<std::uint32_t>(quirk)) {}

  constexpr bool Has(Quirk quirk) const noexcept { return (bits_ & static_cast<std::uint32_t>(quirk)) != 0; }
  constexpr std::uint32_t bits() const noexcept { return bits_; }

  friend constexpr Quirks operator|(Quirks a, Quirks b) noexcept { return Quirks(a.bits_ | b.bits_); }
  friend constexpr bool operator==(Quirks a, Quirks b) noexcept = default;

 private:
  std::uint32_t bits_ = 0;
};

constexpr Quirks operator|(Quirk a, Quirk b) noexcept { return Quirks(a) | Quirks(b); }

}  // namespace clients
