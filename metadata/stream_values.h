// Stream properties that several readers derive the same way from the
// numbers a file declares: a duration from a frame count and a rate, a
// bitrate from a byte count and a duration, and the range checks that turn
// nonsense (zero rates, zero channels, counts that overflow) into "unknown"
// (0 in the record) instead of a wrong value or a division by zero.
#pragma once

#include <cstdint>
#include <optional>

#include "metadata/track_info.h"

namespace metadata {

// `value` when it is above 0 and fits in an int, else 0 (unknown).
int KnownInt(std::uint64_t value) noexcept;

// Milliseconds of `frames` sample frames at `rate` frames per second,
// truncated. Nothing when the rate is 0 or the result does not fit in an
// int64 (a count that overflows is unknown, not wrapped).
std::optional<std::int64_t> FramesToMs(std::uint64_t frames, std::uint64_t rate) noexcept;

// Bits per second of `bytes` played in `durationMs` milliseconds,
// truncated; 0 (unknown) when the duration is not above 0 or the result
// does not fit in an int.
int BitrateOf(std::uint64_t bytes, std::int64_t durationMs) noexcept;

// What the header of an uncompressed (PCM or DSD) stream declares.
struct PcmLayout {
  std::uint64_t sampleRate = 0;  // frames per second
  std::uint64_t channels = 0;
  std::uint64_t bitsPerSample = 0;      // bits of each sample that carry the signal
  std::uint64_t storedBits = 0;         // bits each sample takes in the file
  std::optional<std::uint64_t> frames;  // sample frames, when the header says
};

// Sets the sample rate, channels, bits per sample, duration (frames over
// rate) and bitrate (rate x channels x stored bits) of `info`, each only
// when the values it follows from are known and in range. A value that
// cannot be set keeps what `info` held.
void ApplyPcmLayout(const PcmLayout& layout, TrackInfo& info) noexcept;

}  // namespace metadata
