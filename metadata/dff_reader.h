// DSDIFF (".dff") files: the stream values of the property chunk and the
// sound data, and the title and artist of the edited master information
// chunk or of an ID3 chunk.
#pragma once

#include <string>

#include "metadata/track_info.h"

namespace metadata {

// Tags of the "FRM8" form of type "DSD ": "DITI" (title) and "DIAR"
// (artist) inside "DIIN", then the frames of an "ID3 " chunk, which win
// where both set a field. 0 when either was applied; -1 when the file cannot
// be opened, is not DSDIFF, or has neither.
int ReadDffTags(const std::string& path, TrackInfo& info);

// Stream values: the sample rate ("FS  ") and channel count ("CHNL") of the
// "PROP" chunk, 1 bit per sample, and the duration: for uncompressed DSD
// ("CMPR" type "DSD ") from the size of the "DSD " sound chunk (one bit per
// sample and channel) with the bitrate rate x channels; for DST-compressed
// sound ("DST ") from the frame count and frame rate of its "FRTE" chunk,
// with the bitrate from the sound chunk's size. A chunk cut short or
// claiming more bytes than the file holds, a zero rate or channel count
// leave what follows from them unknown. Always returns 0: a file that
// cannot be read keeps its file-level values.
int ReadDffStream(const std::string& path, TrackInfo& info);

}  // namespace metadata
