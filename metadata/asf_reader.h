// WMA (ASF container) stream reader.
//
// Walks the objects of the ASF Header object: file properties, content
// description, extended content description (including WM/Picture), stream
// properties (also those embedded in the header extension), then the Data
// object header. Chooses the WMA DLNA profile from the codec's format tag.
#pragma once

#include <string>

#include "metadata/track_info.h"

namespace metadata {

// Reads the header objects of the ASF file at `path` into `info`: duration,
// bitrate, sample rate, channels, DLNA profile ("WMABASE", "WMAFULL",
// "WMAPRO", "WMALSL", "WMALSL_MULT5"), tag texts and a JPEG picture (the last
// one taken wins). Returns 0; -1 when the file cannot be opened or does not
// begin with the Header object. A structure cut short ends the walk with what
// was read so far. Never throws.
int ReadAsfStream(const std::string& path, TrackInfo& info);

}  // namespace metadata
