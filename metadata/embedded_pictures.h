// The pictures embedded in one audio file, and the one that becomes its
// album art.
//
// Readers offer every picture they find with the format its container
// declares (each reader applies its container's rules for the MIME text).
// The set keeps at most one picture per format, so a file that carries many
// pictures costs at most three copies; of several pictures of one format it
// keeps what the container's habit says: ID3 tags the first, FLAC, MP4 and
// ASF the last.
//
// AlbumArt() is the one place that decides which picture the library
// stores. It takes JPEG only from ID3 and ASF tags, and the last picture of
// any format from FLAC PICTURE blocks and MP4 "covr" atoms. PNG pictures of
// ID3 and ASF tags are kept in the set all the same, so that a wider choice
// changes this function alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace metadata {

// The container structure a picture came from.
enum class PictureSource { Id3, Flac, Mp4, Asf };
enum class PictureFormat { Jpeg, Png, Other };

struct EmbeddedPicture {
  std::vector<std::uint8_t> bytes;
  std::string mime;         // "image/jpeg", "image/png", or the container's text
  std::uint32_t order = 0;  // 1 for the first picture the file offered, and so on
};

class EmbeddedPictures {
 public:
  // Offers a picture of `format` found in `source`. It replaces a kept
  // picture of the same format unless `source` keeps its first picture.
  // Empty pictures are offered too: a container whose last picture is empty
  // has no album art.
  void Offer(PictureSource source, PictureFormat format, std::string mime, std::span<const std::uint8_t> bytes);

  // The picture kept for `format`, or nullptr.
  const EmbeddedPicture* Get(PictureFormat format) const noexcept;

  // The picture to store as the file's album art (see above), or nullptr
  // when none qualifies.
  const EmbeddedPicture* AlbumArt() const noexcept;

 private:
  std::array<std::optional<EmbeddedPicture>, 3> kept_;  // by PictureFormat
  PictureSource source_ = PictureSource::Id3;
  std::uint32_t offered_ = 0;
};

}  // namespace metadata
