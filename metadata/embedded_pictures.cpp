#include "metadata/embedded_pictures.h"

namespace metadata {
namespace {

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
    case PictureSource::Asf: chosen = Get(PictureFormat::Jpeg); break;
    case PictureSource::Flac:
    case PictureSource::Mp4:
      for (const auto& slot : kept_) {
        if (slot && (!chosen || slot->order > chosen->order)) chosen = &*slot;
      }
      break;
  }
  return chosen && !chosen->bytes.empty() ? chosen : nullptr;
}

}  // namespace metadata
