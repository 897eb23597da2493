// FLAC tag reader over libFLAC's metadata simple iterator.
//
// Only the block headers are read for blocks we do not use (PADDING,
// SEEKTABLE, APPLICATION, CUESHEET), so a large padding block costs nothing.
// libFLAC checks every length inside the blocks it decodes; this file never
// indexes into a block beyond the lengths libFLAC reports.
#include "metadata/flac_reader.h"

#include <FLAC/metadata.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "core/text.h"
#include "metadata/vorbis_comment.h"

namespace metadata {
namespace {

struct SimpleIteratorDelete {
  void operator()(FLAC__Metadata_SimpleIterator* it) const noexcept { FLAC__metadata_simple_iterator_delete(it); }
};
struct MetadataDelete {
  void operator()(FLAC__StreamMetadata* block) const noexcept { FLAC__metadata_object_delete(block); }
};

// Move-only owners of the iterator and of one decoded block.
using SimpleIterator = std::unique_ptr<FLAC__Metadata_SimpleIterator, SimpleIteratorDelete>;
using MetadataBlock = std::unique_ptr<FLAC__StreamMetadata, MetadataDelete>;

// Metadata blocks follow each other without gaps, each at least 4 bytes of
// header; this bound only guards against a library that misbehaves.
constexpr int kMaxBlocks = 1 << 20;

std::int64_t FileSizeOf(const std::string& path, const TrackInfo& info) {
  if (info.fileSize > 0) return info.fileSize;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

int ClampToInt(std::int64_t value) noexcept {
  if (value > INT_MAX) return INT_MAX;
  if (value < 0) return 0;
  return static_cast<int>(value);
}

void ApplyStreamInfo(const FLAC__StreamMetadata_StreamInfo& stream, std::int64_t fileSize, TrackInfo& info) {
  if (stream.sample_rate == 0) return;
  const std::uint64_t rate = stream.sample_rate;
  const std::uint64_t seconds = stream.total_samples / rate;
  const std::uint64_t rest = stream.total_samples % rate;
  // total_samples has 36 bits, so seconds * 1000 cannot overflow.
  const auto duration = static_cast<std::int64_t>(seconds * 1000 + rest * 1000 / rate);
  info.durationMs = duration;
  if (duration == 0) return;
  // Bits per second from the whole file's size. The divisor is the duration
  // in eighths of a second; below 8 ms that is 0, so such a stream gets the
  // exact form instead of a division by zero.
  const std::int64_t eighths = duration / 8;
  info.bitrate = eighths > 0 ? ClampToInt(fileSize * 1000 / eighths) : ClampToInt(fileSize * 8000 / duration);
  info.sampleRate = static_cast<int>(stream.sample_rate);
  info.channels = static_cast<int>(stream.channels);
  info.bitsPerSample = static_cast<int>(stream.bits_per_sample);
}

void ApplyComments(const FLAC__StreamMetadata_VorbisComment& comments, TrackInfo& info) {
  if (comments.comments == nullptr) return;
  for (FLAC__uint32 i = 0; i < comments.num_comments; ++i) {
    const FLAC__StreamMetadata_VorbisComment_Entry& entry = comments.comments[i];
    if (entry.entry == nullptr) continue;
    ApplyVorbisComment(info, std::string_view(reinterpret_cast<const char*>(entry.entry), entry.length));
  }
}

void ApplyPicture(const FLAC__StreamMetadata_Picture& picture, TrackInfo& info) {
  const bool hasMime = picture.mime_type != nullptr && picture.mime_type[0] != '\0';
  const std::string_view mime = hasMime ? picture.mime_type : "Unknown";
  PictureFormat format = PictureFormat::Other;
  if (core::EqualsNoCase(mime, "image/jpeg") || core::EqualsNoCase(mime, "image/jpg"))
    format = PictureFormat::Jpeg;
  else if (core::EqualsNoCase(mime, "image/png"))
    format = PictureFormat::Png;
  std::span<const std::uint8_t> data;
  if (picture.data != nullptr) data = std::span(picture.data, picture.data_length);
  info.pictures.Offer(PictureSource::Flac, format, std::string(mime), data);
}

}  // namespace

int ReadFlacTags(const std::string& path, TrackInfo& info) {
  SimpleIterator iterator(FLAC__metadata_simple_iterator_new());
  if (!iterator) return -1;
  if (!FLAC__metadata_simple_iterator_init(iterator.get(), path.c_str(), /*read_only=*/true,
                                           /*preserve_file_stats=*/false)) {
    return -1;
  }
  const std::int64_t fileSize = FileSizeOf(path, info);

  for (int visited = 0; visited < kMaxBlocks; ++visited) {
    if (FLAC__metadata_simple_iterator_get_block_length(iterator.get()) == 0) return -1;
    const FLAC__MetadataType type = FLAC__metadata_simple_iterator_get_block_type(iterator.get());
    if (type == FLAC__METADATA_TYPE_STREAMINFO || type == FLAC__METADATA_TYPE_VORBIS_COMMENT ||
        type == FLAC__METADATA_TYPE_PICTURE) {
      MetadataBlock block(FLAC__metadata_simple_iterator_get_block(iterator.get()));
      if (!block) return -1;
      switch (type) {
        case FLAC__METADATA_TYPE_STREAMINFO: ApplyStreamInfo(block->data.stream_info, fileSize, info); break;
        case FLAC__METADATA_TYPE_VORBIS_COMMENT: ApplyComments(block->data.vorbis_comment, info); break;
        case FLAC__METADATA_TYPE_PICTURE: ApplyPicture(block->data.picture, info); break;
        default: break;
      }
    }
    if (FLAC__metadata_simple_iterator_is_last(iterator.get())) return 0;
    if (!FLAC__metadata_simple_iterator_next(iterator.get())) return -1;
  }
  return -1;
}

}  // namespace metadata
