// The object tree: text identifiers of content objects and the operations
// that insert folders and audio tracks with all their reference entries.
//
// Every audio file gets one primary item in the hidden file tree "64"; what
// clients browse (the folder view "1$14", albums "1$7", artists "1$6",
// genres "1$5", songs "1$4") are references back to it that share its
// DETAILS row. An ObjectId is its parent's ObjectId + "$" + the child index
// in upper-case hexadecimal.
//
// The insertion state (last album/artist/genre containers and their next
// child indexes) belongs to the current Library (library/library.h). Insertions from the job thread and from
// the change watcher must not interleave: every public operation here takes
// InsertionMutex() (recursive) for its whole run, and so do the file and
// folder operations of the scan.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace library {

inline constexpr const char* kTrackClass = "item.audioItem.musicTrack";
inline constexpr const char* kFolderClass = "container.storageFolder";

// Serialises every change to the object tree (the current library's).
std::recursive_mutex& InsertionMutex() noexcept;

// Forgets the remembered containers, so the next track looks them up in the
// database. Called when a full scan starts, by the removal operations and
// when the library file is recreated.
void InvalidateInsertionCache() noexcept;

// Forgets everything, the songs counter included, as a new Library would.
void ResetInsertionState() noexcept;

// True for the six containers made with the schema ("0", "1$4", "1$5",
// "1$6", "1$7", "1$14"); they are never removed.
bool IsFixedContainer(std::string_view objectId) noexcept;

// The hexadecimal value after the last "$" of `objectId`, plus 1; 0 when the
// text is absent or has no "$".
std::int64_t LibraryNextChildIndex(const std::optional<std::string>& objectId) noexcept;

// The index the next child of `containerId` gets: one more than the index of
// its most recently inserted child, 0 when it has none.
std::int64_t NextChildIndexIn(std::string_view containerId);

// Inserts a container's DETAILS row. With a non-empty `path` the row also
// gets PATH and TIMESTAMP (the path's modification time). CREATOR and ARTIST
// are both `artist`. Returns the new row's ID, or 0 when the insert failed.
std::int64_t LibraryAddContainerDetails(std::string_view title, const std::optional<std::string>& path,
                                        const std::optional<std::string>& artist,
                                        const std::optional<std::string>& genre, std::int64_t albumArt);

// What LibraryFindOrAddGroup looks for (and creates when missing).
struct GroupRequest {
  std::string name;                      // matched ignoring ASCII case, wildcards escaped
  std::string parentId;                  // the container it lives in
  std::optional<std::string> reference;  // REF_ID of a new container; its DETAILS row is reused
  std::string containerClass;            // without the "container." prefix
  std::optional<std::string> artist;     // matched against the DETAILS ARTIST (NULL when absent)
  std::optional<std::string> genre;
  std::optional<std::string> albumArt;  // ALBUM_ART ID as decimal text
  std::string path;                     // the track that causes the container
};

// Finds the group container `request` describes under its parent, or adds it.
// A container is matched by name (ASCII case ignored, wildcards literal) and
// class, and by its reference when one is given, else by the artist.
// Sets `containerIndex` (its index in the parent) and `nextChild` (the index
// its next child gets). Returns 0 when an existing container was found, else
// the SQLite result of the insert.
int LibraryFindOrAddGroup(const GroupRequest& request, std::int64_t& nextChild, std::int64_t& containerIndex);

// Adds a folder container. With prefix "64": the file-tree folder
// "64" + parentSuffix + "$" + index, named `name` (already escaped), ROOT 1,
// with its own DETAILS row. With prefix "1$14": makes sure the folder-view
// chain for `path` (a folder, or a file whose folder is meant) exists down to
// "1$14" + parentSuffix + "$" + index, each entry referring to the file-tree
// folder of the same suffix. Returns 0.
int LibraryAddFolder(const std::string& path, std::string_view name, std::string_view prefix,
                     std::string_view parentSuffix, std::int64_t index);

// Adds the references of one stored track (album, artist, genre, songs) from
// the ALBUM, ARTIST, GENRE and ALBUM_ART of its DETAILS row. Does nothing once
// a stop of the library job has been requested.
void LibraryLinkTrack(std::string_view name, const std::string& path, std::int64_t detailId, const std::string& itemId,
                      const char* itemClass);

// Stores one audio file: its DETAILS row, the primary item
// "64" + parentSuffix + "$" + index, the folder-view entry and every
// reference. `name` is the file name as the scan escaped it. 0 on success,
// -1 when the file is not an audio file or its details cannot be stored.
int LibraryAddTrack(const std::string& path, std::string_view parentSuffix, std::string_view name, std::int64_t index,
                    int cookie);

// The details store behind LibraryAddTrack: reads the file and inserts its
// DETAILS row, returning the row ID or 0. Tests replace it (in the current
// library) to control the tags without real files; an empty function
// restores the real one.
using DetailsInserter = std::int64_t (*)(const std::string& path, const std::string& name);
void SetDetailsInserter(DetailsInserter inserter) noexcept;

}  // namespace library
