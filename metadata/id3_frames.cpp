// ID3 frame mapping. libid3tag has already merged an ID3v1 tag and
// translated ID3v2.2/2.3 frames to their 2.4 names (TYER/TDAT become TDRC).
//
//   frame  field                    frame  field
//   TIT2   title                    TCON   genre (number rule)
//   TPE1   artist                   TPOS   disc  (number before "/")
//   TALB   album                    TRCK   track (number before "/")
//   TCOM   composer                 TDRC   year  (leading number)
//   TPE2   band                     TLEN   duration in ms (leading number)
//   TPE3   conductor                COMM   comment (not "iTun..." bookkeeping)
//   APIC   picture (JPEG or PNG, the first of each)
//
// A later frame of the same ID replaces the earlier value.
#include "metadata/id3_frames.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "metadata/tag_text.h"

namespace metadata {
namespace {

std::u32string ToU32(const id3_ucs4_t* text) {
  std::u32string out;
  if (!text) return out;
  for (; *text; ++text) out += *text > 0x10FFFF ? char32_t{0xFFFD} : static_cast<char32_t>(*text);
  return out;
}

const union id3_field* Field(const id3_frame& frame, unsigned index) noexcept {
  return index < frame.nfields ? id3_frame_field(&frame, index) : nullptr;
}

// JPEG is recognised by the exact texts that taggers write; PNG in any
// letter case.
bool IsJpegMime(std::string_view mime) noexcept {
  return mime == "image/jpeg" || mime == "image/jpg" || mime == "jpeg";
}
bool IsPngMime(std::string_view mime) noexcept {
  return core::EqualsNoCase(mime, "image/png") || core::EqualsNoCase(mime, "png");
}

void ApplyPicture(const id3_frame& frame, TrackInfo& info) {
  const union id3_field* mimeField = Field(frame, 1);
  const union id3_field* dataField = Field(frame, 4);
  if (!mimeField || !dataField || mimeField->type != ID3_FIELD_TYPE_LATIN1 ||
      dataField->type != ID3_FIELD_TYPE_BINARYDATA)
    return;
  const id3_latin1_t* mime = id3_field_getlatin1(mimeField);
  std::string_view mimeText = mime ? reinterpret_cast<const char*>(mime) : "";
  const bool jpeg = IsJpegMime(mimeText);
  if (!jpeg && !IsPngMime(mimeText)) return;
  id3_length_t length = 0;
  const id3_byte_t* data = id3_field_getbinarydata(dataField, &length);
  if (!data || length == 0) return;
  info.pictures.Offer(PictureSource::Id3, jpeg ? PictureFormat::Jpeg : PictureFormat::Png,
                      jpeg ? "image/jpeg" : "image/png", std::span(data, length));
}

void ApplyComment(const id3_frame& frame, TrackInfo& info) {
  if (frame.nfields != 4) return;
  const union id3_field* description = Field(frame, 2);
  const union id3_field* text = Field(frame, 3);
  if (!description || description->type != ID3_FIELD_TYPE_STRING) return;
  std::string descriptionText = Ucs4ToUtf8(ToU32(id3_field_getstring(description)));
  if (core::StartsWithNoCase(descriptionText, "iTun")) return;
  if (!text || text->type != ID3_FIELD_TYPE_STRINGFULL) return;
  info.comment = Ucs4ToUtf8(ToU32(id3_field_getfullstring(text)));
}

int ClampInt(std::int64_t value) noexcept {
  return value > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(value);
}

void ApplyText(const id3_frame& frame, TrackInfo& info, int languageIndex) {
  const union id3_field* list = Field(frame, 1);
  if (!list || list->type != ID3_FIELD_TYPE_STRINGLIST || id3_field_getnstrings(list) < 1) return;
  std::u32string raw = ToU32(id3_field_getstrings(list, 0));
  std::string text = languageIndex >= 0 ? ConvertId3Text(raw, languageIndex) : Ucs4ToUtf8(raw);

  std::string_view id(frame.id);
  if (id == "TIT2") {
    info.title = std::move(text);
  } else if (id == "TPE1") {
    info.artist(ArtistRole::Artist) = std::move(text);
  } else if (id == "TALB") {
    info.album = std::move(text);
  } else if (id == "TCOM") {
    info.artist(ArtistRole::Composer) = std::move(text);
  } else if (id == "TPE2") {
    info.artist(ArtistRole::Band) = std::move(text);
  } else if (id == "TPE3") {
    info.artist(ArtistRole::Conductor) = std::move(text);
  } else if (id == "TCON") {
    info.genre = Id3GenreText(std::move(text));
  } else if (id == "TPOS") {
    info.disc = ClampInt(LeadingNumber(text));
  } else if (id == "TRCK") {
    info.track = ClampInt(LeadingNumber(text));
  } else if (id == "TDRC") {
    info.year = ClampInt(LeadingNumber(text));
  } else if (id == "TLEN") {
    info.durationMs = LeadingNumber(text);
  }
}

}  // namespace

std::int64_t LeadingNumber(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

std::string Id3GenreText(std::string text) {
  if (text.empty()) return std::string(GenreName(kUnknownGenre));
  std::string_view digits;
  if (text[0] >= '0' && text[0] <= '9')
    digits = text;
  else if (text.size() >= 2 && text[0] == '(' && text[1] >= '0' && text[1] <= '9')
    digits = std::string_view(text).substr(1);
  else
    return text;
  std::int64_t n = LeadingNumber(digits);
  return std::string(GenreName(n > kUnknownGenre ? -1 : static_cast<int>(n)));
}

namespace {

std::uint64_t BigEndian32(const std::uint8_t* b) noexcept {
  return (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
}

std::uint64_t Syncsafe32(const std::uint8_t* b) noexcept {
  return (std::uint64_t{b[0] & 0x7Fu} << 21) | (std::uint64_t{b[1] & 0x7Fu} << 14) |
         (std::uint64_t{b[2] & 0x7Fu} << 7) | (b[3] & 0x7Fu);
}

// Walks the frames of a v2.3 or v2.4 tag body of `bodySize` bytes (after
// the 10-byte header, already without unsynchronisation), reading through
// `read(offset, buffer)`, and adds up what compressed frames announce.
// False once that passes kMaxId3InflatedBytes.
template <typename Read>
bool AnnouncedWithinLimit(int version, std::uint8_t tagFlags, std::uint64_t bodySize, Read read) {
  std::uint64_t at = 0;
  if (tagFlags & 0x40) {
    std::uint8_t size[4];
    if (!read(0, std::span(size))) return true;
    // v2.3 counts the extended header without its size field, v2.4 with it.
    at = version == 3 ? BigEndian32(size) + 4 : Syncsafe32(size);
  }
  std::uint64_t announced = 0;
  std::uint8_t frame[16];
  while (at + 10 <= bodySize) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof frame, bodySize - at));
    if (!read(at, std::span(frame, length))) return true;
    if (frame[0] == 0) break;  // padding
    const std::uint64_t size = version == 4 ? Syncsafe32(frame + 4) : BigEndian32(frame + 4);
    const std::uint8_t format = frame[9];
    std::optional<std::uint64_t> inflated;
    if (version == 3 && (format & 0x80)) {
      // The inflated size comes first after the header.
      if (length >= 14) inflated = BigEndian32(frame + 10);
    } else if (version == 4 && (format & 0x08) && (format & 0x01)) {
      // The data length indicator follows the group and encryption bytes.
      const std::size_t offset = 10 + ((format & 0x40) ? 1 : 0) + ((format & 0x04) ? 1 : 0);
      if (length >= offset + 4) inflated = Syncsafe32(frame + offset);
    }
    if (inflated) {
      announced += *inflated;
      if (announced > kMaxId3InflatedBytes) return false;
    }
    at += 10 + size;
  }
  return true;
}

// The body of a v2.3 tag with its unsynchronisation undone (that version
// unsynchronises the frame headers too).
std::optional<std::vector<std::uint8_t>> PlainV23Body(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> plain;
  try {
    plain.reserve(body.size());
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    plain.push_back(body[i]);
    if (body[i] == 0xFF && i + 1 < body.size() && body[i + 1] == 0x00) ++i;
  }
  return plain;
}

bool BodyWithinLimit(int version, std::uint8_t tagFlags, std::span<const std::uint8_t> body) {
  std::optional<std::vector<std::uint8_t>> plain;
  if (version == 3 && (tagFlags & 0x80)) {
    plain = PlainV23Body(body);
    if (!plain) return false;
    body = *plain;
  }
  return AnnouncedWithinLimit(version, tagFlags, body.size(), [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset + out.size() > body.size()) return false;
    std::memcpy(out.data(), body.data() + offset, out.size());
    return true;
  });
}

}  // namespace

bool Id3InflatesSafely(std::span<const std::uint8_t> tag) noexcept {
  if (tag.size() < 10 || std::memcmp(tag.data(), "ID3", 3) != 0) return true;
  // ID3v2.2 frames have no compression.
  if (tag[3] != 3 && tag[3] != 4) return true;
  const std::uint64_t size = std::min<std::uint64_t>(Syncsafe32(&tag[6]), tag.size() - 10);
  return BodyWithinLimit(tag[3], tag[5], tag.subspan(10, size));
}

bool Id3InflatesSafely(const InputFile& file, std::uint64_t offset) {
  std::array<std::uint8_t, 10> header{};
  if (!file.ReadExactly(offset, header) || std::memcmp(header.data(), "ID3", 3) != 0) return true;
  if (header[3] != 3 && header[3] != 4) return true;
  const std::uint64_t size = std::min(Syncsafe32(&header[6]), file.size() - offset - 10);
  if (header[3] == 3 && (header[5] & 0x80)) {
    // Unsynchronised as a whole: read and undone in memory. A tag too large
    // for that is not read at all.
    std::optional<std::vector<std::uint8_t>> body = file.ReadRange(offset + 10, size, kMaxId3InflatedBytes);
    return body && BodyWithinLimit(3, header[5], *body);
  }
  // Only the frame headers are read.
  return AnnouncedWithinLimit(header[3], header[5], size, [&](std::uint64_t at, std::span<std::uint8_t> out) {
    return file.ReadExactly(offset + 10 + at, out);
  });
}

Id3TagPtr ParseId3Tag(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty() || !Id3InflatesSafely(bytes)) return nullptr;
  return Id3TagPtr(id3_tag_parse(bytes.data(), bytes.size()));
}

void ApplyId3Frames(const id3_tag& tag, TrackInfo& info, int languageIndex) {
  // Frame search by index with an empty ID visits every frame in order.
  for (unsigned i = 0; i < tag.nframes; ++i) {
    const id3_frame* frame = id3_tag_findframe(&tag, "", i);
    if (!frame) break;
    std::string_view id(frame->id);
    if (id == "APIC")
      ApplyPicture(*frame, info);
    else if (id == "COMM")
      ApplyComment(*frame, info);
    else if (!id.empty() && id[0] == 'T')
      ApplyText(*frame, info, languageIndex);
  }
}

void ApplyId3Frames(const id3_tag& tag, TrackInfo& info) { ApplyId3Frames(tag, info, TagLanguageIndex()); }

}  // namespace metadata
