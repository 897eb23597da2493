// RIFF WAVE reader. Chunks are walked from offset 12; every chunk size is
// checked against the file before its body is read, chunk bodies of odd
// size are followed by the pad byte that RIFF requires, and the walk stops
// after kMaxChunks chunks so a file of tiny chunks cannot keep it busy.
//
// Stream values come from integer PCM and IEEE float samples, plain or in
// WAVE_FORMAT_EXTENSIBLE (whose valid bits give the bit depth); compressed
// formats get none, since their sizes do not follow from the fmt chunk.
//
// Tags: an ID3 chunk ("id3 " or "ID3 ", as taggers write them) is applied
// after the LIST INFO texts, so its frames win where both set a field and
// INFO fills the rest. INFO sub-chunks used:
//   INAM title          IART track artist      ITRK, IPRT track (leading number)
//   IALB, IPRD album    IAAR album artist      ICRD, IYER year (leading number)
//   IGRE, IGNR genre    ICOM, IMUS composer
//   ICMT comment
#include "metadata/wav_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "metadata/id3_frames.h"
#include "metadata/input_file.h"

namespace metadata {
namespace {

constexpr int kMaxChunks = 4096;
constexpr std::uint32_t kMinInfoList = 9;
constexpr std::uint32_t kMaxInfoList = 65536;
constexpr std::uint32_t kMaxInfoText = 2048;
constexpr std::uint64_t kCanonicalHeader = 44;    // header bytes before the samples of a plain PCM file
constexpr std::uint64_t kMaxTagBytes = 64 << 20;  // larger ID3 chunks are not read

// Format tags of the fmt chunk.
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The fmt chunk of WAVE_FORMAT_EXTENSIBLE: the plain 16 bytes, the size of
// the extension (2), valid bits (2), channel mask (4) and the sub-format
// GUID (16), whose first two bytes are a format tag and whose other 14 are
// the same for every format defined that way.
constexpr std::size_t kFmtPlain = 16;
constexpr std::size_t kFmtExtensible = 40;
constexpr std::uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// What the fmt chunk says about the samples.
struct WaveFormat {
  bool uncompressed = false;  // integer PCM or IEEE float
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t containerBits = 0;  // bits each sample takes in the file
  std::uint16_t validBits = 0;      // bits that carry the signal
};

WaveFormat ParseFormat(std::span<const std::uint8_t> fmt) noexcept {
  WaveFormat format;
  if (fmt.size() < kFmtPlain) return format;
  std::uint16_t tag = LoadLe16(&fmt[0]);
  format.channels = LoadLe16(&fmt[2]);
  format.sampleRate = LoadLe32(&fmt[4]);
  format.containerBits = format.validBits = LoadLe16(&fmt[14]);
  if (tag == kFormatExtensible) {
    if (fmt.size() < kFmtExtensible || std::memcmp(&fmt[26], kSubFormatTail, sizeof kSubFormatTail) != 0) return format;
    const std::uint16_t valid = LoadLe16(&fmt[18]);
    if (valid != 0 && valid <= format.containerBits) format.validBits = valid;
    tag = LoadLe16(&fmt[24]);
  }
  format.uncompressed = tag == kFormatPcm || tag == kFormatFloat;
  return format;
}

bool IdIs(const std::uint8_t* p, const char (&id)[5]) noexcept { return std::memcmp(p, id, 4) == 0; }

int ClampInt(std::int64_t value) noexcept {
  return value > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(value);
}

void ApplyInfoText(const std::uint8_t* id, std::string_view text, TrackInfo& info) {
  // A text ends at its first zero byte, as the terminated copy of it would.
  text = text.substr(0, text.find('\0'));
  std::string value(text);
  if (IdIs(id, "INAM"))
    info.title = value;
  else if (IdIs(id, "IALB") || IdIs(id, "IPRD"))
    info.album = value;
  else if (IdIs(id, "IGRE") || IdIs(id, "IGNR"))
    info.genre = value;
  else if (IdIs(id, "ICMT"))
    info.comment = value;
  else if (IdIs(id, "IART"))
    info.artist(ArtistRole::TrackArtist) = value;
  else if (IdIs(id, "IAAR"))
    info.artist(ArtistRole::AlbumArtist) = value;
  else if (IdIs(id, "ICOM") || IdIs(id, "IMUS"))
    info.artist(ArtistRole::Composer) = value;
  else if (IdIs(id, "ITRK") || IdIs(id, "IPRT"))
    info.track = ClampInt(LeadingNumber(text));
  else if (IdIs(id, "ICRD") || IdIs(id, "IYER"))
    info.year = ClampInt(LeadingNumber(text));
}

// Walks the sub-chunks of a LIST body that begins with "INFO".
void ReadInfoList(const std::vector<std::uint8_t>& list, TrackInfo& info) {
  const std::size_t size = list.size();
  std::size_t pos = 4;
  while (pos + 8 < size) {
    const std::uint8_t* id = &list[pos];
    const std::uint64_t textSize = LoadLe32(&list[pos + 4]);
    const std::size_t textStart = pos + 8;
    if (textSize <= kMaxInfoText) {
      std::size_t available = size - textStart;
      std::size_t length = textSize < available ? static_cast<std::size_t>(textSize) : available;
      ApplyInfoText(id, std::string_view(reinterpret_cast<const char*>(&list[textStart]), length), info);
    }
    std::uint64_t next = textStart + textSize;
    if (next >= size) break;
    pos = static_cast<std::size_t>(next);
    while (pos < size && list[pos] == 0) ++pos;  // pad bytes
  }
}

}  // namespace

int ReadWavTags(const std::string& path, TrackInfo& info) {
  auto file = InputFile::Open(path);
  if (!file) return -1;
  std::array<std::uint8_t, 12> riff{};
  if (!file->ReadExactly(0, riff) || !IdIs(&riff[0], "RIFF") || !IdIs(&riff[8], "WAVE")) return -1;

  const std::uint64_t fileSize = file->size();
  std::uint64_t fmtSize = 0;
  WaveFormat format;
  bool haveData = false;
  std::uint64_t dataSize = 0;
  std::optional<std::vector<std::uint8_t>> id3;

  std::uint64_t offset = 12;
  for (int chunk = 0; chunk < kMaxChunks && offset + 8 < fileSize; ++chunk) {
    std::array<std::uint8_t, 8> header{};
    if (!file->ReadExactly(offset, header)) break;
    const std::uint64_t size = LoadLe32(&header[4]);
    if (IdIs(&header[0], "fmt ")) {
      std::array<std::uint8_t, kFmtExtensible> fmt{};
      const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, fmt.size()));
      const std::size_t got = file->ReadAt(offset + 8, std::span(fmt).first(wanted));
      if (got >= kFmtPlain) {
        format = ParseFormat(std::span(fmt).first(got));
        fmtSize = size;
      }
    } else if (IdIs(&header[0], "data")) {
      haveData = true;
      dataSize = size;
    } else if (IdIs(&header[0], "LIST") && size >= kMinInfoList && size <= kMaxInfoList) {
      auto list = file->ReadRange(offset + 8, size, kMaxInfoList);
      if (list && std::memcmp(list->data(), "INFO", 4) == 0) ReadInfoList(*list, info);
    } else if ((IdIs(&header[0], "id3 ") || IdIs(&header[0], "ID3 ")) && !id3) {
      id3 = file->ReadRange(offset + 8, size, kMaxTagBytes);
    }
    offset += 8 + size + (size & 1);
  }

  if (id3) {
    if (Id3TagPtr tag = ParseId3Tag(*id3)) ApplyId3Frames(*tag, info);
  }

  if (fmtSize < kFmtPlain || !format.uncompressed || format.channels < 1) return -1;
  const std::uint64_t data = haveData ? dataSize : (fileSize > kCanonicalHeader ? fileSize - kCanonicalHeader : 0);
  const std::uint64_t byteRate = std::uint64_t{(format.containerBits + 7u) / 8u} * format.sampleRate * format.channels;
  if (byteRate == 0) return -1;
  info.bitrate = ClampInt(static_cast<std::int64_t>(byteRate * 8));
  info.sampleRate = ClampInt(format.sampleRate);
  info.channels = format.channels;
  info.bitsPerSample = format.validBits;
  info.durationMs = static_cast<std::int64_t>((data / byteRate) * 1000 + ((data % byteRate) * 1000) / byteRate);
  return 0;
}

}  // namespace metadata
