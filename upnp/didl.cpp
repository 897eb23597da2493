// The DIDL-Lite row writer. See didl.h for the contracts.
//
// Rows are written with plain appends into the request's one result buffer;
// the only per-row work beyond copying is formatting a few integers, and the
// only per-row queries are the child count of containers (when asked for),
// the bookmark (sec:dcmInfo) and the caption check (subtitle attributes).
#include "upnp/didl.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/text.h"

namespace upnp {
namespace {

// Ties one name from a client's filter list to the bits it switches on. ParseFilter compares whole
// tokens, case included, and stops at the first equal name. The writers test only the resulting
// bits, so a new name needs a row here and a test where its text is written.
struct FilterToken {
  std::string_view name;
  std::uint32_t bits;
  bool needsRes;  // a bare attribute name: counts only after a res token
};

// Rows such as "res@duration" carry kFilterRes too, because WriteItem writes the res element only
// under that bit. The two pv:subtitle rows carry just their own bit, so asking for them alone
// produces no res element.
constexpr FilterToken kFilterTokens[] = {
    {"@childCount", kFilterChildCount, false},
    {"dc:creator", kFilterCreator, false},
    {"dc:date", kFilterDate, false},
    {"dc:description", kFilterDescription, false},
    {"dlna", kFilterDlna, false},
    {"@refID", kFilterRefId, false},
    {"res", kFilterRes, false},
    {"res@bitrate", kFilterBitrate | kFilterRes, false},
    {"@bitrate", kFilterBitrate | kFilterRes, false},
    {"bitrate", kFilterBitrate | kFilterRes, true},
    {"res@duration", kFilterDuration | kFilterRes, false},
    {"@duration", kFilterDuration | kFilterRes, false},
    {"duration", kFilterDuration | kFilterRes, true},
    {"res@nrAudioChannels", kFilterChannels | kFilterRes, false},
    {"@nrAudioChannels", kFilterChannels | kFilterRes, false},
    {"nrAudioChannels", kFilterChannels | kFilterRes, true},
    {"res@resolution", kFilterResolution | kFilterRes, false},
    {"@resolution", kFilterResolution | kFilterRes, false},
    {"resolution", kFilterResolution | kFilterRes, true},
    {"res@sampleFrequency", kFilterSampleFrequency | kFilterRes, false},
    {"@sampleFrequency", kFilterSampleFrequency | kFilterRes, false},
    {"sampleFrequency", kFilterSampleFrequency | kFilterRes, true},
    {"res@bitsPerSample", kFilterBitsPerSample | kFilterRes, false},
    {"@bitsPerSample", kFilterBitsPerSample | kFilterRes, false},
    {"bitsPerSample", kFilterBitsPerSample | kFilterRes, true},
    {"res@size", kFilterSize | kFilterRes, false},
    {"@size", kFilterSize | kFilterRes, false},
    {"size", kFilterSize | kFilterRes, false},
    {"upnp:actor", kFilterActor, false},
    {"upnp:album", kFilterAlbum, false},
    {"upnp:albumArtURI", kFilterAlbumArt, false},
    {"upnp:albumArtURI@dlna:profileID", kFilterAlbumArtProfile | kFilterAlbumArt, false},
    {"upnp:artist", kFilterArtist, false},
    {"upnp:genre", kFilterGenre, false},
    {"upnp:originalTrackNumber", kFilterTrackNumber, false},
    {"upnp:searchClass", kFilterSearchClass, false},
    {"upnp:storageUsed", kFilterStorageUsed, false},
    {"sec:CaptionInfoEx", kFilterCaptionInfo, false},
    {"sec:dcmInfo", kFilterDcmInfo, false},
    {"res@pv:subtitleFileType", kFilterSubtitleType, false},
    {"res@pv:subtitleFileUri", kFilterSubtitleUri, false},
    {"av:mediaClass", kFilterMediaClass, false},
};

// Declared on the element that uses the prefix, so dlna:profileID stays well formed even when the
// filter lacks kFilterDlna and OpenDidlResult leaves the root declaration out.
constexpr std::string_view kDlnaNamespaceAttribute = "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"";
// The profile of album art whose row has none recorded.
constexpr std::string_view kDefaultArtProfile = "JPEG_TN";
// Begins by closing the container's start tag and stops just short of its own last closing
// bracket. WriteContainer's next append opens with that bracket whether or not this text went in,
// so the two pieces have to change together.
constexpr std::string_view kRootSearchClasses =
    "&gt;&lt;upnp:searchClass includeDerived=\"1\"&gt;object.item.audioItem&lt;/upnp:searchClass&gt;"
    "&lt;upnp:searchClass includeDerived=\"1\"&gt;object.item.imageItem&lt;/upnp:searchClass&gt;"
    "&lt;upnp:searchClass includeDerived=\"1\"&gt;object.item.videoItem&lt;/upnp:searchClass";
// Counted in bytes of the column text as stored, which is appended without further escaping, not
// in characters.
constexpr std::size_t kDescriptionLimit = 384;

// Does no bounds check. WriteDidlRow turns away rows shorter than kResultColumnCount before a
// column is read; a direct caller of WriteResElement has to bring a full-width row itself.
const char* Value(RowValues values, Col column) noexcept { return values[static_cast<std::size_t>(column)]; }

// Maps a null column to an empty view, because building a string_view from a null pointer is
// undefined. Callers that must tell null from empty test Value first.
std::string_view Text(const char* value) noexcept { return value ? std::string_view(value) : std::string_view(); }

// The leading decimal value of a text, atoi-like; 0 when there is none.
long long Decimal(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  // The sign counts only straight after the spaces, and parsing ends at the first other character:
  // " -12abc" gives -12 and "abc" gives 0.
  bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  long long n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Once n reaches 2^58 further digits are read but dropped, so the sum cannot overflow: below
    // that bound n * 10 + 9 stays under about 2.9e18, while long long reaches about 9.2e18. Huge
    // inputs therefore give a capped value, not an exact one.
    if (n < (1LL << 58)) n = n * 10 + (text[i] - '0');
  }
  return negative ? -n : n;
}
// Null gives 0, the same as text without a number, so one comparison covers both missing and zero.
long long Decimal(const char* value) noexcept { return value ? Decimal(std::string_view(value)) : 0; }

void AppendInt(std::string& out, long long value) {
  char digits[24];
  // The longest long long takes 20 characters with its minus sign, so 24 suffice and the error
  // code can be ignored. to_chars writes no terminator, hence the length taken from the end
  // pointer.
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  (void)error;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence or
// an entity ("&amp;amp;" is never left as "&amp;am").
std::string_view CutEscaped(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text;
  text = core::TruncateUtf8(text, limit);
  std::size_t amp = text.rfind('&');
  if (amp != std::string_view::npos && text.find(';', amp) == std::string_view::npos) text = text.substr(0, amp);
  return text;
}

// Writes the DLNA features of an item into `buffer`; returns the text.
std::string_view FormatDlnaFeatures(char (&buffer)[256], const char* dlnaProfile, clients::Quirks quirks,
                                    std::string_view mime) {
  int n;
  if (dlnaProfile != nullptr && *dlnaProfile != '\0') {
    // The precision of 160 keeps a long profile from crowding out the rest: 12 bytes of label, up
    // to 160 of profile, 45 of fixed text and 32 flag digits make 249, within the 255 that fit
    // before the terminator. The flags print as 00700000 followed by 24 zeros.
    n = std::snprintf(buffer, sizeof buffer, "DLNA.ORG_PN=%.160s;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=%08X%024X",
                      dlnaProfile, 0x700000u, 0u);
  } else if (quirks.Has(clients::Quirk::DlnaStrict) || IsDsdMime(mime)) {
    // With no profile recorded the DLNA.ORG_PN field is left out altogether instead of being
    // written empty.
    n = std::snprintf(buffer, sizeof buffer, "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=%08X%024X", 0x700000u, 0u);
  } else {
    // This literal outlives the call, whereas the formatted results point into the caller's buffer
    // and last only as long as it does.
    return "*";
  }
  if (n < 0) return "*";
  // snprintf returns the length it wanted to write, which can exceed what it wrote, so the minimum
  // keeps the view inside the buffer.
  return std::string_view(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// The brackets are written as entities because the whole DIDL document travels as text inside the
// Result element. The value is appended as it is, so it must already be escaped to suit that
// nesting.
void AppendElement(std::string& out, std::string_view name, std::string_view value) {
  out.append("&lt;").append(name).append("&gt;").append(value).append("&lt;/").append(name).append("&gt;");
}

void AppendAlbumArt(std::string& out, RowValues values, BrowseContext& context, bool containerForm) {
  // A null, empty or "0" art column all read as 0 and mean there is no picture.
  if (Decimal(Value(values, Col::AlbumArt)) == 0 || !(context.filter & kFilterAlbumArt)) return;
  // The profile was recorded from the picture's bytes when it was stored: a
  // PNG cover says so, and its URL ends in ".png".
  std::string_view profile = Text(Value(values, Col::AlbumArtProfile));
  if (profile.empty()) profile = kDefaultArtProfile;
  // The container form has a space after the element name even when no attribute follows; the item
  // form adds one only before the profile. XML allows both.
  out.append(containerForm ? "&lt;upnp:albumArtURI " : "&lt;upnp:albumArtURI");
  if (context.filter & kFilterAlbumArtProfile) {
    if (!containerForm) out.push_back(' ');
    out.append("dlna:profileID=\"").append(profile).append("\" ").append(kDlnaNamespaceAttribute);
  }
  out.append("&gt;http://").append(context.address).push_back(':');
  AppendInt(out, context.port);
  // The URL joins the art number and the detail number: art 12 of detail 345 gives
  // "/AlbumArt/12-345.jpg", or ".png" when the profile starts with "PNG".
  out.append("/AlbumArt/").append(Text(Value(values, Col::AlbumArt))).push_back('-');
  out.append(Text(Value(values, Col::DetailId))).append(profile.starts_with("PNG") ? ".png" : ".jpg");
  out.append("&lt;/upnp:albumArtURI&gt;");
}

// Writes the identifying attributes, title and class regardless of the filter, then the optional
// elements. It does not check for room: WriteDidlRow reserves space beforehand and cuts the row
// off again if the result does not fit.
void WriteItem(BrowseContext& context, RowValues values) {
  std::string& out = context.result.text();
  const std::uint32_t filter = context.filter;
  char featureBuffer[256];
  // May be a view into featureBuffer, so the buffer has to stay in scope until WriteResElement has
  // copied the text.
  std::string_view features =
      FormatDlnaFeatures(featureBuffer, Value(values, Col::DlnaPn), context.quirks, Text(Value(values, Col::Mime)));
  const char* objectId = Value(values, Col::ObjectId);

  out.append("&lt;item id=\"").append(Text(objectId)).append("\" parentID=\"");
  out.append(Text(Value(values, Col::ParentId))).append("\" restricted=\"1\"");
  if (Value(values, Col::RefId) && (filter & kFilterRefId)) {
    out.append(" refID=\"").append(Text(Value(values, Col::RefId))).push_back('"');
  }
  out.append(" detailID=\"").append(Text(Value(values, Col::DetailId))).push_back('"');
  out.append("&gt;&lt;dc:title&gt;").append(Text(Value(values, Col::Title)));
  out.append("&lt;/dc:title&gt;&lt;upnp:class&gt;object.").append(Text(Value(values, Col::Class)));
  out.append("&lt;/upnp:class&gt;");

  if (Value(values, Col::Comment) && (filter & kFilterDescription)) {
    AppendElement(out, "dc:description", CutEscaped(Text(Value(values, Col::Comment)), kDescriptionLimit));
  }
  if (Value(values, Col::Creator) && (filter & kFilterCreator)) {
    AppendElement(out, "dc:creator", Text(Value(values, Col::Creator)));
  }
  if (Value(values, Col::Date) && (filter & kFilterDate)) AppendElement(out, "dc:date", Text(Value(values, Col::Date)));
  // The bookmark is looked up only under this bit, which spares other clients a query per item.
  // The FOLDER field carries the item's own title.
  if (filter & kFilterDcmInfo) {
    out.append("&lt;sec:dcmInfo&gt;CREATIONDATE=0,FOLDER=").append(Text(Value(values, Col::Title)));
    out.append(",BM=");
    AppendInt(out, context.BookmarkSeconds(Value(values, Col::DetailId)));
    out.append("&lt;/sec:dcmInfo&gt;");
  }
  if (const char* artist = Value(values, Col::Artist); artist && (filter & kFilterArtist)) {
    const char* albumArtist = Value(values, Col::AlbumArtist);
    // The album artist stands in for "Various Artists" only when it says more, that is when it is
    // neither null nor "Unknown".
    if (std::strcmp(artist, "Various Artists") == 0 && albumArtist && std::strcmp(albumArtist, "Unknown") != 0) {
      artist = albumArtist;
    }
    AppendElement(out, "upnp:artist", artist);
  }
  if (Value(values, Col::Album) && (filter & kFilterAlbum)) {
    AppendElement(out, "upnp:album", Text(Value(values, Col::Album)));
  }
  // A genre made up only of spaces counts as none, which is why the text is searched for something
  // other than a space.
  std::string_view genre = Text(Value(values, Col::Genre));
  if (Value(values, Col::Genre) && (filter & kFilterGenre) && genre.find_first_not_of(' ') != std::string_view::npos) {
    AppendElement(out, "upnp:genre", genre);
  } else {
    AppendElement(out, "upnp:genre", "Unknown");
  }

  std::string_view track = Text(Value(values, Col::Track));
  // Below ids that start with "1$F" the last part of the object id replaces the track column:
  // "1$F$3$7" gives track 7. For "1$F" itself the part is "F", which reads as 0 and is dropped by
  // the test below.
  if (objectId && std::strncmp(objectId, "1$F", 3) == 0) {
    std::string_view id(objectId);
    track = id.substr(id.rfind('$') + 1);
  }
  // The number is only tested here; the text itself is written, so leading zeros survive.
  if ((filter & kFilterTrackNumber) && Decimal(track) != 0) AppendElement(out, "upnp:originalTrackNumber", track);
  AppendAlbumArt(out, values, context, false);
  if (filter & kFilterRes) {
    WriteResElement(values, features, MediaUrlExtension(Text(Value(values, Col::Mime))), context);
  }
  out.append("&lt;/item&gt;");
}

// Unlike WriteItem, this leaves out the genre element when the column is null or not asked for,
// and it writes the artist column without the album artist replacement. Room and rollback are
// again WriteDidlRow's concern.
void WriteContainer(BrowseContext& context, RowValues values) {
  std::string& out = context.result.text();
  const std::uint32_t filter = context.filter;
  const char* objectId = Value(values, Col::ObjectId);
  out.append("&lt;container id=\"").append(Text(objectId)).append("\" parentID=\"");
  out.append(Text(Value(values, Col::ParentId))).append("\" restricted=\"1\" ");
  if (filter & kFilterChildCount) {
    out.append("childCount=\"");
    int count = context.ChildCount(objectId);
    // A negative count from the lookup is written as 0, so a client never sees a negative
    // childCount.
    AppendInt(out, count < 0 ? 0 : count);
    out.push_back('"');
  }
  // Only the root, object "0", asked for as a single object is marked searchable. With
  // kFilterSearchClass the appended text closes the start tag and adds the classes as child
  // elements.
  if (context.requested == 1 && Text(objectId) == "0") {
    out.append(" searchable=\"1\"");
    if (filter & kFilterSearchClass) out.append(kRootSearchClasses);
  }
  out.append("&gt;&lt;dc:title&gt;").append(Text(Value(values, Col::Title)));
  out.append("&lt;/dc:title&gt;&lt;upnp:class&gt;object.").append(Text(Value(values, Col::Class)));
  out.append("&lt;/upnp:class&gt;");
  if ((filter & kFilterStorageUsed) && Text(Value(values, Col::Class)) == "container.storageFolder") {
    // A storage folder without a recorded size reports -1 instead of leaving the element out.
    const char* size = Value(values, Col::Size);
    AppendElement(out, "upnp:storageUsed", size ? std::string_view(size) : std::string_view("-1"));
  }
  if (Value(values, Col::Creator) && (filter & kFilterCreator)) {
    AppendElement(out, "dc:creator", Text(Value(values, Col::Creator)));
  }
  if (Value(values, Col::Genre) && (filter & kFilterGenre)) {
    AppendElement(out, "upnp:genre", Text(Value(values, Col::Genre)));
  }
  if (Value(values, Col::Artist) && (filter & kFilterArtist)) {
    AppendElement(out, "upnp:artist", Text(Value(values, Col::Artist)));
  }
  AppendAlbumArt(out, values, context, true);
  out.append("&lt;/container&gt;");
}

}  // namespace

// Splits the list at commas and collects the bits of the known names; unknown and empty tokens are
// passed over. Samsung clients start with kFilterDlna set, so they get the dlna namespace without
// asking.
std::uint32_t ParseFilter(std::optional<std::string_view> filter, clients::Quirks quirks) noexcept {
  // A one-character filter such as "*" means everything, as does an absent or empty one.
  if (!filter || filter->size() < 2) return kFilterEverything;
  const bool samsung = quirks.Has(clients::Quirk::Samsung);
  std::uint32_t bits = samsung ? kFilterDlna : 0;
  std::string_view rest = *filter;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view token = rest.substr(0, comma);
    std::size_t start = token.find_first_not_of(" \t\r\n");
    token = start == std::string_view::npos ? std::string_view() : token.substr(start);
    for (const FilterToken& known : kFilterTokens) {
      if (token != known.name) continue;
      // The order in the list matters. "res,duration" takes the duration, while "duration,res"
      // drops it because kFilterRes is not yet set when the bare name is read. An earlier
      // "res@size" serves as well as "res", since its row sets the same bit.
      if (known.needsRes && !(bits & kFilterRes)) break;
      bits |= known.bits;
      // Tests for equality so that only the plain "upnp:albumArtURI" row matches; the row with the
      // profile name already carries both bits. Samsung clients thus get the profile even when
      // they ask for the art alone.
      if (known.bits == kFilterAlbumArt && samsung) bits |= kFilterAlbumArtProfile;
      break;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return bits;
}

ResultBuffer::ResultBuffer() { text_.reserve(kStep); }

// Called before each row to keep kRowReserve bytes free. capacity_ is a budget kept apart from the
// string's own capacity: the string can grow past it while a row is written, which is why
// WriteDidlRow asks Fits afterwards.
bool ResultBuffer::ReserveRow() {
  // The size is compared first because the subtraction is unsigned: with text already past
  // capacity_ it would wrap to a huge number and report room that is not there.
  if (text_.size() <= capacity_ && capacity_ - text_.size() >= kRowReserve) return true;
  // The limit is tested before anything changes, so a refusal leaves the buffer and the rows
  // written so far intact. Growth is one step per call.
  if (capacity_ + kStep > kLimit) return false;
  capacity_ += kStep;
  text_.reserve(capacity_);
  return true;
}

BrowseContext::BrowseContext(ResultBuffer& result, int requested, std::string interfaceAddress, int port,
                             std::uint32_t filter, clients::Quirks quirks, int clientType)
    : result(result),
      requested(requested),
      address(std::move(interfaceAddress)),
      port(port),
      filter(filter),
      quirks(quirks),
      clientType(clientType) {}

int BrowseContext::ChildCount(const char* objectId) { return lookups_.ChildCount(objectId); }

int BrowseContext::BookmarkSeconds(const char* detailId) {
  // An object without a detail id has no bookmark to look up, so it reports 0 without a query.
  if (detailId == nullptr) return 0;
  return lookups_.BookmarkSeconds(Decimal(detailId));
}

bool BrowseContext::HasCaption(const char* detailId) {
  // Without a detail id there is nothing to look up, and the subtitle attributes are left out.
  if (detailId == nullptr) return false;
  return lookups_.HasCaption(Decimal(detailId));
}

// Returns 0 when the row was taken and 1 when it was not, because it is too short or there is no
// room. The class column picks the writer: text starting with "item" goes to WriteItem,
// "container" to WriteContainer.
int WriteDidlRow(BrowseContext& context, RowValues values) {
  if (values.size() < static_cast<std::size_t>(kResultColumnCount)) return 1;
  if (!context.result.ReserveRow()) return 1;
  std::string& out = context.result.text();
  // Remembered before the first append, so a row that turns out too large can be cut off without
  // touching the ones before it.
  const std::size_t rowStart = out.size();
  std::string_view objectClass = Text(Value(values, Col::Class));
  if (objectClass.starts_with("item")) {
    WriteItem(context, values);
  } else if (objectClass.starts_with("container")) {
    WriteContainer(context, values);
  }
  if (!context.result.Fits()) {
    // One object larger than the room left: keep the document whole.
    out.resize(rowStart);
    return 1;
  }
  // Raised only after the fit check, so a row that was cut off again is not counted.
  ++context.returned;
  return 0;
}

// Each optional attribute ends with its own space, so any of them can be left out without
// disturbing its neighbours; protocolInfo comes last and is written in every case. Values are
// copied from the row as text, apart from the bitrate, which may need converting.
void WriteResElement(RowValues values, std::string_view dlnaFeatures, std::string_view extension,
                     BrowseContext& context) {
  std::string& out = context.result.text();
  const std::uint32_t filter = context.filter;
  out.append("&lt;res ");
  if (const char* size = Value(values, Col::Size); size && (filter & kFilterSize)) {
    out.append("size=\"").append(size).append("\" ");
  }
  if (const char* duration = Value(values, Col::Duration); duration && (filter & kFilterDuration)) {
    out.append("duration=\"").append(duration).append("\" ");
  }
  if (const char* bitrate = Value(values, Col::Bitrate); bitrate && (filter & kFilterBitrate)) {
    long long value = Decimal(bitrate);
    // MediaConnect clients get the stored number divided by eight: 320000 becomes 40000.
    if (context.quirks.Has(clients::Quirk::MediaConnect)) value /= 8;
    out.append("bitrate=\"");
    AppendInt(out, static_cast<int>(value));
    out.append("\" ");
  }
  if (const char* rate = Value(values, Col::SampleRate); rate && (filter & kFilterSampleFrequency)) {
    out.append("sampleFrequency=\"").append(rate).append("\" ");
  }
  // Zero is left out here as well as null, since Decimal gives 0 for both; the other attributes
  // are held back only by null or the filter.
  if (const char* bits = Value(values, Col::BitsPerSample); Decimal(bits) > 0 && (filter & kFilterBitsPerSample)) {
    out.append("bitsPerSample=\"").append(bits).append("\" ");
  }
  if (const char* channels = Value(values, Col::Channels); channels && (filter & kFilterChannels)) {
    out.append("nrAudioChannels=\"").append(channels).append("\" ");
  }
  if (const char* resolution = Value(values, Col::Resolution); resolution && (filter & kFilterResolution)) {
    out.append("resolution=\"").append(resolution).append("\" ");
  }
  // The bits are tested first so that the caption lookup runs only for clients that asked for a
  // subtitle attribute.
  if ((filter & (kFilterSubtitleType | kFilterSubtitleUri)) && context.HasCaption(Value(values, Col::DetailId))) {
    if (filter & kFilterSubtitleType) out.append("pv:subtitleFileType=\"SRT\" ");
    if (filter & kFilterSubtitleUri) {
      out.append("pv:subtitleFileUri=\"http://").append(context.address).push_back(':');
      AppendInt(out, context.port);
      out.append("/Captions/").append(Text(Value(values, Col::DetailId))).append(".srt\" ");
    }
  }
  // Four fields parted by colons: protocol, network, MIME type and the DLNA features, where the
  // last is "*" if there is nothing to announce.
  out.append("protocolInfo=\"http-get:*:").append(Text(Value(values, Col::Mime))).push_back(':');
  out.append(dlnaFeatures).append("\"&gt;http://").append(context.address).push_back(':');
  AppendInt(out, context.port);
  // Detail 57 with MIME type "audio/x-flac" becomes "/MediaItems/57.flac".
  out.append("/MediaItems/").append(Text(Value(values, Col::DetailId))).push_back('.');
  out.append(extension).append("&lt;/res&gt;");
}

std::string DlnaFeatures(const char* dlnaProfile, clients::Quirks quirks, std::string_view mime) {
  char buffer[256];
  // Copied into a string because the formatted view may point into the local buffer, which ends
  // with this call.
  return std::string(FormatDlnaFeatures(buffer, dlnaProfile, quirks, mime));
}

// Compares whole types only, so a type with parameters after it does not match. A match makes
// FormatDlnaFeatures write the operation and flag fields even without a profile.
bool IsDsdMime(std::string_view mime) noexcept {
  for (std::string_view dsd : {"audio/dsf", "audio/dff", "audio/x-dsf", "audio/x-dff"}) {
    if (mime == dsd) return true;
  }
  return false;
}

std::string_view MediaUrlExtension(std::string_view mime) noexcept {
  // Only the first letter is checked, so video and image types leave here. "application/" types
  // pass, but what remains after six characters starts with "ation/" and matches no rule, so they
  // end as "dat" too.
  if (mime.empty() || mime[0] != 'a') return "dat";
  // Skips the six characters of "audio/". A shorter text gives an empty subtype, which no rule
  // matches.
  std::string_view sub = mime.size() > 6 ? mime.substr(6) : std::string_view();
  struct Rule {
    std::string_view text;
    bool prefix;
    std::string_view extension;
  };
  // clang-format off
  static constexpr Rule kRules[] = {
      {"mpeg", true, "mp3"},          {"aac", true, "aac"},      {"x-matroska", false, "mka"},
      {"mp4", true, "m4a"},           {"vnd.rn-realaudio", false, "ra"},
      {"midi", false, "midi"},        {"sp-midi", false, "midi"}, {"imelody", false, "imy"},
      {"x-ms-wma", false, "wma"},     {"x-flac", false, "flac"}, {"x-mpegurl", false, "m3u"},
      {"x-scpls", false, "pls"},      {"vnd.apple.mpegurl", false, "m3u8"},
      {"flac", false, "flac"},        {"x-wav", false, "wav"},   {"L16", true, "pcm"},
      {"3gpp", false, "3gp"},         {"ogg", true, "ogg"},      {"dsd", true, "dff"},
      {"dsf", true, "dsf"},           {"dff", true, "dff"},      {"x-ape", false, "ape"},
      {"aiff", false, "aiff"},        {"aif", true, "aiff"},
  };
  // clang-format on
  for (const Rule& rule : kRules) {
    // The first matching rule wins. Prefix rules let parameters follow the subtype:
    // "audio/L16;rate=44100" gives "pcm". Exact rules need the whole remainder to be equal.
    if (rule.prefix ? sub.starts_with(rule.text) : sub == rule.text) return rule.extension;
  }
  return "dat";
}

// Goes before the first row, and CloseDidlResult after the last with the same action name, or the
// response tags will not match. The SOAP elements are written as plain markup and the DIDL-Lite
// root as entities, which makes the latter the text of Result.
void OpenDidlResult(std::string& out, std::string_view actionName, std::uint32_t filter, bool withSubtitles) {
  out.append("<u:").append(actionName).append("Response xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">");
  out.append(
      "<Result>&lt;DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"");
  if (filter & kFilterDlna) out.append(" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"");
  // WriteResElement goes by the filter bits and never sees withSubtitles, so pass true wherever an
  // item may have a caption; otherwise its pv: attributes would lack a declared prefix.
  if (withSubtitles && (filter & (kFilterSubtitleType | kFilterSubtitleUri))) {
    out.append(" xmlns:pv=\"http://www.pv.com/pvns/\"");
  }
  // sec:dcmInfo elements need their prefix declared for the document to be
  // well formed.
  if (filter & kFilterDcmInfo) out.append(" xmlns:sec=\"http://www.sec.co.kr/\"");
  out.append("&gt;\n");
}

// The counts follow the rows in the document, so they can be appended once the query has finished,
// with nothing to patch further up.
void CloseDidlResult(std::string& out, std::string_view actionName, unsigned returned, unsigned total,
                     unsigned updateId) {
  out.append("&lt;/DIDL-Lite&gt;</Result>\n<NumberReturned>");
  AppendInt(out, returned);
  out.append("</NumberReturned>\n<TotalMatches>");
  AppendInt(out, total);
  out.append("</TotalMatches>\n<UpdateID>");
  AppendInt(out, updateId);
  out.append("</UpdateID></u:").append(actionName).append("Response>");
}

library::RowVisitor DidlRowWriter(BrowseContext& context) {
  // Captures the context by reference, so the context has to outlive the visitor. The result is
  // true for a row that was taken and false for one that was not.
  return [&context](RowValues values) { return WriteDidlRow(context, values) == 0; };
}

}  // namespace upnp
