// SharedListFile.dat: the list of shared folders, and the default folders
// shared when there is no usable list.
//
// Format, all integers 32-bit little-endian signed:
//   magic 4096, count (at least 1), then count times
//   stamp, length, and `length` bytes of path (no terminator).
// An empty folder list is stored as an empty file.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/server.h"

namespace shell {

inline constexpr const char* kSharedListFileName = "SharedListFile.dat";
inline constexpr std::int32_t kSharedListMagic = 4096;
// A path length of this or more ends the reading (paths hold at most 1023 bytes).
inline constexpr std::int32_t kMaxSharedPath = 1024;

// Called for each folder to share, with its stamp (-1 for a default folder:
// it gets its stamp when it enters the core's folder list).
using ShowFolderFn = std::function<void(const std::string& path, std::int32_t stamp)>;

enum class SharedListRead {
  Read,         // the file was valid; its existing folders were shown
  UseDefaults,  // no file, short header, other magic or a count below 1
};

// Reads the list at `file`. For each entry calls `show`, whether or not the
// folder exists now (a disk or share not mounted yet keeps its place). A short read
// or a length outside 0..1023 ends the reading, keeping what was read.
SharedListRead ReadSharedList(const std::string& file, const ShowFolderFn& show);

// Writes `folders` to `file` in list order (through a temporary file that
// replaces it). An empty list leaves an empty file and returns -1, as does
// a failure to write; 0 otherwise. Paths of 1024 bytes or more cannot be
// stored and are left out.
int WriteSharedList(const std::string& file, const std::vector<core::MediaFolder>& folders);

// The user's music folder: XDG_MUSIC_DIR from the user-dirs.dirs file in
// $XDG_CONFIG_HOME (default ~/.config), else ~/Music. Empty without a home.
std::string XdgMusicFolder();

// The default shared folders in order: the user's music folder, then
// /srv/music. Whether they exist is checked by the caller.
std::vector<std::string> DefaultMusicFolders();

// The 32-bit stamp of a moment in local time (see core::FolderStamp);
// 1 January 2014 00:00:00 gives -699863296.
std::int32_t FolderStampAt(std::time_t when) noexcept;
std::int32_t CurrentFolderStamp() noexcept;

}  // namespace shell
