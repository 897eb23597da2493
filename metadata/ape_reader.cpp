// Monkey's Audio reader. Only the headers and the tag are read; the
// compressed frames are never touched.
//
// Layout of the header fields (little-endian):
//   version >= 3980: "MAC ", version (2), padding (2), descriptor bytes (4),
//     header bytes, seek table bytes, header data bytes, frame data bytes,
//     frame data bytes (high), terminating data bytes (4 each), MD5 (16);
//     then at the descriptor's size from its start: compression level (2),
//     format flags (2), blocks per frame, final frame blocks, total frames
//     (4 each), bits per sample, channels (2 each), sample rate (4).
//   older: "MAC ", version, compression level, format flags, channels (2
//     each), sample rate, header bytes, terminating bytes, total frames,
//     final frame blocks (4 each); bits and blocks per frame follow from the
//     flags, the version and the compression level.
#include "metadata/ape_reader.h"

#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/text.h"
#include "metadata/id3_frames.h"
#include "metadata/input_file.h"
#include "metadata/stream_values.h"
#include "metadata/vorbis_comment.h"

namespace metadata {
namespace {

constexpr std::uint64_t kId3v1Size = 128;
constexpr std::uint64_t kApeFooterSize = 32;
constexpr std::uint64_t kMaxTagBytes = 64 << 20;  // larger APE tags are not read
// An item is at least its two length words, a one-byte key and its zero.
constexpr std::uint64_t kMinItemSize = 10;
constexpr std::uint32_t kHeaderFlag = 1u << 29;   // set in a tag's header, clear in its footer
constexpr std::uint32_t kItemTypeMask = 3u << 1;  // 0: UTF-8 text

constexpr std::uint16_t kDescriptorVersion = 3980;
constexpr std::size_t kDescriptorSize = 52;
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kOldHeaderSize = 32;
constexpr std::uint16_t kFlag8Bit = 1;
constexpr std::uint16_t kFlag24Bit = 8;
constexpr std::uint16_t kCompressionExtraHigh = 4000;

bool HasId3v1(const InputFile& file) {
  std::array<std::uint8_t, 3> tag{};
  return file.size() >= kId3v1Size && file.ReadExactly(file.size() - kId3v1Size, tag) &&
         std::memcmp(tag.data(), "TAG", 3) == 0;
}

void ApplyApeItem(std::string_view key, std::string_view value, TrackInfo& info) {
  value = value.substr(0, value.find('\0'));  // the first of several texts
  if (value.empty()) return;
  if (core::EqualsNoCase(key, "Title"))
    info.title = value;
  else if (core::EqualsNoCase(key, "Artist"))
    info.artist(ArtistRole::Artist) = value;
  else if (core::EqualsNoCase(key, "Album"))
    info.album = value;
  else if (core::EqualsNoCase(key, "Album Artist") || core::EqualsNoCase(key, "AlbumArtist"))
    info.artist(ArtistRole::AlbumArtist) = value;
  else if (core::EqualsNoCase(key, "Composer"))
    info.artist(ArtistRole::Composer) = value;
  else if (core::EqualsNoCase(key, "Genre"))
    info.genre = value;
  else if (core::EqualsNoCase(key, "Comment"))
    info.comment = value;
  else if (core::EqualsNoCase(key, "Track"))
    info.track = TagLeadingNumber(value);
  else if (core::EqualsNoCase(key, "Disc"))
    info.disc = TagLeadingNumber(value);
  else if (core::EqualsNoCase(key, "Year"))
    info.year = TagLeadingNumber(value);
}

// Walks `count` items of an APE tag body; stops at the first item that does
// not fit in what is left of the body.
void ApplyApeItems(std::span<const std::uint8_t> items, std::uint64_t count, TrackInfo& info) {
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count && items.size() - pos >= kMinItemSize; ++i) {
    const std::uint64_t valueSize = LoadLe32(&items[pos]);
    const std::uint32_t flags = LoadLe32(&items[pos + 4]);
    const std::size_t keyStart = pos + 8;
    const auto* keyEnd = static_cast<const std::uint8_t*>(std::memchr(&items[keyStart], 0, items.size() - keyStart));
    if (!keyEnd) return;
    const std::size_t valueStart = static_cast<std::size_t>(keyEnd - items.data()) + 1;
    if (valueSize > items.size() - valueStart) return;
    if ((flags & kItemTypeMask) == 0) {
      const auto* bytes = reinterpret_cast<const char*>(items.data());
      ApplyApeItem(std::string_view(bytes + keyStart, valueStart - 1 - keyStart),
                   std::string_view(bytes + valueStart, static_cast<std::size_t>(valueSize)), info);
    }
    pos = valueStart + static_cast<std::size_t>(valueSize);
  }
}

bool ReadApeTag(const InputFile& file, TrackInfo& info) {
  const std::uint64_t end = file.size() - (HasId3v1(file) ? kId3v1Size : 0);
  if (end < kApeFooterSize) return false;
  std::array<std::uint8_t, kApeFooterSize> footer{};
  if (!file.ReadExactly(end - kApeFooterSize, footer) || std::memcmp(footer.data(), "APETAGEX", 8) != 0) return false;
  const std::uint64_t tagSize = LoadLe32(&footer[12]);  // items and footer
  const std::uint64_t count = LoadLe32(&footer[16]);
  if ((LoadLe32(&footer[20]) & kHeaderFlag) != 0 || tagSize < kApeFooterSize || tagSize > end) return false;
  const std::uint64_t itemBytes = tagSize - kApeFooterSize;
  auto items = file.ReadRange(end - tagSize, itemBytes, kMaxTagBytes);
  if (!items) return false;
  ApplyApeItems(*items, count, info);
  return true;
}

bool ReadId3v1(const InputFile& file, TrackInfo& info) {
  if (!HasId3v1(file)) return false;
  auto bytes = file.ReadRange(file.size() - kId3v1Size, kId3v1Size, kId3v1Size);
  if (!bytes) return false;
  Id3TagPtr tag = ParseId3Tag(*bytes);
  if (!tag) return false;
  ApplyId3Frames(*tag, info);
  return true;
}

// Where "MAC " should be: after an ID3v2 tag that opens the file, else 0.
std::uint64_t StreamStart(const InputFile& file) {
  std::array<std::uint8_t, 10> head{};
  if (!file.ReadExactly(0, head) || std::memcmp(head.data(), "ID3", 3) != 0) return 0;
  std::uint64_t size = 0;
  for (int i = 6; i < 10; ++i) size = (size << 7) | (head[i] & 0x7F);
  const bool footer = (head[5] & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}

struct ApeHeader {
  std::uint32_t sampleRate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  std::uint32_t blocksPerFrame = 0;
  std::uint32_t finalFrameBlocks = 0;
  std::uint32_t totalFrames = 0;
};

std::optional<ApeHeader> ReadHeader(const InputFile& file) {
  const std::uint64_t start = StreamStart(file);
  std::array<std::uint8_t, kDescriptorSize> head{};
  if (file.ReadAt(start, head) < kOldHeaderSize || std::memcmp(head.data(), "MAC ", 4) != 0) return std::nullopt;
  const std::uint16_t version = LoadLe16(&head[4]);
  ApeHeader header;
  if (version >= kDescriptorVersion) {
    const std::uint64_t descriptorBytes = LoadLe32(&head[8]);
    std::array<std::uint8_t, kHeaderSize> fields{};
    if (descriptorBytes < kDescriptorSize || !file.ReadExactly(start + descriptorBytes, fields)) return std::nullopt;
    header.blocksPerFrame = LoadLe32(&fields[4]);
    header.finalFrameBlocks = LoadLe32(&fields[8]);
    header.totalFrames = LoadLe32(&fields[12]);
    header.bits = LoadLe16(&fields[16]);
    header.channels = LoadLe16(&fields[18]);
    header.sampleRate = LoadLe32(&fields[20]);
    return header;
  }
  const std::uint16_t compression = LoadLe16(&head[6]);
  const std::uint16_t flags = LoadLe16(&head[8]);
  header.channels = LoadLe16(&head[10]);
  header.sampleRate = LoadLe32(&head[12]);
  header.totalFrames = LoadLe32(&head[24]);
  header.finalFrameBlocks = LoadLe32(&head[28]);
  header.bits = (flags & kFlag8Bit) ? 8 : (flags & kFlag24Bit) ? 24 : 16;
  // Frames grew with the format's versions.
  if (version >= 3950)
    header.blocksPerFrame = 73728 * 4;
  else if (version >= 3900 || (version >= 3800 && compression == kCompressionExtraHigh))
    header.blocksPerFrame = 73728;
  else
    header.blocksPerFrame = 9216;
  return header;
}

}  // namespace

int ReadApeTags(const std::string& path, TrackInfo& info) {
  auto file = InputFile::Open(path);
  if (!file) return -1;
  return ReadApeTag(*file, info) || ReadId3v1(*file, info) ? 0 : -1;
}

int ReadApeStream(const std::string& path, TrackInfo& info) {
  auto file = InputFile::Open(path);
  if (!file) return 0;
  const auto header = ReadHeader(*file);
  if (!header) return 0;
  PcmLayout layout;
  layout.sampleRate = header->sampleRate;
  layout.channels = header->channels;
  layout.bitsPerSample = header->bits;
  if (header->blocksPerFrame > 0 && header->totalFrames > 0)
    layout.frames = std::uint64_t{header->totalFrames - 1} * header->blocksPerFrame + header->finalFrameBlocks;
  ApplyPcmLayout(layout, info);
  if (layout.frames && info.sampleRate > 0) info.bitrate = BitrateOf(file->size(), info.durationMs);
  return 0;
}

}  // namespace metadata
