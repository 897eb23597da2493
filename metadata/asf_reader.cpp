// WMA (ASF) stream reader.
//
// ASF objects are a GUID, a 64-bit little-endian size and a body. Every
// object is handled inside a byte range: the Header object's range is its
// declared size cut to the file, each header object's range is cut to the
// Header object's, and every field read is checked against the range of the
// object it belongs to. Object sizes below 24 end a walk (they could never
// advance it), so all walks are bounded by the bytes they cover.
#include "metadata/asf_reader.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "core/text.h"
#include "metadata/input_file.h"
#include "metadata/vorbis_comment.h"

namespace metadata {
namespace {

using Guid = std::array<std::uint8_t, 16>;

constexpr int HexValue(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
}

// The 16 stored bytes of a GUID written in its usual text form: the first
// three groups are stored little-endian, the last two as written.
constexpr Guid MakeGuid(std::string_view text) {
  Guid out{};
  constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  int digit = 0;
  std::uint8_t written[16]{};
  for (char c : text) {
    if (c == '-') continue;
    written[digit / 2] = static_cast<std::uint8_t>(written[digit / 2] * 16 + HexValue(c));
    ++digit;
  }
  for (int i = 0; i < 16; ++i) out[i] = written[kOrder[i]];
  return out;
}

constexpr Guid kHeaderObject = MakeGuid("75B22630-668E-11CF-A6D9-00AA0062CE6C");
constexpr Guid kFileProperties = MakeGuid("8CABDCA1-A947-11CF-8EE4-00C00C205365");
constexpr Guid kContentDescription = MakeGuid("75B22633-668E-11CF-A6D9-00AA0062CE6C");
constexpr Guid kExtendedContentDescription = MakeGuid("D2D0A440-E307-11D2-97F0-00A0C95EA850");
constexpr Guid kHeaderExtension = MakeGuid("5FBF03B5-A92E-11CF-8EE3-00C00C205365");
constexpr Guid kExtendedStreamProperties = MakeGuid("14E6A5CB-C672-4332-8399-A96952065B5A");
constexpr Guid kStreamProperties = MakeGuid("B7DC0791-A9B7-11CF-8EE6-00C00C205365");
constexpr Guid kAudioMedia = MakeGuid("F8699E40-5B4D-11CF-A8FD-00805F5C442B");
constexpr Guid kBinaryMedia = MakeGuid("3AFB65E2-47EF-40F2-AC2C-70A90D71D343");
constexpr Guid kBinaryAudioMajorType = MakeGuid("31178C9D-03E1-4528-B582-3DF9DB22F503");
constexpr Guid kBinaryAudioFormat = MakeGuid("C4C4C4D1-0049-4E2B-98FB-9537F6CE516D");
constexpr Guid kDataObject = MakeGuid("75B22636-668E-11CF-A6D9-00AA0062CE6C");

constexpr std::int64_t kObjectHeader = 24;
// File Properties body: file ID, file size, creation date, packet count,
// play duration, send duration, preroll, flags, min and max packet size,
// maximum bitrate.
constexpr std::int64_t kFilePropertiesBody = 80;
// Stream Properties fixed part: stream type, error correction type, time
// offset, type-specific and error-correction lengths, flags, reserved.
constexpr std::int64_t kStreamPropertiesFixed = 54;
// The WAVEFORMATEX fields used: format tag, channels, sample rate, average
// bytes per second.
constexpr std::int64_t kWaveFormatNeeded = 12;
constexpr std::int64_t kWaveFormatMax = 24;
// Binary-media type data: major type, subtype, three 32-bit fields, format
// type, format data length; then the format data (a WAVEFORMATEX).
constexpr std::int64_t kBinaryMediaFixed = 64;
constexpr std::int64_t kBinaryFormatTypeOffset = 44;
constexpr std::int64_t kBinaryFormatLengthOffset = 60;
constexpr std::int64_t kBinaryWaveFormat = 20;
// Header Extension fixed part: reserved GUID, reserved word, data size.
constexpr std::int64_t kHeaderExtensionFixed = 22;
// Extended Stream Properties fixed part, up to the two counts.
constexpr std::int64_t kExtendedStreamFixed = 64;
// Values longer than this are skipped as not being tag text.
constexpr std::uint32_t kMaxValueLength = 2048;
// The MIME text of a picture is read up to this many characters.
constexpr int kMaxMimeChars = 255;
// Header objects handled at most (the count is a 32-bit field).
constexpr std::uint32_t kMaxHeaderObjects = 100000;

bool IsGuid(const std::uint8_t* bytes, const Guid& guid) noexcept {
  return std::memcmp(bytes, guid.data(), guid.size()) == 0;
}

int ClampToInt(std::int64_t value) noexcept {
  if (value > INT_MAX) return INT_MAX;
  if (value < 0) return 0;
  return static_cast<int>(value);
}

// A read-only file with a position and an end: reads and skips never go
// past the end, which is narrowed to the object being read.
using AsfFile = SeekableFile;

std::optional<std::uint16_t> ReadU16(AsfFile& file) noexcept {
  std::uint8_t b[2];
  if (!file.Read(b, 2)) return std::nullopt;
  return LoadLe16(b);
}

// Narrows the file's end to an object's range for the lifetime of the
// guard and restores it afterwards.
class RangeGuard {
 public:
  RangeGuard(AsfFile& file, std::int64_t end) noexcept : file_(file), saved_(file.end()) {
    file.SetEnd(std::min(end, saved_));
  }
  ~RangeGuard() { file_.SetEnd(saved_); }
  RangeGuard(const RangeGuard&) = delete;
  RangeGuard& operator=(const RangeGuard&) = delete;

 private:
  AsfFile& file_;
  std::int64_t saved_;
};

void AppendUtf8(std::string& out, std::uint16_t unit) {
  if (unit < 0x80) {
    out.push_back(static_cast<char>(unit));
  } else if (unit < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  }
}

enum class AsfValueType : std::uint16_t { String = 0, Bytes = 1, Bool = 2, Dword = 3, Qword = 4, Word = 5 };

// Reads a value of `length` bytes as text. A length of 0 or above 2048, or
// a value cut short, is skipped (as far as it lies inside the range) and
// gives an empty text. Strings are UTF-16LE read unit by unit up to the
// first zero unit; numbers are printed in decimal when long enough.
std::string ReadAsfValue(AsfFile& file, std::uint16_t type, std::uint32_t length) {
  if (length == 0 || length > kMaxValueLength) {
    file.Skip(std::min<std::int64_t>(length, file.left()));
    return {};
  }
  std::uint8_t bytes[kMaxValueLength];
  if (!file.Read(bytes, length)) {
    file.Skip(file.left());
    return {};
  }
  std::string out;
  switch (static_cast<AsfValueType>(type)) {
    case AsfValueType::String:
      for (std::uint32_t i = 0; i + 1 < length; i += 2) {
        const std::uint16_t unit = LoadLe16(bytes + i);
        if (unit == 0) break;
        AppendUtf8(out, unit);
      }
      break;
    case AsfValueType::Bytes: {
      std::size_t n = std::min<std::size_t>(length, kMaxValueLength - 1);
      const void* nul = std::memchr(bytes, 0, n);
      if (nul) n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes);
      out.assign(reinterpret_cast<const char*>(bytes), n);
      break;
    }
    case AsfValueType::Bool:
    case AsfValueType::Dword:
      if (length >= 4) out = std::to_string(static_cast<std::int32_t>(LoadLe32(bytes)));
      break;
    case AsfValueType::Qword:
      if (length >= 8) out = std::to_string(static_cast<long long>(LoadLe64(bytes)));
      break;
    case AsfValueType::Word:
      if (length >= 2) out = std::to_string(LoadLe16(bytes));  // a WORD is unsigned
      break;
  }
  return out;
}

// Reads UTF-16LE units up to and including a zero unit, within `left`
// bytes; keeps the low byte of at most `keep` units. False when no zero
// unit ends the text inside the range.
bool ReadNarrowString(AsfFile& file, std::int64_t& left, int keep, std::string& out) {
  while (left >= 2) {
    const auto unit = ReadU16(file);
    if (!unit) return false;
    left -= 2;
    if (*unit == 0) return true;
    if (static_cast<int>(out.size()) < keep) out.push_back(static_cast<char>(*unit & 0xFF));
  }
  return false;
}

// A WM/Picture value of `length` bytes: picture type, data length, MIME,
// description, data. JPEG and PNG pictures are offered to the record; other
// formats are not read. A value cut short offers nothing.
void ReadWmPicture(AsfFile& file, std::uint32_t length, TrackInfo& info) {
  const std::int64_t valueEnd = file.tell() + std::min<std::int64_t>(length, file.left());
  RangeGuard range(file, valueEnd);
  std::int64_t left = file.left();
  if (left < 5 || !file.Skip(5)) return;  // picture type, data length
  left -= 5;
  std::string mime;
  if (!ReadNarrowString(file, left, kMaxMimeChars, mime)) return;
  PictureFormat format;
  if (core::EqualsNoCase(mime, "image/jpeg") || core::EqualsNoCase(mime, "image/jpg") ||
      core::EqualsNoCase(mime, "image/peg"))
    format = PictureFormat::Jpeg;
  else if (core::EqualsNoCase(mime, "image/png"))
    format = PictureFormat::Png;
  else
    return;
  std::string description;
  if (!ReadNarrowString(file, left, 0, description)) return;
  if (left <= 0) return;
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(left));
  if (!file.Read(picture.data(), left)) return;
  info.pictures.Offer(PictureSource::Asf, format, format == PictureFormat::Jpeg ? "image/jpeg" : "image/png", picture);
}

struct AsfState {
  std::uint32_t maxBitrate = 0;
};

void WmaProfile(std::uint16_t codec, const AsfState& state, TrackInfo& info) {
  switch (codec) {
    case 0x161:
      info.dlnaProfile = state.maxBitrate < 193000 ? "WMABASE" : state.maxBitrate < 385000 ? "WMAFULL" : "";
      break;
    case 0x162: info.dlnaProfile = "WMAPRO"; break;
    case 0x163: info.dlnaProfile = info.channels >= 3 ? "WMALSL_MULT5" : "WMALSL"; break;
    default: info.dlnaProfile.clear(); break;
  }
}

void ApplyWaveFormat(const std::uint8_t* wave, AsfState& state, TrackInfo& info) {
  info.channels = LoadLe16(wave + 2);
  info.sampleRate = ClampToInt(LoadLe32(wave + 4));
  info.bitrate = ClampToInt(std::int64_t{LoadLe32(wave + 8)} * 8);
  if (state.maxBitrate == 0) state.maxBitrate = static_cast<std::uint32_t>(info.bitrate);
  WmaProfile(LoadLe16(wave), state, info);
}

// Body of a Stream Properties object; the file's range is the object.
void ReadStreamProperties(AsfFile& file, AsfState& state, TrackInfo& info) {
  std::uint8_t fixed[kStreamPropertiesFixed];
  if (!file.Read(fixed, sizeof fixed)) return;
  const std::int64_t typeLength = std::min<std::int64_t>(LoadLe32(fixed + 40), file.left());
  if (IsGuid(fixed, kAudioMedia)) {
    std::uint8_t wave[kWaveFormatMax]{};
    const std::int64_t n = std::min(typeLength, kWaveFormatMax);
    if (n < kWaveFormatNeeded || !file.Read(wave, n)) return;
    ApplyWaveFormat(wave, state, info);
  } else if (IsGuid(fixed, kBinaryMedia)) {
    std::uint8_t media[kBinaryMediaFixed]{};
    if (typeLength < kBinaryMediaFixed || !file.Read(media, kBinaryMediaFixed)) return;
    if (!IsGuid(media, kBinaryAudioMajorType) || !IsGuid(media + kBinaryFormatTypeOffset, kBinaryAudioFormat)) return;
    if (LoadLe32(media + kBinaryFormatLengthOffset) < kBinaryWaveFormat) return;
    std::uint8_t wave[kBinaryWaveFormat];
    if (!file.Read(wave, sizeof wave)) return;
    ApplyWaveFormat(wave, state, info);
  }
}

void ReadFileProperties(AsfFile& file, AsfState& state, TrackInfo& info) {
  std::uint8_t body[kFilePropertiesBody];
  if (!file.Read(body, sizeof body)) return;
  // The play duration (100 ns units) includes the preroll (milliseconds),
  // the time a player buffers before it starts: the track is that much
  // shorter.
  const std::uint64_t playMs = LoadLe64(body + 40) / 10000;
  const std::uint64_t prerollMs = LoadLe64(body + 56);
  info.durationMs = static_cast<std::int64_t>(playMs > prerollMs ? playMs - prerollMs : 0);
  state.maxBitrate = LoadLe32(body + 76);
  info.bitrate = ClampToInt(state.maxBitrate);
}

void ReadContentDescription(AsfFile& file, TrackInfo& info) {
  std::uint8_t lengths[10];
  if (!file.Read(lengths, sizeof lengths)) return;
  const std::string title = ReadAsfValue(file, 0, LoadLe16(lengths));
  if (!title.empty()) info.title = title;
  const std::string author = ReadAsfValue(file, 0, LoadLe16(lengths + 2));
  if (!author.empty()) info.artist(ArtistRole::TrackArtist) = author;
}

enum class Descriptor { Album, AlbumArtist, Track, Genre, Year, Director, Composer, Picture, Skip };

Descriptor DescriptorOf(std::string_view name) noexcept {
  struct Entry {
    std::string_view name;
    Descriptor field;
  };
  // clang-format off
  static constexpr Entry kNames[] = {
      {"AlbumTitle", Descriptor::Album},     {"WM/AlbumTitle", Descriptor::Album},
      {"AlbumArtist", Descriptor::AlbumArtist}, {"WM/AlbumArtist", Descriptor::AlbumArtist},
      {"Description", Descriptor::Track},    {"WM/Track", Descriptor::Track},
      {"Genre", Descriptor::Genre},          {"WM/Genre", Descriptor::Genre},
      {"Year", Descriptor::Year},            {"WM/Year", Descriptor::Year},
      {"WM/Director", Descriptor::Director}, {"WM/Composer", Descriptor::Composer},
      {"WM/Picture", Descriptor::Picture},   {"TrackNumber", Descriptor::Track},
      {"WM/TrackNumber", Descriptor::Track},
  };
  // clang-format on
  for (const Entry& entry : kNames) {
    if (core::EqualsNoCase(name, entry.name)) return entry.field;
  }
  return Descriptor::Skip;
}

void ReadExtendedContentDescription(AsfFile& file, TrackInfo& info) {
  const auto count = ReadU16(file);
  if (!count) return;
  for (std::uint16_t i = 0; i < *count; ++i) {
    const auto nameLength = ReadU16(file);
    if (!nameLength) return;
    const std::string name = ReadAsfValue(file, 0, *nameLength);
    const auto type = ReadU16(file);
    const auto length = type ? ReadU16(file) : std::nullopt;
    if (!length) return;
    const Descriptor field = DescriptorOf(name);
    const std::int64_t valueEnd = file.tell() + *length;
    if (valueEnd > file.end()) return;
    if (field == Descriptor::Picture && *type == static_cast<std::uint16_t>(AsfValueType::Bytes)) {
      ReadWmPicture(file, *length, info);
    } else if (field != Descriptor::Skip && field != Descriptor::Picture) {
      const std::string value = ReadAsfValue(file, *type, *length);
      switch (field) {
        case Descriptor::Album:
          if (!value.empty()) info.album = value;
          break;
        case Descriptor::AlbumArtist:
          if (!value.empty()) info.artist(ArtistRole::AlbumArtist) = value;
          break;
        case Descriptor::Track: info.track = TagLeadingNumber(value); break;
        case Descriptor::Genre:
          if (!value.empty()) info.genre = value;
          break;
        case Descriptor::Year: info.year = TagLeadingNumber(value); break;
        case Descriptor::Director:
          if (!value.empty()) info.artist(ArtistRole::Conductor) = value;
          break;
        case Descriptor::Composer:
          if (!value.empty()) info.artist(ArtistRole::Composer) = value;
          break;
        case Descriptor::Picture:
        case Descriptor::Skip: break;
      }
    }
    // Every value ends where its length says, whatever was read of it.
    if (!file.Seek(valueEnd)) return;
  }
}

// An Extended Stream Properties object: skips its stream names and payload
// extension systems and handles the Stream Properties object it may carry.
void ReadExtendedStreamProperties(AsfFile& file, AsfState& state, TrackInfo& info) {
  std::uint8_t fixed[kExtendedStreamFixed];
  if (!file.Read(fixed, sizeof fixed)) return;
  const std::uint16_t nameCount = LoadLe16(fixed + 60);
  const std::uint16_t systemCount = LoadLe16(fixed + 62);
  for (std::uint16_t i = 0; i < nameCount; ++i) {
    const auto language = ReadU16(file);
    const auto length = language ? ReadU16(file) : std::nullopt;
    if (!length || !file.Skip(*length)) return;
  }
  for (std::uint16_t i = 0; i < systemCount; ++i) {
    std::uint8_t system[22];  // extension system GUID, data size, info length
    if (!file.Read(system, sizeof system) || !file.Skip(LoadLe32(system + 18))) return;
  }
  const std::int64_t start = file.tell();
  std::uint8_t header[kObjectHeader];
  if (!file.Read(header, kObjectHeader)) return;
  const std::uint64_t size = LoadLe64(header + 16);
  if (!IsGuid(header, kStreamProperties) || size < kObjectHeader + kStreamPropertiesFixed) return;
  if (size > static_cast<std::uint64_t>(file.end() - start)) return;
  RangeGuard range(file, start + static_cast<std::int64_t>(size));
  ReadStreamProperties(file, state, info);
}

void ReadHeaderExtension(AsfFile& file, AsfState& state, TrackInfo& info) {
  if (!file.Skip(kHeaderExtensionFixed)) return;
  while (file.left() >= kObjectHeader) {
    const std::int64_t start = file.tell();
    std::uint8_t header[kObjectHeader];
    if (!file.Read(header, kObjectHeader)) return;
    const std::uint64_t size = LoadLe64(header + 16);
    if (size < kObjectHeader || size > static_cast<std::uint64_t>(file.end() - start)) return;
    const auto objectEnd = start + static_cast<std::int64_t>(size);
    if (IsGuid(header, kExtendedStreamProperties) && size >= kObjectHeader + kExtendedStreamFixed) {
      RangeGuard range(file, objectEnd);
      ReadExtendedStreamProperties(file, state, info);
    }
    if (!file.Seek(objectEnd)) return;
  }
}

}  // namespace

int ReadAsfStream(const std::string& path, TrackInfo& info) {
  AsfFile file;
  if (!file.Open(path)) return -1;
  std::uint8_t header[kObjectHeader + 6];
  if (!file.Read(header, sizeof header) || !IsGuid(header, kHeaderObject)) return -1;
  const std::uint64_t headerSize = LoadLe64(header + 16);
  const std::uint32_t objectCount = LoadLe32(header + kObjectHeader);
  const std::int64_t headerEnd = static_cast<std::int64_t>(std::min<std::uint64_t>(headerSize, file.size()));
  AsfState state;

  {
    RangeGuard headerRange(file, headerEnd);
    for (std::uint32_t i = 0; i < objectCount && i < kMaxHeaderObjects; ++i) {
      const std::int64_t start = file.tell();
      std::uint8_t object[kObjectHeader];
      if (file.left() < kObjectHeader || !file.Read(object, kObjectHeader)) break;
      const std::uint64_t size = LoadLe64(object + 16);
      if (size < kObjectHeader || size > static_cast<std::uint64_t>(headerEnd - start)) break;
      const auto objectEnd = start + static_cast<std::int64_t>(size);
      {
        RangeGuard range(file, objectEnd);
        if (IsGuid(object, kFileProperties)) {
          ReadFileProperties(file, state, info);
        } else if (IsGuid(object, kContentDescription)) {
          ReadContentDescription(file, info);
        } else if (IsGuid(object, kExtendedContentDescription)) {
          ReadExtendedContentDescription(file, info);
        } else if (IsGuid(object, kStreamProperties)) {
          ReadStreamProperties(file, state, info);
        } else if (IsGuid(object, kHeaderExtension)) {
          ReadHeaderExtension(file, state, info);
        }
      }
      if (!file.Seek(objectEnd)) break;
    }
  }

  // The Data object follows the Header object.
  std::uint8_t data[kObjectHeader];
  if (headerSize <= static_cast<std::uint64_t>(file.size()) && file.Seek(static_cast<std::int64_t>(headerSize)) &&
      file.Read(data, kObjectHeader) && IsGuid(data, kDataObject) && info.durationMs > 0) {
    const std::uint64_t dataSize = LoadLe64(data + 16);
    const std::uint64_t bitrate = dataSize > UINT64_MAX / 8000
                                      ? dataSize / static_cast<std::uint64_t>(info.durationMs) * 8000
                                      : dataSize * 8000 / static_cast<std::uint64_t>(info.durationMs);
    info.bitrate = bitrate > INT_MAX ? INT_MAX : static_cast<int>(bitrate);
  }
  return 0;
}

}  // namespace metadata
