// Ogg Vorbis stream reader.
//
// Walks the Ogg pages of a file with libogg, decodes the three Vorbis header
// packets with libvorbis (stream properties and the comment header) and takes
// the duration from the last granule position of the stream.
#pragma once

#include <string>

#include "metadata/track_info.h"

namespace metadata {

// Reads the whole file at `path` page by page. For the Vorbis stream(s) in
// it: sample rate, channels and bitrate from the identification header, tag
// fields from the comment header, and, at the end-of-stream page, the
// duration (a stream without an end-of-stream page gets none).
// Returns 0 when the file held at least one Ogg page, -1 when it cannot be
// opened or holds none. Never throws.
int ReadOggStream(const std::string& path, TrackInfo& info);

}  // namespace metadata
