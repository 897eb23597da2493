// RIFF WAVE files: LIST INFO tags and the PCM stream values.
#pragma once

#include <string>

#include "metadata/track_info.h"

namespace metadata {

// Walks the RIFF chunks: "fmt " gives the format, "data" the audio size, a
// "LIST" chunk of type INFO (9 to 65536 bytes) the tag texts. For plain PCM
// (format tag 1 in a 16- or 18-byte fmt chunk, at least one channel, non-zero
// byte rate) it sets bitrate, sample rate, channels and duration and returns
// 0. Returns -1 when the file cannot be opened, is not RIFF WAVE, or is not
// plain PCM; tags read before that stay in `info`.
int ReadWavTags(const std::string& path, TrackInfo& info);

}  // namespace metadata
