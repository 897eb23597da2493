#include "metadata/dsf_reader.h"

#include <array>
#include <cstring>

#include "metadata/id3_frames.h"
#include "metadata/input_file.h"

namespace metadata {
namespace {

constexpr std::uint64_t kDsdChunkSize = 28;
constexpr std::uint64_t kMaxTagBytes = 64 << 20;  // larger metadata blocks are not read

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

}  // namespace metadata
