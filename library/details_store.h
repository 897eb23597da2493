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

// The ALBUM_ART row of `path` (a media file, or a folder picture): the ID
// of the row stored for that path before (its first picture is kept,
// whatever `picture` holds now), else the ID of the row that already holds
// exactly these bytes (found by their hash, so an album's cover embedded in
// each of its tracks is stored, and fetched by players, once), else the ID
// of a new row holding a copy of `picture` with its hash and DLNA profile.
// 0 when `picture` is empty and no row exists, or when the insert fails.
std::int64_t InsertAlbumArt(const std::string& path, std::span<const std::uint8_t> picture);

// The ID of the ALBUM_ART row stored for `path`, or 0 when there is none.
std::int64_t StoredAlbumArt(const std::string& path);

// The hash that finds identical pictures: 64-bit FNV-1a of the bytes, stored
// as a signed integer. Rows with equal hashes are compared byte by byte.
std::int64_t PictureHash(std::span<const std::uint8_t> bytes) noexcept;

// Stores `details` as a new DETAILS row: its embedded picture as album art,
// or, when it has none, the picture of its folder (library/folder_art.h);
// bits per sample as NULL when unknown (0). The row ID, or 0 after writing
// "Error inserting details for '<path>'!\n" to standard error.
std::int64_t StoreMediaDetails(const metadata::MediaDetails& details);

// Reads the audio file at `path` (its escaped file name `name`), or takes
// what the calling thread's ReadAhead (read_ahead.h) read of it, and stores
// its details. The new row's ID, or 0 when the file is refused or the insert
// fails.
std::int64_t InsertAudioDetails(const std::string& path, const std::string& name);

}  // namespace library
