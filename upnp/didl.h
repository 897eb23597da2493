// DIDL-Lite result building: the Filter bits, the result buffer and the row
// writer that turns one result row of Browse or Search into an item or a
// container.
//
// This is the hot path of browsing: one response holds up to a few thousand
// rows. Each row is appended to one growing buffer; values are copied
// straight from SQLite's column texts, numbers are formatted with to_chars,
// and the few extra lookups (child counts, bookmarks, captions) reuse
// statements prepared once per request.
//
// Everything written is already escaped once ("&lt;", "&gt;"), because the
// DIDL-Lite document travels as text inside the SOAP Result element. The
// library stores tag texts escaped twice, so they are copied as they stand.
//
// Threads: a BrowseContext and its ResultBuffer belong to one request on one
// worker thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "clients/quirks.h"
#include "library/content_query.h"

namespace upnp {

// Filter bits: which properties the client asked for.
inline constexpr std::uint32_t kFilterChildCount = 0x1;
inline constexpr std::uint32_t kFilterCreator = 0x2;
inline constexpr std::uint32_t kFilterDate = 0x4;
inline constexpr std::uint32_t kFilterDescription = 0x8;
inline constexpr std::uint32_t kFilterDlna = 0x10;
inline constexpr std::uint32_t kFilterRefId = 0x20;
inline constexpr std::uint32_t kFilterRes = 0x40;
inline constexpr std::uint32_t kFilterBitrate = 0x80;
inline constexpr std::uint32_t kFilterDuration = 0x100;
inline constexpr std::uint32_t kFilterChannels = 0x200;
inline constexpr std::uint32_t kFilterResolution = 0x400;
inline constexpr std::uint32_t kFilterSampleFrequency = 0x800;
inline constexpr std::uint32_t kFilterSize = 0x1000;
inline constexpr std::uint32_t kFilterActor = 0x2000;
inline constexpr std::uint32_t kFilterAlbum = 0x4000;
inline constexpr std::uint32_t kFilterAlbumArt = 0x8000;
inline constexpr std::uint32_t kFilterAlbumArtProfile = 0x10000;
inline constexpr std::uint32_t kFilterArtist = 0x20000;
inline constexpr std::uint32_t kFilterGenre = 0x40000;
inline constexpr std::uint32_t kFilterTrackNumber = 0x80000;
inline constexpr std::uint32_t kFilterSearchClass = 0x100000;
inline constexpr std::uint32_t kFilterStorageUsed = 0x200000;
inline constexpr std::uint32_t kFilterBitsPerSample = 0x400000;
inline constexpr std::uint32_t kFilterCaptionInfo = 0x1000000;
inline constexpr std::uint32_t kFilterDcmInfo = 0x2000000;
inline constexpr std::uint32_t kFilterSubtitleType = 0x4000000;
inline constexpr std::uint32_t kFilterSubtitleUri = 0x8000000;
inline constexpr std::uint32_t kFilterMediaClass = 0x10000000;

// Every bit from 0x1 to 0x800000: an absent Filter, "*", or any Filter
// shorter than two characters.
inline constexpr std::uint32_t kFilterEverything = 0xffffff;

// The bits of a Filter text for a client with `quirks` (the Samsung quirk
// adds the DLNA namespace, and the album-art profile with album art).
// Tokens are separated by ","; leading white space of a token is skipped; a
// token counts only when it equals one of the known names exactly. The bare
// attribute names other than "size" count only after a token that asked for
// the res element. Unknown tokens are ignored.
std::uint32_t ParseFilter(std::optional<std::string_view> filter, clients::Quirks quirks) noexcept;

// The result row every Browse and Search query gives (library/content_query.h).
using library::Col;
using library::kResultColumnCount;
using library::RowValues;

// The response text being built. It starts with room for 1,024,768 bytes
// and grows by the same step when fewer than 4096 bytes are free before a
// row, but never past 2,097,152 bytes.
class ResultBuffer {
 public:
  static constexpr std::size_t kStep = 1024768;
  static constexpr std::size_t kLimit = 2097152;
  static constexpr std::size_t kRowReserve = 4096;

  ResultBuffer();

  // Makes room for one more row. False when the buffer cannot grow any more.
  bool ReserveRow();
  // True when the text written so far fits the current capacity.
  bool Fits() const noexcept { return text_.size() <= capacity_; }

  std::string& text() noexcept { return text_; }
  const std::string& text() const noexcept { return text_; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::string text_;
  std::size_t capacity_ = kStep;
};

// The state of one Browse or Search request handed to the row writer.
class BrowseContext {
 public:
  BrowseContext(ResultBuffer& result, int requested, std::string interfaceAddress, int port, std::uint32_t filter,
                clients::Quirks quirks, int clientType);

  ResultBuffer& result;
  int returned = 0;     // objects written so far
  int requested;        // 1 for BrowseMetadata, else the requested count (-1 all)
  std::string address;  // interface address text for URLs
  int port;
  std::uint32_t filter;
  clients::Quirks quirks;  // of the client's profile row
  int clientType;

  // Per-row lookups with statements prepared once per request. Failures
  // and missing rows give 0 (false).
  int ChildCount(const char* objectId);
  int BookmarkSeconds(const char* detailId);
  bool HasCaption(const char* detailId);

 private:
  library::RowLookups lookups_;
};

// Appends one row as an item (CLASS beginning "item") or a container (CLASS
// beginning "container"); other classes write nothing but still count.
// Returns 0 to go on, nonzero when the buffer is full: then the row is not
// written and not counted, and the text before it is intact. `values` must
// hold kResultColumnCount entries (fewer: nothing is written, 1 returned).
int WriteDidlRow(BrowseContext& context, RowValues values);

// Appends the res element of an item. Its attributes come in the order
// size, duration, bitrate, sampleFrequency, bitsPerSample, nrAudioChannels,
// resolution, each when the row holds it and the Filter asks for it
// (bitsPerSample only when the bit depth is known, not 0).
void WriteResElement(RowValues values, std::string_view dlnaFeatures, std::string_view extension,
                     BrowseContext& context);

// The fourth protocolInfo field of an item of MIME type `mime`: the DLNA
// profile and flags; without a profile the flags alone (so DLNA.ORG_OP=01
// tells that byte ranges work) for clients with the DlnaStrict quirk and for
// every DSD file, which has no DLNA profile but is long and worth seeking in;
// else "*".
std::string DlnaFeatures(const char* dlnaProfile, clients::Quirks quirks, std::string_view mime = {});

// True for the MIME types of DSD files: "audio/dsf", "audio/dff" (as the
// library stores them) and their "audio/x-" forms.
bool IsDsdMime(std::string_view mime) noexcept;

// The file extension of media URLs for a MIME type ("audio/x-flac" gives
// "flac"); "dat" for anything unknown.
std::string_view MediaUrlExtension(std::string_view mime) noexcept;

// The start of the DIDL-Lite element with the namespace attributes, inside
// the given response element: "<u:NAMEResponse ...><Result>&lt;DIDL-Lite
// ...&gt;\n". The pv namespace is added only when `withSubtitles`.
void OpenDidlResult(std::string& out, std::string_view actionName, std::uint32_t filter, bool withSubtitles);

// Closes the DIDL-Lite element and appends NumberReturned, TotalMatches and
// UpdateID and the end of the response element.
void CloseDidlResult(std::string& out, std::string_view actionName, unsigned returned, unsigned total,
                     unsigned updateId);

// A row visitor that hands each row to WriteDidlRow and stops the rows when
// the writer stops. `context` must outlive it.
library::RowVisitor DidlRowWriter(BrowseContext& context);

}  // namespace upnp
