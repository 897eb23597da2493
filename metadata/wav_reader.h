// RIFF WAVE files: ID3 and LIST INFO tags and the PCM stream values.
#pragma once

#include <string>

#include "metadata/track_info.h"

namespace metadata {

// Walks the RIFF chunks: "fmt " gives the format, "data" the audio size, a
// "LIST" chunk of type INFO (9 to 65536 bytes) and the first "id3 " or
// "ID3 " chunk the tags (ID3 frames win over INFO texts). For integer PCM or
// IEEE float samples, plain or as WAVE_FORMAT_EXTENSIBLE, with at least one
// channel and a non-zero byte rate, it sets bitrate, sample rate, channels,
// bits per sample (the valid bits of an extensible format) and duration
// and returns 0. Returns -1 when the file cannot be opened, is not RIFF
// WAVE, or holds no such samples; tags read before that stay in `info`.
int ReadWavTags(const std::string& path, TrackInfo& info);

}  // namespace metadata
