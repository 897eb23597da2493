// Test pictures for the JPEG toolkit and the picture handlers: a marked
// picture whose turn can be read back after a JPEG round trip, and readers
// of the colours it comes back with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/jpeg.h"

namespace media_test {

using media::Image;
using media::JpegRotation;

constexpr std::uint32_t kRed = Image::Pack(255, 0, 0);
constexpr std::uint32_t kGreen = Image::Pack(0, 255, 0);
constexpr std::uint32_t kBlue = Image::Pack(0, 0, 255);

// A picture whose turn can be read back: the top half red with its left
// quarter green, the bottom half blue.
inline Image Marked(int width, int height) {
  Image image{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.pixels[static_cast<std::size_t>(y) * width + x] = y >= height / 2 ? kBlue : x < width / 2 ? kGreen : kRed;
  return image;
}

// The clear colour of a pixel after JPEG: 'r', 'g', 'b', or '?' for none.
inline char ColourOf(std::uint32_t p) {
  int r = static_cast<int>(p >> 24), g = static_cast<int>((p >> 16) & 0xFF), b = static_cast<int>((p >> 8) & 0xFF);
  if (r > 180 && g < 80 && b < 80) return 'r';
  if (g > 180 && r < 80 && b < 80) return 'g';
  if (b > 180 && r < 80 && g < 80) return 'b';
  return '?';
}

// The colours at the centres of the four quadrants: top-left, top-right,
// bottom-left, bottom-right.
inline std::string Quadrants(const Image& image) {
  int x0 = image.width / 4, x1 = image.width * 3 / 4, y0 = image.height / 4, y1 = image.height * 3 / 4;
  return {ColourOf(image.At(x0, y0)), ColourOf(image.At(x1, y0)), ColourOf(image.At(x0, y1)),
          ColourOf(image.At(x1, y1))};
}

inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::optional<Image> Decode(const std::string& jpeg) {
  return media::LoadJpegScaled(Bytes(jpeg), 1, JpegRotation::None);
}

inline std::string AsText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace media_test
