// The details store: the DETAILS row and the album art of one audio file.
//
// The metadata module reads a file into MediaDetails without touching the
// database; this side stores the embedded picture (one ALBUM_ART row per
// media file, found again by path) and inserts the row.
//
// Threads: runs on whichever thread stores the file (the library job thread
// or the change watcher); statements go through the shared connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace metadata {
struct MediaDetails;
}

namespace library {

// The ALBUM_ART row of the media file `path`: the ID of the row stored for
// it before (its first picture is kept, whatever `picture` holds now), else
// the ID of a new row holding a copy of `picture`. 0 when `picture` is empty
// and no row exists, or when the insert fails.
std::int64_t InsertAlbumArt(const std::string& path, std::span<const std::uint8_t> picture);

// Stores `details` (picture included) as a new DETAILS row. The row ID, or 0
// after writing "Error inserting details for '<path>'!\n" to standard error.
std::int64_t StoreMediaDetails(const metadata::MediaDetails& details);

// Reads the audio file at `path` (its escaped file name `name`) and stores
// its details. The new row's ID, or 0 when the file is refused or the insert
// fails.
std::int64_t InsertAudioDetails(const std::string& path, const std::string& name);

}  // namespace library
