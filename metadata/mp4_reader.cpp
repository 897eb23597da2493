// MP4 / M4A readers.
//
// The atom walker reads only atom headers and the few small bodies it needs,
// through a file cursor that refuses every read or seek outside the file.
// Atom sizes come from the file and are never trusted: a child is searched
// only inside its parent's body, every search advances by at least one atom
// header, and bodies are read only when they fit in both parent and file.
#include "metadata/mp4_reader.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "core/text.h"
#include "metadata/input_file.h"
#include "metadata/stream_values.h"
#include "metadata/tag_text.h"
#include "metadata/vorbis_comment.h"

namespace metadata {
namespace {

constexpr std::int64_t kAtomHeader = 8;
// Item-list children larger than this (a cover of more than 16 MiB) end the
// walk: nothing in a tag needs more.
constexpr std::int64_t kMaxIlstChild = 16 * 1024 * 1024 + 8;
// The value of an item starts after the data atom's header and its type
// and locale words.
constexpr std::size_t kItemValueOffset = 16;
// Item bodies are read into buffers of at least this size, so the fixed
// positions of numeric values are always readable (as zeros when absent).
constexpr std::size_t kMinItemBody = 22;
// Offset of the 16-bit sample rate inside an audio sample entry, counted
// from the entry's header.
constexpr std::int64_t kSampleRateOffset = 32;
// Bytes of an audio sample entry before its child atoms.
constexpr std::int64_t kAudioSampleEntryFields = 28;
// The ALAC configuration: version and flags, then frame length (4),
// compatible version, bit depth, three tuning bytes and channels (1 each),
// maximum run (2), maximum frame bytes, average bitrate and sample rate (4
// each).
constexpr std::int64_t kAlacConfig = 28;
constexpr std::size_t kAlacBitDepth = 9;
constexpr std::size_t kAlacChannels = 13;
constexpr std::size_t kAlacSampleRate = 24;
// An esds descriptor chain is a few dozen bytes; more is not read.
constexpr std::int64_t kMaxEsdsBody = 4096;

using Mp4File = SeekableFile;

int ClampToInt(std::int64_t value) noexcept {
  if (value > INT_MAX) return INT_MAX;
  if (value < 0) return 0;
  return static_cast<int>(value);
}

// Searches, from the file's current position, the atoms that follow each
// other there for one of type `type` (ASCII case ignored), looking no
// further than `limit` bytes. Returns the atom's offset from where the
// search started, with its size in `size` and the file right after its
// header; -1 when an atom header cannot be read, declares a size below 8
// (which also excludes 64-bit and to-the-end sizes), or the limit is reached.
std::int64_t FindMp4Atom(Mp4File& file, std::string_view type, std::int64_t limit, std::uint32_t& size) {
  const std::int64_t start = file.tell();
  limit = std::min(limit, file.size() - start);
  std::int64_t offset = 0;
  while (offset < limit) {
    std::uint8_t header[kAtomHeader];
    if (!file.Seek(start + offset) || !file.Read(header, kAtomHeader)) return -1;
    const std::uint32_t atomSize = LoadBe32(header);
    if (atomSize < kAtomHeader) return -1;
    if (core::EqualsNoCase(type, std::string_view(reinterpret_cast<const char*>(header + 4), 4))) {
      size = atomSize;
      return offset;
    }
    offset += atomSize;
  }
  return -1;
}

// Bytes between an intermediate atom's header and its first child.
std::int64_t ChildrenOffset(std::string_view type) noexcept {
  if (type == "meta") return 4;                        // version and flags
  if (type == "stsd") return 8;                        // version, flags, entry count
  if (type == "mp4a") return kAudioSampleEntryFields;  // the audio sample entry's fields
  return 0;
}

// Follows a ":"-separated path of atom types from the start of the file,
// each one searched inside the body of the one before. Returns the absolute
// offset of the last atom's header, with its size in `size` and the file
// right after that header; -1 when any step is missing.
std::int64_t FindMp4AtomPath(std::string_view path, Mp4File& file, std::uint32_t& size) {
  if (!file.Seek(0)) return -1;
  std::int64_t limit = file.size();
  std::int64_t found = -1;
  const auto types = core::Tokenize(path, ":");
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::int64_t start = file.tell();
    const std::int64_t offset = FindMp4Atom(file, types[i], limit, size);
    if (offset < 0) return -1;
    found = start + offset;
    limit = std::int64_t{size} - kAtomHeader;
    if (i + 1 < types.size()) {
      const std::int64_t skip = ChildrenOffset(types[i]);
      if (skip > limit || !file.Skip(skip)) return -1;
      limit -= skip;
    }
  }
  return found;
}

std::string_view ItemText(std::span<const std::uint8_t> value) noexcept {
  if (value.empty()) return {};
  const auto* chars = reinterpret_cast<const char*>(value.data());
  const void* nul = std::memchr(chars, 0, value.size());
  return {chars, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - chars) : value.size()};
}

void SetText(std::string& field, std::string_view text) {
  if (!text.empty()) field.assign(text);
}

// MIME of a cover picture: from its first bytes, else from the data atom's
// type word (13 JPEG, 14 PNG, 27 BMP), else JPEG.
std::string CoverMime(std::span<const std::uint8_t> picture, std::uint32_t dataType) {
  if (picture.size() >= 3 && picture[0] == 0xFF && picture[1] == 0xD8 && picture[2] == 0xFF) return "image/jpeg";
  if (picture.size() >= 8 && std::memcmp(picture.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return "image/png";
  if (picture.size() >= 2 && picture[0] == 'B' && picture[1] == 'M') return "image/bmp";
  if (dataType == 14) return "image/png";
  if (dataType == 27) return "image/bmp";
  return "image/jpeg";
}

// Applies one item-list child. `body` is the child's body (after its
// header), at least kMinItemBody bytes, zero-filled beyond the file's bytes.
void ApplyItem(std::string_view type, std::span<const std::uint8_t> body, std::size_t storedLength, TrackInfo& info) {
  // The data atom's own size bounds its value when it fits in the child.
  std::size_t valueEnd = storedLength;
  const std::uint32_t dataSize = LoadBe32(body.data());
  if (dataSize >= kItemValueOffset && dataSize <= storedLength) valueEnd = dataSize;
  const std::span<const std::uint8_t> value = valueEnd > kItemValueOffset
                                                  ? body.subspan(kItemValueOffset, valueEnd - kItemValueOffset)
                                                  : std::span<const std::uint8_t>{};
  // Fixed positions read from the zero-filled buffer, never past it.
  const std::uint8_t* fixed = body.data() + kItemValueOffset;

  // clang-format off
  if (type == "\xA9nam") SetText(info.title, ItemText(value));
  else if (type == "\xA9" "ART" || type == "\xA9" "art") SetText(info.artist(ArtistRole::Artist), ItemText(value));
  else if (type == "\xA9" "alb") SetText(info.album, ItemText(value));
  else if (type == "\xA9" "cmt") SetText(info.comment, ItemText(value));
  else if (type == "\xA9" "dir") SetText(info.artist(ArtistRole::Conductor), ItemText(value));
  else if (type == "\xA9" "wrt") SetText(info.artist(ArtistRole::Composer), ItemText(value));
  else if (type == "\xA9" "gen") SetText(info.genre, ItemText(value));
  else if (type == "\xA9" "day") info.year = TagLeadingNumber(ItemText(value));
  else if (type == "trkn") info.track = LoadBe16(fixed + 2);
  else if (type == "disk") info.disc = LoadBe16(fixed + 2);
  else if (type == "gnre") info.genre = GenreName(static_cast<int>(fixed[1]) - 1);
  // clang-format on
  else if (type == "covr" && !value.empty()) {
    std::string mime = CoverMime(value, LoadBe32(body.data() + 8) & 0xFFFFFF);
    const PictureFormat format = mime == "image/jpeg"  ? PictureFormat::Jpeg
                                 : mime == "image/png" ? PictureFormat::Png
                                                       : PictureFormat::Other;
    info.pictures.Offer(PictureSource::Mp4, format, std::move(mime), value);
  }
  // "\xA9grp", "tmpo" and "cpil" are recognised by format but not stored.
}

struct Descriptors {
  int objectType = 0;
  int frequencyIndex = -1;
  int channelConfig = -1;
  std::uint32_t averageBitrate = 0;
};

// A cursor over the esds body; every read is checked.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  bool Skip(std::size_t count) noexcept {
    if (count > bytes_.size() - pos_) return false;
    pos_ += count;
    return true;
  }
  std::optional<std::uint8_t> Byte() noexcept {
    if (pos_ >= bytes_.size()) return std::nullopt;
    return bytes_[pos_++];
  }
  bool Read(std::uint8_t* out, std::size_t count) noexcept {
    if (count > bytes_.size() - pos_) return false;
    std::memcpy(out, bytes_.data() + pos_, count);
    pos_ += count;
    return true;
  }
  // Expects descriptor tag `tag` and skips its length field (one to four
  // bytes, seven bits each, high bit set on all but the last).
  bool Descriptor(std::uint8_t tag) noexcept {
    const auto found = Byte();
    if (!found || *found != tag) return false;
    for (int i = 0; i < 4; ++i) {
      const auto b = Byte();
      if (!b) return false;
      if ((*b & 0x80) == 0) return true;
    }
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Reads the ES, decoder-config and decoder-specific descriptors of an esds
// body. A tag that does not match, or bytes that run out, end the parsing
// with what was read so far.
Descriptors ParseEsds(std::span<const std::uint8_t> body) {
  Descriptors out;
  ByteCursor cursor(body);
  if (!cursor.Skip(4) || !cursor.Descriptor(3)) return out;  // version, flags; ES descriptor
  std::uint8_t es[3];
  if (!cursor.Read(es, 3)) return out;                     // ES ID, flags
  if ((es[2] & 0x80) != 0 && !cursor.Skip(2)) return out;  // depends-on ES ID
  if ((es[2] & 0x40) != 0) {                               // URL
    const auto length = cursor.Byte();
    if (!length || !cursor.Skip(*length)) return out;
  }
  if ((es[2] & 0x20) != 0 && !cursor.Skip(2)) return out;  // OCR ES ID
  if (!cursor.Descriptor(4)) return out;
  // Object type, stream type, buffer size (3), maximum bitrate (4).
  std::uint8_t config[13];
  if (!cursor.Read(config, sizeof config)) return out;
  out.averageBitrate = LoadBe32(config + 9);
  if (!cursor.Descriptor(5)) return out;
  std::uint8_t asc[2];
  if (!cursor.Read(asc, 2)) return out;
  out.objectType = asc[0] >> 3;
  out.frequencyIndex = ((asc[0] & 7) << 1) | (asc[1] >> 7);
  out.channelConfig = (asc[1] >> 3) & 15;
  return out;
}

// Sampling rates of the audio specific configuration's frequency index.
constexpr int kAacSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

std::string AacProfile(int objectType, int sampleRate, int channels, int bitrate) {
  if (objectType != 2 && objectType != 17) return {};
  if (sampleRate < 8000 || sampleRate > 48000) return {};
  if (channels <= 2 && bitrate <= 320000) return "AAC_ISO_320";
  if (channels <= 2 && bitrate <= 576000) return "AAC_ISO";
  if (channels <= 6 && bitrate <= 1440000) return "AAC_MULT5_ISO";
  return {};
}

// Duration in milliseconds from the movie header's time scale and
// duration. The scale is reduced by tens against the factor first, as
// exact as the numbers allow; a zero scale gives no duration.
std::int64_t MovieDurationMs(std::uint64_t timeScale, std::uint64_t duration) noexcept {
  if (timeScale == 0) return 0;
  std::uint64_t factor = 1000;
  while (timeScale % 10 == 0 && factor > 9) {
    timeScale /= 10;
    factor /= 10;
  }
  if (duration > UINT64_MAX / factor) return static_cast<std::int64_t>(duration / timeScale * factor);
  const std::uint64_t ms = factor * duration / timeScale;
  return ms > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(ms);
}

// Reads the movie header. Returns false only when it exists but its times
// cannot be read.
bool ReadMovieHeader(Mp4File& file, TrackInfo& info) {
  std::uint32_t size = 0;
  if (FindMp4AtomPath("moov:mvhd", file, size) < 0) return true;
  std::uint8_t version[4];
  if (!file.Read(version, 4)) return false;
  if (version[0] == 1) {
    // Creation and modification times (8 each), scale (4), duration (8).
    std::uint8_t fields[28];
    if (!file.Read(fields, sizeof fields)) return false;
    info.durationMs = MovieDurationMs(LoadBe32(fields + 16), LoadBe64(fields + 20));
  } else {
    std::uint8_t fields[16];
    if (!file.Read(fields, sizeof fields)) return false;
    info.durationMs = MovieDurationMs(LoadBe32(fields + 8), LoadBe32(fields + 12));
  }
  return true;
}

std::optional<int> SampleEntryRate(Mp4File& file, std::int64_t entry) {
  std::uint8_t rate[2];
  if (!file.Seek(entry + kSampleRateOffset) || !file.Read(rate, 2)) return std::nullopt;
  return LoadBe16(rate);
}

// Reads the AAC sample entry at `entry` (its size `size`) with its esds.
void ReadAacEntry(Mp4File& file, std::int64_t entry, std::uint32_t size, TrackInfo& info, int& objectType,
                  int& bitrate) {
  if (const auto rate = SampleEntryRate(file, entry)) info.sampleRate = *rate;
  const std::int64_t children = entry + kAtomHeader + kAudioSampleEntryFields;
  const std::int64_t limit = std::int64_t{size} - kAtomHeader - kAudioSampleEntryFields;
  if (limit <= 0 || !file.Seek(children)) return;
  std::uint32_t esdsSize = 0;
  if (FindMp4Atom(file, "esds", limit, esdsSize) < 0) return;
  const std::int64_t bodyLength = std::min<std::int64_t>(std::int64_t{esdsSize} - kAtomHeader, kMaxEsdsBody);
  std::vector<std::uint8_t> body(static_cast<std::size_t>(std::max<std::int64_t>(bodyLength, 0)));
  if (!file.Read(body.data(), static_cast<std::int64_t>(body.size()))) return;
  const Descriptors found = ParseEsds(body);
  objectType = found.objectType;
  bitrate = ClampToInt(found.averageBitrate);
  if (found.channelConfig >= 0) info.channels = found.channelConfig == 7 ? 8 : found.channelConfig;
  // The entry's 16-bit field cannot hold rates above 65535; encoders write 0
  // there and the decoder configuration carries the rate.
  if (info.sampleRate == 0 && found.frequencyIndex >= 0 && found.frequencyIndex < 13) {
    info.sampleRate = kAacSampleRates[found.frequencyIndex];
  }
}

// Reads the ALAC sample entry at `entry` (its size `size`). The rate,
// channels and bit depth come from the ALAC configuration atom inside the
// entry, whose rate is 32-bit; the entry's own 16.16 rate field cannot hold
// rates above 65535 (176.4 and 192 kHz), so it is only the fallback, as it
// is for fields the configuration leaves 0.
void ReadAlacEntry(Mp4File& file, std::int64_t entry, std::uint32_t size, TrackInfo& info) {
  if (const auto rate = SampleEntryRate(file, entry)) info.sampleRate = *rate;
  const std::int64_t limit = std::int64_t{size} - kAtomHeader - kAudioSampleEntryFields;
  std::uint32_t configSize = 0;
  if (limit <= 0 || !file.Seek(entry + kAtomHeader + kAudioSampleEntryFields) ||
      FindMp4Atom(file, "alac", limit, configSize) < 0 || configSize < kAtomHeader + kAlacConfig ||
      configSize > limit) {
    return;
  }
  std::uint8_t config[kAlacConfig];
  if (!file.Read(config, kAlacConfig)) return;
  if (const int rate = KnownInt(LoadBe32(config + kAlacSampleRate))) info.sampleRate = rate;
  if (config[kAlacChannels] != 0) info.channels = config[kAlacChannels];
  if (config[kAlacBitDepth] != 0) info.bitsPerSample = config[kAlacBitDepth];
}

}  // namespace

int ReadMp4Tags(const std::string& path, TrackInfo& info) {
  Mp4File file;
  if (!file.Open(path)) return -1;
  std::uint32_t ilstSize = 0;
  const std::int64_t ilst = FindMp4AtomPath("moov:udta:meta:ilst", file, ilstSize);
  if (ilst < 0) return -1;

  const std::int64_t end = std::min<std::int64_t>(ilst + ilstSize, file.size());
  std::int64_t pos = ilst + kAtomHeader;
  // Each child is at least 8 bytes, so this ends within (end - pos) / 8 steps.
  while (end - pos >= kAtomHeader) {
    std::uint8_t header[kAtomHeader];
    if (!file.Seek(pos) || !file.Read(header, kAtomHeader)) break;
    const std::int64_t childSize = LoadBe32(header);
    if (childSize < kAtomHeader || childSize > kMaxIlstChild || childSize > end - pos) break;
    const auto bodyLength = static_cast<std::size_t>(childSize - kAtomHeader);
    std::vector<std::uint8_t> body(std::max(bodyLength, kMinItemBody), 0);
    if (!file.Read(body.data(), static_cast<std::int64_t>(bodyLength))) break;
    ApplyItem(std::string_view(reinterpret_cast<const char*>(header + 4), 4), body, bodyLength, info);
    pos += childSize;
  }
  return 0;
}

int ReadMp4Stream(const std::string& path, TrackInfo& info) {
  Mp4File file;
  if (!file.Open(path)) return -1;
  info.channels = 2;
  int bitrate = 0;
  int objectType = 0;
  if (!ReadMovieHeader(file, info)) return -1;

  std::uint32_t size = 0;
  const std::int64_t alac = FindMp4AtomPath("moov:trak:mdia:minf:stbl:stsd:alac", file, size);
  if (alac >= 0) {
    ReadAlacEntry(file, alac, size, info);
  } else {
    const std::int64_t mp4a = FindMp4AtomPath("moov:trak:mdia:minf:stbl:stsd:mp4a", file, size);
    if (mp4a >= 0) ReadAacEntry(file, mp4a, size, info, objectType, bitrate);
  }

  if (bitrate == 0 && info.durationMs > 0) {
    // Bits per second over whole seconds of the file, as players show it;
    // streams of a second or less use the media data's exact rate instead.
    std::uint32_t mdatSize = 0;
    if (info.durationMs > 1000) {
      bitrate = ClampToInt(file.size() * 8 / (info.durationMs / 1000));
    } else if (file.Seek(0) && FindMp4Atom(file, "mdat", file.size(), mdatSize) >= 0) {
      bitrate = ClampToInt(std::int64_t{mdatSize} * 8000 / info.durationMs);
    }
  }
  info.bitrate = bitrate;
  info.dlnaProfile = AacProfile(objectType, info.sampleRate, info.channels, bitrate);
  return 0;
}

}  // namespace metadata
