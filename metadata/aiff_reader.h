// AIFF and AIFC files: the ID3 chunk that follows the sound data chunk, and
// the stream values of the common chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "metadata/track_info.h"

namespace metadata {

// Finds "SSND" in the first 4096 bytes (the file must have at least that
// many), and reads an "ID3" chunk that directly follows the sound data
// chunk (after its pad byte when the chunk size is odd). 0 after applying
// that tag; -1 otherwise.
int ReadAiffTags(const std::string& path, TrackInfo& info);

// Walks the chunks of the FORM (type AIFF or AIFC) to the "COMM" chunk:
// sample rate (80-bit extended) and channels; for uncompressed samples
// (AIFF, or AIFC of type NONE, twos, sowt, raw, in24, in32, fl32 or fl64)
// also bits per sample, duration (sample frames over rate) and bitrate. A
// rate that is zero, negative, infinite or NaN is unknown, and so is every
// value that follows from it. Always returns 0: a file whose common chunk
// cannot be read keeps its file-level values.
int ReadAiffStream(const std::string& path, TrackInfo& info);

// The value of an 80-bit IEEE 754 extended number (big-endian, as AIFF
// stores its sample rate), truncated to an integer; nothing when it is
// negative, below 1, infinite, NaN, or 2^64 or more.
std::optional<std::uint64_t> ExtendedToInteger(const std::uint8_t (&bytes)[10]) noexcept;

}  // namespace metadata
