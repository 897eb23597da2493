// DSF (DSD stream file): the ID3 block at the metadata pointer and the
// stream values of the "fmt " chunk.
#pragma once

#include <string>

#include "metadata/track_info.h"

namespace metadata {

// Checks the 28-byte "DSD " chunk (chunk size 28, total size equal to the
// file's size) and parses the ID3 tag from the metadata pointer to the end of
// the file. 0 after applying the tag, and also when the file is shorter than
// the 28-byte chunk; -1 when it cannot be opened, is empty, has a bad header,
// no metadata (pointer 0 or past the end), or a tag that does not parse.
int ReadDsfTags(const std::string& path, TrackInfo& info);

// Reads the "fmt " chunk that follows the "DSD " chunk: for raw DSD (format
// 0) the sampling frequency, channel count, 1 bit per sample, the duration
// from the sample count per channel and the bitrate (frequency x channels).
// A zero frequency or channel count leaves that value and those that follow
// from it unknown. Always returns 0: a file whose chunk cannot be read keeps
// its file-level values.
int ReadDsfStream(const std::string& path, TrackInfo& info);

}  // namespace metadata
