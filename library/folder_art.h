// Folder artwork: the picture file that stands for an album in its folder,
// for tracks that carry no embedded picture.
//
// Rippers and download shops put the cover beside the tracks under a handful
// of names. A folder's picture is the first of the names "cover", "folder",
// "front", "album" and "albumart" (ASCII letter case ignored), each tried
// with the extensions ".jpg", ".jpeg" and ".png" in that order, that is a
// regular file of at most kMaxFolderArtBytes whose bytes begin as a JPEG or
// PNG picture. Nothing else in the folder is looked at, and nothing is
// decoded.
//
// An album's tracks are stored one after the other, so the answer for the
// last folder asked about is kept until the folder's modification time
// changes (adding, removing or renaming a picture changes it): a folder of
// many tracks is listed once per scan, not once per track.
//
// Threads: any; the kept answer is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace library {

// Pictures larger than this are not taken as folder artwork: the library
// keeps album art in memory when it serves it.
inline constexpr std::uint64_t kMaxFolderArtBytes = 16 * 1024 * 1024;

// The path of the folder picture of `folder` (a path without a trailing
// "/"), or nothing when the folder has none or cannot be listed.
std::optional<std::string> FindFolderArt(const std::string& folder);

// The ALBUM_ART row of the folder picture beside the media file `mediaPath`:
// the row already stored for that picture file, else a new row (shared with
// an identical picture stored before; see InsertAlbumArt). 0 when the folder
// has no picture or it cannot be read or stored.
std::int64_t FolderAlbumArt(const std::string& mediaPath);

}  // namespace library
