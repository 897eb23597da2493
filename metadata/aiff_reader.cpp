// AIFF and AIFC readers. The tag reader looks for the ID3 chunk right
// after the sound data; the stream reader walks the FORM's chunks, each size
// checked against the form and the file (and padded to an even length, as
// IFF requires), for at most kMaxChunks chunks.
#include "metadata/aiff_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "metadata/id3_frames.h"
#include "metadata/input_file.h"
#include "metadata/stream_values.h"

namespace metadata {
namespace {

constexpr std::size_t kHeadBytes = 4096;          // where the sound data chunk must begin
constexpr std::uint64_t kMaxTagBytes = 64 << 20;  // larger ID3 chunks are not read
constexpr int kMaxChunks = 4096;
constexpr std::uint64_t kFormHeader = 12;  // "FORM", size, form type
constexpr std::uint64_t kChunkHeader = 8;
// The common chunk: channels (2), sample frames (4), sample size (2), rate
// (10); AIFC adds the compression type (4) and its name.
constexpr std::size_t kCommon = 18;
constexpr std::size_t kCommonAifc = 22;

// AIFC compression types whose samples are stored as they are.
constexpr std::string_view kUncompressed[] = {"NONE", "twos", "sowt", "raw ", "in24", "42ni",
                                              "in32", "23ni", "fl32", "FL32", "fl64", "FL64"};

bool IsUncompressed(std::string_view type) noexcept {
  return std::find(std::begin(kUncompressed), std::end(kUncompressed), type) != std::end(kUncompressed);
}

// Finds the common chunk of the FORM and reads its fields; nothing when the
// file is not AIFF or AIFC or has no whole common chunk.
std::optional<std::array<std::uint8_t, kCommonAifc>> ReadCommonChunk(const InputFile& file, bool& aifc) {
  std::array<std::uint8_t, kFormHeader> form{};
  if (!file.ReadExactly(0, form) || std::memcmp(form.data(), "FORM", 4) != 0) return std::nullopt;
  if (std::memcmp(&form[8], "AIFF", 4) == 0)
    aifc = false;
  else if (std::memcmp(&form[8], "AIFC", 4) == 0)
    aifc = true;
  else
    return std::nullopt;
  const std::uint64_t end = std::min<std::uint64_t>(file.size(), 8 + std::uint64_t{LoadBe32(&form[4])});
  std::uint64_t offset = kFormHeader;
  for (int i = 0; i < kMaxChunks && offset + kChunkHeader <= end; ++i) {
    std::array<std::uint8_t, kChunkHeader> header{};
    if (!file.ReadExactly(offset, header)) return std::nullopt;
    const std::uint64_t size = LoadBe32(&header[4]);
    if (std::memcmp(header.data(), "COMM", 4) == 0) {
      const std::size_t needed = aifc ? kCommonAifc : kCommon;
      std::array<std::uint8_t, kCommonAifc> common{};
      if (size < needed || offset + kChunkHeader + needed > end ||
          !file.ReadExactly(offset + kChunkHeader, std::span(common).first(needed)))
        return std::nullopt;
      return common;
    }
    offset += kChunkHeader + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

int ReadAiffTags(const std::string& path, TrackInfo& info) {
  auto file = InputFile::Open(path);
  if (!file || file->size() < kHeadBytes) return -1;
  std::array<std::uint8_t, kHeadBytes> head{};
  if (!file->ReadExactly(0, head)) return -1;

  static constexpr std::string_view kSsnd = "SSND";
  auto found = std::search(head.begin(), head.end(), kSsnd.begin(), kSsnd.end());
  if (found == head.end()) return -1;
  const std::size_t ssnd = static_cast<std::size_t>(found - head.begin());
  if (ssnd + 8 > head.size()) return -1;
  const std::uint64_t ssndSize = LoadBe32(&head[ssnd + 4]);

  // The ID3 chunk directly follows the sound data; an odd-sized chunk is
  // followed by one pad byte.
  std::uint64_t next = ssnd + 8 + ssndSize;
  std::array<std::uint8_t, 8> chunk{};
  auto readChunkHeader = [&](std::uint64_t at) {
    return at < file->size() && file->ReadExactly(at, chunk) && std::memcmp(chunk.data(), "ID3", 3) == 0;
  };
  if (!readChunkHeader(next)) {
    if (!(ssndSize & 1) || !readChunkHeader(++next)) return -1;
  }
  const std::uint64_t tagSize = LoadBe32(&chunk[4]);
  if (tagSize >= file->size()) return -1;
  auto bytes = file->ReadRange(next + 8, tagSize, kMaxTagBytes);
  if (!bytes) return -1;
  Id3TagPtr tag = ParseId3Tag(*bytes);
  if (!tag) return -1;
  ApplyId3Frames(*tag, info);
  return 0;
}

std::optional<std::uint64_t> ExtendedToInteger(const std::uint8_t (&bytes)[10]) noexcept {
  constexpr int kBias = 16383;
  constexpr int kMantissaBits = 63;  // the mantissa's integer bit is explicit
  if (bytes[0] & 0x80) return std::nullopt;
  const int exponent = ((bytes[0] & 0x7F) << 8) | bytes[1];
  std::uint64_t mantissa = 0;
  for (int i = 2; i < 10; ++i) mantissa = (mantissa << 8) | bytes[i];
  if (exponent == 0x7FFF) return std::nullopt;  // infinite or NaN
  const int shift = exponent - kBias - kMantissaBits;
  if (shift > 0) return std::nullopt;
  if (shift <= -64) return std::nullopt;
  const std::uint64_t value = mantissa >> -shift;
  if (value == 0) return std::nullopt;
  return value;
}

int ReadAiffStream(const std::string& path, TrackInfo& info) {
  auto file = InputFile::Open(path);
  if (!file) return 0;
  bool aifc = false;
  const auto common = ReadCommonChunk(*file, aifc);
  if (!common) return 0;
  const std::uint8_t* c = common->data();
  std::uint8_t rate[10];
  std::memcpy(rate, c + 8, sizeof rate);
  const auto sampleRate = ExtendedToInteger(rate);
  if (!sampleRate) return 0;

  // Channels and sample size are signed 16-bit fields.
  const auto channels = static_cast<std::int16_t>(LoadBe16(c));
  const auto sampleSize = static_cast<std::int16_t>(LoadBe16(c + 6));
  PcmLayout layout;
  layout.sampleRate = *sampleRate;
  layout.channels = channels > 0 ? static_cast<std::uint64_t>(channels) : 0;
  const std::string_view compression = aifc ? std::string_view(reinterpret_cast<const char*>(c + 18), 4) : "NONE";
  if (IsUncompressed(compression) && sampleSize > 0) {
    layout.bitsPerSample = static_cast<std::uint64_t>(sampleSize);
    layout.storedBits = (layout.bitsPerSample + 7) / 8 * 8;
    layout.frames = LoadBe32(c + 2);
  }
  ApplyPcmLayout(layout, info);
  return 0;
}

}  // namespace metadata
