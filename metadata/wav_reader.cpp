// RIFF WAVE reader. Chunks are walked from offset 12; every chunk size is
// checked against the file before its body is read, chunk bodies of odd
// size are followed by the pad byte that RIFF requires, and the walk stops
// after kMaxChunks chunks so a file of tiny chunks cannot keep it busy.
//
// INFO sub-chunks used:
//   INAM title          IART track artist      ITRK track (leading number)
//   IALB, IPRD album    IAAR album artist      ICRD, IYER year (leading number)
//   IGRE, IGNR genre    ICOM, IMUS composer
//   ICMT comment
#include "metadata/wav_reader.h"

#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include "metadata/id3_frames.h"
#include "metadata/input_file.h"

namespace metadata {
namespace {

constexpr int kMaxChunks = 4096;
constexpr std::uint32_t kMinInfoList = 9;
constexpr std::uint32_t kMaxInfoList = 65536;
constexpr std::uint32_t kMaxInfoText = 2048;
constexpr std::uint64_t kCanonicalHeader = 44;  // header bytes before the samples of a plain PCM file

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
  else if (IdIs(id, "ITRK"))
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
  std::uint16_t formatTag = 0, channels = 0, bitsPerSample = 0;
  std::uint32_t sampleRate = 0;
  bool haveData = false;
  std::uint64_t dataSize = 0;

  std::uint64_t offset = 12;
  for (int chunk = 0; chunk < kMaxChunks && offset + 8 < fileSize; ++chunk) {
    std::array<std::uint8_t, 8> header{};
    if (!file->ReadExactly(offset, header)) break;
    const std::uint64_t size = LoadLe32(&header[4]);
    if (IdIs(&header[0], "fmt ")) {
      std::array<std::uint8_t, 16> fmt{};
      if (file->ReadExactly(offset + 8, fmt)) {
        formatTag = LoadLe16(&fmt[0]);
        channels = LoadLe16(&fmt[2]);
        sampleRate = LoadLe32(&fmt[4]);
        bitsPerSample = LoadLe16(&fmt[14]);
        fmtSize = size;
      }
    } else if (IdIs(&header[0], "data")) {
      haveData = true;
      dataSize = size;
    } else if (IdIs(&header[0], "LIST") && size >= kMinInfoList && size <= kMaxInfoList) {
      auto list = file->ReadRange(offset + 8, size, kMaxInfoList);
      if (list && std::memcmp(list->data(), "INFO", 4) == 0) ReadInfoList(*list, info);
    }
    offset += 8 + size + (size & 1);
  }

  if ((fmtSize != 16 && fmtSize != 18) || formatTag != 1 || channels < 1) return -1;
  const std::uint64_t data = haveData ? dataSize : (fileSize > kCanonicalHeader ? fileSize - kCanonicalHeader : 0);
  const std::uint64_t byteRate = std::uint64_t{(bitsPerSample + 7u) / 8u} * sampleRate * channels;
  if (byteRate == 0) return -1;
  info.bitrate = ClampInt(static_cast<std::int64_t>(byteRate * 8));
  info.sampleRate = ClampInt(sampleRate);
  info.channels = channels;
  info.durationMs = static_cast<std::int64_t>((data / byteRate) * 1000 + ((data % byteRate) * 1000) / byteRate);
  return 0;
}

}  // namespace metadata
