// DSF reader. The file is a "DSD " chunk (28 bytes: ID, chunk size, total
// file size, metadata pointer, all 64-bit little-endian), a "fmt " chunk, a
// "data" chunk, and an optional ID3v2 tag at the metadata pointer.
#include "metadata/dsf_reader.h"

#include <array>
#include <cstring>

#include "metadata/id3_frames.h"
#include "metadata/input_file.h"
#include "metadata/stream_values.h"

namespace metadata {
namespace {

constexpr std::uint64_t kDsdChunkSize = 28;
constexpr std::uint64_t kMaxTagBytes = 64 << 20;  // larger metadata blocks are not read
// The "fmt " chunk: ID and size (12), format version, format ID, channel
// type, channel count, sampling frequency, bits per sample (4 each), sample
// count per channel (8), block size per channel and a reserved word (4
// each).
constexpr std::size_t kFmtChunkSize = 52;
constexpr std::uint32_t kFormatDsdRaw = 0;

}  // namespace

int ReadDsfTags(const std::string& path, TrackInfo& info) {
  auto file = InputFile::Open(path);
  if (!file || file->size() == 0) return -1;
  std::array<std::uint8_t, kDsdChunkSize> head{};
  if (!file->ReadExactly(0, head)) return 0;

  // Sizes and the pointer are 64-bit and compared whole, so files of 4 GiB
  // and more keep their tags.
  if (std::memcmp(head.data(), "DSD", 3) != 0 || LoadLe64(&head[4]) != kDsdChunkSize ||
      LoadLe64(&head[12]) != file->size())
    return -1;
  const std::uint64_t pointer = LoadLe64(&head[20]);
  if (pointer == 0 || pointer >= file->size()) return -1;

  auto bytes = file->ReadRange(pointer, file->size() - pointer, kMaxTagBytes);
  if (!bytes) return -1;
  Id3TagPtr tag = ParseId3Tag(*bytes);
  if (!tag) return -1;
  ApplyId3Frames(*tag, info);
  return 0;
}

int ReadDsfStream(const std::string& path, TrackInfo& info) {
  auto file = InputFile::Open(path);
  if (!file) return 0;
  std::array<std::uint8_t, kDsdChunkSize + kFmtChunkSize> head{};
  if (!file->ReadExactly(0, head) || std::memcmp(head.data(), "DSD ", 4) != 0) return 0;
  const std::uint8_t* fmt = &head[kDsdChunkSize];
  if (std::memcmp(fmt, "fmt ", 4) != 0 || LoadLe64(fmt + 4) < kFmtChunkSize) return 0;
  if (LoadLe32(fmt + 16) != kFormatDsdRaw) return 0;
  // The bits-per-sample field gives the bit order in each byte (1: least
  // significant bit first, 8: most significant first); every sample is one
  // bit either way.
  PcmLayout layout;
  layout.channels = LoadLe32(fmt + 24);
  layout.sampleRate = LoadLe32(fmt + 28);
  layout.bitsPerSample = layout.storedBits = 1;
  layout.frames = LoadLe64(fmt + 36);
  ApplyPcmLayout(layout, info);
  return 0;
}

}  // namespace metadata
