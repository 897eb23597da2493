// The small image toolkit behind resized pictures: an RGBA picture in
// memory, a JPEG decoder that scales by DCT and turns the picture while it
// reads, a box/nearest-neighbour scaler and a JPEG encoder.
//
// libjpeg reports fatal errors through a callback that must not return; each
// decode and encode owns its own libjpeg objects and its own recovery point,
// so any number of threads may decode and encode at once. The jump back from
// libjpeg lands in small C-style functions that hold no C++ objects, so no
// destructor is ever skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace media {

// A picture of width x height pixels, row after row, each pixel
// (R << 24) | (G << 16) | (B << 8) | 255.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  static constexpr std::uint32_t Pack(unsigned r, unsigned g, unsigned b) noexcept {
    return (r << 24) | (g << 16) | (b << 8) | 0xFFu;
  }
  std::uint32_t At(int x, int y) const noexcept {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
};

// How the decoder turns the picture while it reads (clockwise). The values
// are the flags the resize handler passes.
enum class JpegRotation : int { None = 0, Quarter = 1, Half = 2, ThreeQuarters = 4 };

// The rotation for a number of degrees: 90, 180 and 270 turn, anything
// else leaves the picture as it is.
JpegRotation RotationForDegrees(int degrees) noexcept;

// The largest picture (in pixels, after DCT scaling) the decoder builds; a
// larger one is refused rather than allocated.
inline constexpr std::uint64_t kMaxDecodedPixels = 128ull * 1024 * 1024;

// Decodes the JPEG file at `path` at 1/`denominator` of its size
// (denominator 1, 2, 4 or 8; other values are refused), turned by
// `rotation`. Fancy upsampling and block smoothing are off. One-component
// (grey) pictures become R = G = B. Nothing when the file cannot be opened
// or decoded, has neither one nor three components, is larger than
// kMaxDecodedPixels, or its decoder hands out more than 16 rows per read.
std::optional<Image> LoadJpegScaled(const std::string& path, int denominator, JpegRotation rotation);

// The same for JPEG bytes in memory.
std::optional<Image> LoadJpegScaled(std::span<const std::uint8_t> bytes, int denominator, JpegRotation rotation);

// A width x height copy of `source`. When the source is narrower or lower
// than the target it is enlarged by nearest neighbour; otherwise each
// target pixel is the mean of the d x d source pixels at its position,
// d = source width / width (source pixels outside the picture count as
// opaque black). Nothing when a size is not positive, the source is empty,
// or the target is larger than kMaxDecodedPixels.
std::optional<Image> ScaleImage(const Image& source, int width, int height);

// Baseline JPEG of `image` (3 components, the standard quantisation tables
// at quality 96). Empty when the image is empty or encoding fails.
std::vector<std::uint8_t> EncodeJpeg(const Image& image);

}  // namespace media
