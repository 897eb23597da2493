/*
 * Collects the pictures offered for one file into one slot per format and picks one of them on
 * request. Each offer records its source and takes the next number; the choice then depends on the
 * source of the latest offer and, for FLAC and MP4, on those numbers. Two free functions work
 * apart from this state, on the picture bytes alone, so a declared format never affects them.
 */
#include "metadata/embedded_pictures.h"

#include <algorithm>

#include "metadata/input_file.h"

namespace metadata {
namespace {

constexpr std::uint8_t kJpegStart[] = {0xFF, 0xD8, 0xFF};
constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t kIhdrName[] = {'I', 'H', 'D', 'R'};
// DLNA's PNG_TN profile holds pictures of at most 160 x 160 pixels.
constexpr std::uint32_t kPngThumbnailEdge = 160;

std::size_t Slot(PictureFormat format) noexcept { return static_cast<std::size_t>(format); }

bool KeepsFirst(PictureSource source) noexcept {
  switch (source) {
    case PictureSource::Id3: return true;
    case PictureSource::Flac:
    case PictureSource::Mp4:
    case PictureSource::Asf: return false;
  }
  return false;
}

}  // namespace

void EmbeddedPictures::Offer(PictureSource source, PictureFormat format, std::string mime,
                             std::span<const std::uint8_t> bytes) {
  source_ = source;
  ++offered_;
  std::optional<EmbeddedPicture>& slot = kept_[Slot(format)];
  // The source and count above change even when the picture is dropped here. A replacement carries
  // its new number, so slot order follows the offers.
  if (slot && KeepsFirst(source)) return;
  slot = EmbeddedPicture{{bytes.begin(), bytes.end()}, std::move(mime), offered_};
}

const EmbeddedPicture* EmbeddedPictures::Get(PictureFormat format) const noexcept {
  const std::optional<EmbeddedPicture>& slot = kept_[Slot(format)];
  return slot ? &*slot : nullptr;
}

const EmbeddedPicture* EmbeddedPictures::AlbumArt() const noexcept {
  const EmbeddedPicture* chosen = nullptr;
  switch (source_) {
    case PictureSource::Id3:
    case PictureSource::Asf:
      chosen = Get(PictureFormat::Jpeg);
      // An empty JPEG counts as absent, so a PNG can still be chosen.
      if (!chosen || chosen->bytes.empty()) chosen = Get(PictureFormat::Png);
      break;
    case PictureSource::Flac:
    case PictureSource::Mp4:
      // Offers of JPEG, PNG, JPEG leave orders 3 and 2, so the JPEG wins. An empty picture with
      // the highest order also wins, and the final check then returns nullptr.
      for (const auto& slot : kept_) {
        if (slot && (!chosen || slot->order > chosen->order)) chosen = &*slot;
      }
      break;
  }
  return chosen && !chosen->bytes.empty() ? chosen : nullptr;
}

PictureShape SniffPicture(std::span<const std::uint8_t> bytes) noexcept {
  PictureShape shape;
  if (bytes.size() >= sizeof kJpegStart && std::equal(std::begin(kJpegStart), std::end(kJpegStart), bytes.begin())) {
    shape.format = PictureFormat::Jpeg;
    return shape;
  }
  if (bytes.size() < sizeof kPngSignature ||
      !std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin()))
    return shape;
  shape.format = PictureFormat::Png;
  // The first chunk is IHDR: length, type, then width and height (big-endian).
  constexpr std::size_t kIhdrType = sizeof kPngSignature + 4, kIhdrWidth = kIhdrType + 4, kIhdrEnd = kIhdrWidth + 8;
  // The type starts at byte 12, width at 16 and height at 20, so 24 bytes are needed. A shorter
  // PNG keeps 0 x 0, which AlbumArtProfile labels "PNG_LRG".
  if (bytes.size() >= kIhdrEnd && std::equal(kIhdrName, kIhdrName + 4, bytes.begin() + kIhdrType)) {
    shape.width = LoadBe32(bytes.data() + kIhdrWidth);
    shape.height = LoadBe32(bytes.data() + kIhdrWidth + 4);
  }
  return shape;
}

std::string_view AlbumArtProfile(std::span<const std::uint8_t> bytes) noexcept {
  const PictureShape shape = SniffPicture(bytes);
  if (shape.format != PictureFormat::Png) return "JPEG_TN";
  const bool thumbnail =
      shape.width > 0 && shape.height > 0 && shape.width <= kPngThumbnailEdge && shape.height <= kPngThumbnailEdge;
  return thumbnail ? "PNG_TN" : "PNG_LRG";
}

}  // namespace metadata
