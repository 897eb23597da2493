#include "metadata/aiff_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "metadata/id3_frames.h"
#include "metadata/input_file.h"

namespace metadata {
namespace {

constexpr std::size_t kHeadBytes = 4096;          // where the sound data chunk must begin
constexpr std::uint64_t kMaxTagBytes = 64 << 20;  // larger ID3 chunks are not read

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

}  // namespace metadata
