// FLAC tag reader: STREAMINFO, VORBIS_COMMENT and PICTURE metadata blocks.
//
// Reads the metadata blocks at the head of a FLAC file through libFLAC's
// simple iterator and fills the stream properties, the tag texts and the
// picture of a TrackInfo. FLAC files get no DLNA profile.
#pragma once

#include <string>

#include "metadata/track_info.h"

namespace metadata {

// Visits every metadata block of the FLAC file at `path` in file order.
// STREAMINFO sets the duration, bitrate (the whole file's size over the
// duration; the size is info.fileSize when set, else the file's own), sample
// rate and channels; VORBIS_COMMENT fills the tag fields;
// each PICTURE block replaces the picture taken so far (the last one wins).
// Returns 0 after the last block, -1 when the file cannot be read as FLAC
// metadata or a block has length 0 (values read before that stay in `info`).
// Never throws.
int ReadFlacTags(const std::string& path, TrackInfo& info);

}  // namespace metadata
