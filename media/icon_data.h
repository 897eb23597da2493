// The four device icons as built-in bytes. The artwork and its generator
// live in resources/icons/; each array has the byte count clients expect.
#pragma once

#include <array>
#include <cstdint>

namespace media::icons {

extern const std::array<std::uint8_t, 2068> kSmallPng;   // 16 x 16 PNG, 8-bit RGBA
extern const std::array<std::uint8_t, 3997> kLargePng;   // 32 x 32 PNG, 8-bit RGBA
extern const std::array<std::uint8_t, 948> kSmallJpeg;   // 16 x 16 JPEG, 3 components
extern const std::array<std::uint8_t, 1554> kLargeJpeg;  // 32 x 32 JPEG, 3 components

}  // namespace media::icons
