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
// stores. ID3 and ASF tags give their JPEG, or their PNG when they hold no
// JPEG; FLAC PICTURE blocks and MP4 "covr" atoms give their last picture of
// any format.
//
// The picture's own bytes tell its format and size when it is stored and
// served: SniffPicture and AlbumArtProfile below.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// What a picture's bytes say about themselves: the format by its signature
// and, for PNG, the pixel size from its header chunk (0 x 0 when the header
// is missing or cut short; JPEG sizes are not read).
struct PictureShape {
  PictureFormat format = PictureFormat::Other;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
PictureShape SniffPicture(std::span<const std::uint8_t> bytes) noexcept;

// The DLNA profile of a stored album-art picture: "PNG_TN" for a PNG of at
// most 160 x 160 pixels, "PNG_LRG" for any other PNG (a PNG whose size
// cannot be read included), and "JPEG_TN" for everything else, as album art
// has always been labelled.
std::string_view AlbumArtProfile(std::span<const std::uint8_t> bytes) noexcept;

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
