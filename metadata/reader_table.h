// The reader table: which readers fill a TrackInfo for a file, chosen by the
// file's extension, and the MIME type stored for it.
//
// A file gets at most one tag reader and one stream reader. Tag readers
// return 0 on success and a negative value on failure (a failed tag read does
// not refuse the file); stream readers return 0 on success and -1 when the
// file cannot be used (the file is refused).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "metadata/track_info.h"

namespace metadata {

// Signature of every format reader. Readers never throw.
using TrackReader = int (*)(const std::string& path, TrackInfo& info);

struct TrackReaderEntry {
  std::string_view extension;  // with the dot, lower case, e.g. ".mp3"
  std::string_view type;       // "mp3", "aac", "asf", "flc", "wav", "ogg", "ape", "dsf", "aiff", "dff"
  std::string_view mime;       // stored in the MIME column
  TrackReader tagReader;       // nullptr: none
  TrackReader streamReader;    // nullptr: none
};

// Every entry, in the order the extensions are tested.
std::span<const TrackReaderEntry> TrackReaderTable() noexcept;

// The first entry whose extension ends `path` (ASCII case ignored), or
// nullptr when none does.
const TrackReaderEntry* FindTrackReader(std::string_view path) noexcept;

}  // namespace metadata
