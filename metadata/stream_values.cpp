/*
 * Turns the numbers a header declares into record fields, checking each range before a value is
 * narrowed. ApplyPcmLayout builds on the other helpers and skips a field whose inputs fail, while
 * KnownInt and BitrateOf report failure as 0.
 */
#include "metadata/stream_values.h"

#include <limits>

namespace metadata {
namespace {

constexpr std::uint64_t kIntMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
__extension__ using Wide = unsigned __int128;

constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// a x b, or nothing when the product passes `limit`.
std::optional<std::uint64_t> Multiply(std::uint64_t a, std::uint64_t b, std::uint64_t limit) noexcept {
  // Dividing the limit tests the product without forming it, so nothing wraps; a zero `a` skips
  // the division.
  if (a != 0 && b > limit / a) return std::nullopt;
  return a * b;
}

}  // namespace

int KnownInt(std::uint64_t value) noexcept { return value > kIntMax ? 0 : static_cast<int>(value); }

std::optional<std::int64_t> FramesToMs(std::uint64_t frames, std::uint64_t rate) noexcept {
  if (rate == 0) return std::nullopt;
  // 128-bit, so the product is exact for every 64-bit count before it is
  // divided.
  const Wide ms = Wide{frames} * 1000 / rate;
  if (ms > kInt64Max) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

int BitrateOf(std::uint64_t bytes, std::int64_t durationMs) noexcept {
  if (durationMs <= 0) return 0;
  // 8 bits times 1000 ms per second: 40000 bytes in 1000 ms give 320000.
  const Wide bits = Wide{bytes} * 8000 / static_cast<std::uint64_t>(durationMs);
  return bits > kIntMax ? 0 : static_cast<int>(bits);
}

void ApplyPcmLayout(const PcmLayout& layout, TrackInfo& info) noexcept {
  const int rate = KnownInt(layout.sampleRate);
  const int channels = KnownInt(layout.channels);
  const int bits = KnownInt(layout.bitsPerSample);
  if (rate > 0) info.sampleRate = rate;
  if (channels > 0) info.channels = channels;
  if (bits > 0) info.bitsPerSample = bits;
  // A declared count of 0 still sets the duration, to 0.
  if (rate > 0 && layout.frames) {
    if (const auto ms = FramesToMs(*layout.frames, layout.sampleRate)) info.durationMs = *ms;
  }
  // Stored bits, not signal bits, set the rate: 2 channels of 24-bit samples in 32 bits at 48000
  // Hz give 3072000.
  if (rate > 0 && channels > 0 && layout.storedBits > 0) {
    const auto perFrame = Multiply(layout.channels, layout.storedBits, kIntMax);
    const auto bitrate = perFrame ? Multiply(*perFrame, layout.sampleRate, kIntMax) : std::nullopt;
    if (bitrate) info.bitrate = static_cast<int>(*bitrate);
  }
}

}  // namespace metadata
