// AIFF files: the ID3 chunk that follows the sound data chunk.
#pragma once

#include <string>

#include "metadata/track_info.h"

namespace metadata {

// Finds "SSND" in the first 4096 bytes (the file must have at least that
// many), and reads an "ID3" chunk that directly follows the sound data
// chunk (after its pad byte when the chunk size is odd). 0 after applying
// that tag; -1 otherwise. The COMM chunk is not read: AIFF files get no
// stream values.
int ReadAiffTags(const std::string& path, TrackInfo& info);

}  // namespace metadata
