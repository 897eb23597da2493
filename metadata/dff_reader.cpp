// DSDIFF reader. A file is one "FRM8" form of type "DSD " whose local chunks
// (4-byte ID, 64-bit big-endian size, body padded to an even length) may
// hold further chunks: "PROP" (after its 4-byte type "SND "), "DIIN" and
// "DST ". Every size is checked against the chunk that holds it and the
// file; each walk visits at most kMaxChunks chunks, so a file of tiny chunks
// cannot keep it busy.
#include "metadata/dff_reader.h"

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "metadata/id3_frames.h"
#include "metadata/input_file.h"
#include "metadata/stream_values.h"

namespace metadata {
namespace {

constexpr int kMaxChunks = 4096;
constexpr std::uint64_t kChunkHeader = 12;        // ID and 64-bit size
constexpr std::uint64_t kFormHeader = 16;         // "FRM8", size, "DSD "
constexpr std::uint64_t kMaxTagBytes = 64 << 20;  // larger ID3 chunks are not read
constexpr std::uint64_t kMaxTextBytes = 4096;     // larger DIIN texts are not read
constexpr int kMaxDstChunksBeforeFrameInfo = 8;   // "FRTE" is the first chunk of "DST "

struct Chunk {
  std::array<char, 4> id{};
  std::uint64_t body = 0;  // offset of the body
  std::uint64_t size = 0;  // bytes of the body, as declared
  bool whole = false;      // the body lies inside its container and the file

  bool Is(std::string_view name) const noexcept { return std::string_view(id.data(), 4) == name; }
};

// Calls `visit` for each chunk from `begin` to `end`; stops after a header
// that cannot be read or when `visit` returns false.
template <typename Visit>
void WalkChunks(const InputFile& file, std::uint64_t begin, std::uint64_t end, int maxChunks, Visit visit) {
  std::uint64_t offset = begin;
  for (int i = 0; i < maxChunks && offset < end && end - offset >= kChunkHeader; ++i) {
    std::array<std::uint8_t, kChunkHeader> header{};
    if (!file.ReadExactly(offset, header)) return;
    Chunk chunk;
    std::memcpy(chunk.id.data(), header.data(), 4);
    chunk.body = offset + kChunkHeader;
    chunk.size = LoadBe64(&header[4]);
    chunk.whole = chunk.size <= end - chunk.body;
    if (!visit(chunk) || !chunk.whole) return;
    offset = chunk.body + chunk.size + (chunk.size & 1);
  }
}

// Where the form's chunks end: its declared size, or the end of the file
// when that comes first. Nothing when the file is not DSDIFF.
std::optional<std::uint64_t> FormEnd(const InputFile& file) {
  std::array<std::uint8_t, kFormHeader> head{};
  if (!file.ReadExactly(0, head) || std::memcmp(head.data(), "FRM8", 4) != 0 || std::memcmp(&head[12], "DSD ", 4) != 0)
    return std::nullopt;
  const std::uint64_t declared = LoadBe64(&head[4]);
  const std::uint64_t available = file.size() - kChunkHeader;
  return kChunkHeader + (declared < available ? declared : available);
}

// A big-endian number of `bytes` bytes from the start of a chunk's body.
std::optional<std::uint64_t> ReadNumber(const InputFile& file, const Chunk& chunk, std::size_t bytes) {
  std::array<std::uint8_t, 8> value{};
  if (!chunk.whole || chunk.size < bytes || !file.ReadExactly(chunk.body, std::span(value).first(bytes)))
    return std::nullopt;
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < bytes; ++i) number = (number << 8) | value[i];
  return number;
}

struct SoundProperties {
  std::uint64_t sampleRate = 0;
  std::uint64_t channels = 0;
  bool dst = false;
};

SoundProperties ReadProperties(const InputFile& file, const Chunk& prop) {
  SoundProperties sound;
  std::array<std::uint8_t, 4> type{};
  if (!prop.whole || prop.size < 4 || !file.ReadExactly(prop.body, type) || std::memcmp(type.data(), "SND ", 4) != 0)
    return sound;
  WalkChunks(file, prop.body + 4, prop.body + prop.size, kMaxChunks, [&](const Chunk& chunk) {
    if (chunk.Is("FS  ")) {
      sound.sampleRate = ReadNumber(file, chunk, 4).value_or(0);
    } else if (chunk.Is("CHNL")) {
      sound.channels = ReadNumber(file, chunk, 2).value_or(0);
    } else if (chunk.Is("CMPR")) {
      std::array<std::uint8_t, 4> compression{};
      sound.dst = chunk.whole && chunk.size >= 4 && file.ReadExactly(chunk.body, compression) &&
                  std::memcmp(compression.data(), "DST ", 4) == 0;
    }
    return true;
  });
  return sound;
}

// The frame count and frame rate of the "FRTE" chunk that opens a "DST "
// sound chunk.
std::optional<std::int64_t> DstDurationMs(const InputFile& file, const Chunk& dst) {
  std::optional<std::int64_t> ms;
  WalkChunks(file, dst.body, dst.body + dst.size, kMaxDstChunksBeforeFrameInfo, [&](const Chunk& chunk) {
    if (!chunk.Is("FRTE")) return true;
    std::array<std::uint8_t, 6> frameInfo{};
    if (chunk.whole && chunk.size >= frameInfo.size() && file.ReadExactly(chunk.body, frameInfo))
      ms = FramesToMs(LoadBe32(frameInfo.data()), LoadBe16(&frameInfo[4]));
    return false;
  });
  return ms;
}

// A DIIN text: a 32-bit byte count, then the text (cut at a zero byte).
std::optional<std::string> ReadText(const InputFile& file, const Chunk& chunk) {
  const auto count = ReadNumber(file, chunk, 4);
  if (!count || *count > chunk.size - 4) return std::nullopt;
  auto bytes = file.ReadRange(chunk.body + 4, *count, kMaxTextBytes);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  return text.substr(0, text.find('\0'));
}

}  // namespace

int ReadDffTags(const std::string& path, TrackInfo& info) {
  auto file = InputFile::Open(path);
  if (!file) return -1;
  const auto end = FormEnd(*file);
  if (!end) return -1;
  bool applied = false;
  std::optional<std::vector<std::uint8_t>> id3;
  WalkChunks(*file, kFormHeader, *end, kMaxChunks, [&](const Chunk& chunk) {
    if (chunk.Is("DIIN") && chunk.whole) {
      WalkChunks(*file, chunk.body, chunk.body + chunk.size, kMaxChunks, [&](const Chunk& item) {
        std::string* field = item.Is("DITI")   ? &info.title
                             : item.Is("DIAR") ? &info.artist(ArtistRole::Artist)
                                               : nullptr;
        if (field) {
          if (auto text = ReadText(*file, item); text && !text->empty()) {
            *field = std::move(*text);
            applied = true;
          }
        }
        return true;
      });
    } else if (chunk.Is("ID3 ") && !id3) {
      id3 = file->ReadRange(chunk.body, chunk.size, kMaxTagBytes);
    }
    return true;
  });
  if (id3) {
    if (Id3TagPtr tag = ParseId3Tag(*id3)) {
      ApplyId3Frames(*tag, info);
      applied = true;
    }
  }
  return applied ? 0 : -1;
}

int ReadDffStream(const std::string& path, TrackInfo& info) {
  auto file = InputFile::Open(path);
  if (!file) return 0;
  const auto end = FormEnd(*file);
  if (!end) return 0;
  SoundProperties sound;
  std::optional<Chunk> data;
  WalkChunks(*file, kFormHeader, *end, kMaxChunks, [&](const Chunk& chunk) {
    if (chunk.Is("PROP")) {
      sound = ReadProperties(*file, chunk);
    } else if (chunk.Is("DSD ") || chunk.Is("DST ")) {
      data = chunk;
      return false;  // the sound data follows the properties
    }
    return true;
  });

  PcmLayout layout;
  layout.sampleRate = sound.sampleRate;
  layout.channels = sound.channels;
  layout.bitsPerSample = 1;
  if (!sound.dst) {
    layout.storedBits = 1;
    // Each byte holds eight one-bit samples of one channel, the channels
    // interleaved byte by byte; a count past 64 bits stays unknown.
    constexpr std::uint64_t kMaxBytesPerChannel = std::numeric_limits<std::uint64_t>::max() / 8;
    if (data && data->whole && data->Is("DSD ") && sound.channels > 0 &&
        data->size / sound.channels <= kMaxBytesPerChannel)
      layout.frames = data->size / sound.channels * 8;
  }
  ApplyPcmLayout(layout, info);
  if (sound.dst && data && data->whole && data->Is("DST ")) {
    if (const auto ms = DstDurationMs(*file, *data)) {
      info.durationMs = *ms;
      info.bitrate = BitrateOf(data->size, *ms);
    }
  }
  return 0;
}

}  // namespace metadata
