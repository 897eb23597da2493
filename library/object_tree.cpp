// The object tree: folder containers, primary items, and the album, artist,
// genre and songs references of every track.
//
// A scan inserts tracks folder by folder, so consecutive tracks mostly share
// their album, artist and genre. The insertion state remembers the last
// container of each kind and counts its children in memory; a track of the
// same album costs no lookup. The state is only trusted while the cache-valid
// flag is set: a full scan, any removal and a recreated library clear it.
#include "library/object_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "core/server.h"
#include "core/text.h"
#include "library/database.h"
#include "library/details_store.h"
#include "library/library_state.h"
#include "library/scan.h"

namespace library {
namespace {

// Names kept by the caches are cut to this many bytes, as the stored
// comparisons were made on that much.
constexpr std::size_t kCachedNameBytes = 255;

// Only a positive request counts as a stop; zero and negative values let the work go on.
bool StopRequested() { return core::LibraryJobStopRequest() > 0; }

// Object IDs carry their indexes in upper-case hexadecimal without a prefix, so 26 becomes "1A".
// LibraryNextChildIndex reads them back in base 16, so both sides must keep the same base.
std::string Hex(std::int64_t value) { return core::FormatNew("%llX", static_cast<unsigned long long>(value)); }

// The text before the last `separator`; empty when there is none.
std::string CutLast(std::string_view text, char separator) {
  // Used on paths with '/' and on object IDs with '$': "64$0$1A" gives "64$0", and "64" gives an
  // empty string.
  std::size_t at = text.rfind(separator);
  return at == std::string_view::npos ? std::string() : std::string(text.substr(0, at));
}

// Missing text and text that does not start with a number both give 0, which the callers take as
// "no row".
std::int64_t ParseDecimal(const std::optional<std::string>& text) {
  return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

// Compares exactly, letter case included, while the database lookup ignores ASCII case. A name
// that differs only in case therefore costs a lookup but still finds the same container. An entry
// whose name was reset matches nothing.
bool SameName(const std::optional<std::string>& last, const std::string& name) {
  return last && *last == std::string_view(name).substr(0, kCachedNameBytes);
}

// Must cut at the same length as SameName, or a name longer than the limit would never match its
// own cache entry.
std::string Remembered(const std::string& name) { return name.substr(0, kCachedNameBytes); }

// Inserts one OBJECTS row; a null `reference` is stored as NULL. SQLite's
// result code.
int InsertObject(const std::string& objectId, const std::string& parentId, const std::string* reference,
                 std::string_view objectClass, std::int64_t detailId, std::string_view name) {
  KeptStatement insert(
      "INSERT into OBJECTS (OBJECT_ID, PARENT_ID, REF_ID, CLASS, DETAIL_ID, NAME) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!insert) return SQLITE_ERROR;
  insert->BindText(1, objectId);
  insert->BindText(2, parentId);
  if (reference) insert->BindText(3, *reference);
  insert->BindText(4, objectClass);
  insert->BindInt64(5, detailId);
  insert->BindText(6, name);
  int rc = insert.Step();
  // A finished insert steps to SQLITE_DONE; it is turned into SQLITE_OK so that success is the
  // usual zero code.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Inserts one reference to the track under `container`.
void InsertReference(const std::string& container, std::int64_t index, const std::string& itemId, const char* itemClass,
                     std::int64_t detailId, std::string_view name) {
  // A failed insert (a duplicate ID) is ignored: the other rows still go in.
  InsertObject(container + "$" + Hex(index), container, &itemId, itemClass, detailId, name);
}

// Takes the container for `name` from the cache, or finds/adds it and
// remembers it. Leaves `cache` pointing at the container with the index for
// the next reference.
void UseContainer(CachedContainer& cache, const GroupRequest& request) {
  // On a hit `nextChild` still holds the index the previous track used, so it is raised before
  // use; on a miss the lookup returns a free index that is used as it is. With children 0 to 2 in
  // the container, the miss yields 3 and the following hit yields 4.
  if (CurrentState().insertion.cacheValid && SameName(cache.lastName, request.name)) {
    ++cache.nextChild;
    return;
  }
  std::int64_t next = 0, index = 0;
  LibraryFindOrAddGroup(request, next, index);
  cache.lastName = Remembered(request.name);
  // The lookup hands back only the index, so the ID is put together again: parent "1$7" and index
  // 26 give "1$7$1A".
  cache.id = request.parentId + "$" + Hex(index);
  cache.nextChild = next;
}

}  // namespace

// Recursive because the operations nest: LibraryAddTrack holds it while calling LibraryAddFolder
// and LibraryLinkTrack, and the latter holds it while calling LibraryFindOrAddGroup.
std::recursive_mutex& InsertionMutex() noexcept { return CurrentState().insertionMutex; }

// Clears the flag alone; the remembered names, IDs and song index stay in place.
// ResetInsertionState is the one that drops them.
void InvalidateInsertionCache() noexcept {
  std::lock_guard lock(InsertionMutex());
  CurrentState().insertion.cacheValid = false;
}

// Puts back the initial values: the song index returns to 0, which makes the next LibraryLinkTrack
// read it from the database, and the last folder view becomes "-1", which no view ID equals.
void ResetInsertionState() noexcept {
  std::lock_guard lock(InsertionMutex());
  CurrentState().insertion = InsertionState();
}

// LibraryAddTrack loads the pointer afresh for each track, so a change takes effect with the next
// one. Null brings back InsertAudioDetails.
void SetDetailsInserter(DetailsInserter inserter) noexcept { CurrentState().detailsInserter.store(inserter); }

// Whole IDs are compared, so a child such as "1$7$0" is not fixed. Below, "1$4" takes the songs,
// "1$5" the genres, "1$6" the artists, "1$7" the albums and "1$14" the folder view.
bool IsFixedContainer(std::string_view objectId) noexcept {
  return objectId == "0" || objectId == "1$4" || objectId == "1$5" || objectId == "1$6" || objectId == "1$7" ||
         objectId == "1$14";
}

// Takes the ID of the last child and gives the index after it: "1$7$1A" ends in 26, so the result
// is 27. No ID, or one without a '$', gives 0.
std::int64_t LibraryNextChildIndex(const std::optional<std::string>& objectId) noexcept {
  if (!objectId) return 0;
  std::size_t at = objectId->rfind('$');
  if (at == std::string::npos) return 0;
  return static_cast<std::int64_t>(std::strtoull(objectId->c_str() + at + 1, nullptr, 16)) + 1;
}

std::int64_t NextChildIndexIn(std::string_view containerId) {
  std::optional<std::string> last;
  {
    // The last child is the one with the highest row ID, that is the one inserted last. The
    // greatest OBJECT_ID would not do, since as text "1$7$9" sorts after "1$7$10". An empty
    // container yields no row and so index 0.
    KeptStatement query("SELECT OBJECT_ID from OBJECTS where ID = (SELECT max(ID) from OBJECTS where PARENT_ID = ?1)");
    if (!query) return 0;
    query->BindText(1, containerId);
    if (query.Step() == SQLITE_ROW) last = query->ColumnText(0);
  }
  return LibraryNextChildIndex(last);
}

std::int64_t LibraryAddContainerDetails(std::string_view title, const std::optional<std::string>& path,
                                        const std::optional<std::string>& artist,
                                        const std::optional<std::string>& genre, std::int64_t albumArt) {
  // A string_view need not end in a null byte, which the %q formatting relies on, hence the copy.
  std::string titleText(title);
  const char* artistText = artist ? artist->c_str() : nullptr;
  const char* genreText = genre ? genre->c_str() : nullptr;
  if (path && !path->empty()) {
    struct stat st {};
    // The timestamp is the modification time of the path, or 0 when it cannot be examined; the row
    // is added either way.
    int timestamp = stat(path->c_str(), &st) == 0 ? static_cast<int>(st.st_mtime) : 0;
    // %Q adds its own quotes and writes NULL for a null pointer, so a missing artist or genre is
    // stored as NULL. LibraryFindOrAddGroup depends on that when it looks for "ARTIST is NULL".
    return LibraryInsert(
        "INSERT into DETAILS (TIMESTAMP, TITLE, PATH, CREATOR, ARTIST, GENRE, ALBUM_ART) VALUES (%d, '%q', %Q, %Q, "
        "%Q, %Q, %lld);",
        timestamp, titleText.c_str(), path->c_str(), artistText, artistText, genreText,
        static_cast<long long>(albumArt));
  }
  return LibraryInsert(
      "INSERT into DETAILS (TITLE, PATH, CREATOR, ARTIST, GENRE, ALBUM_ART) VALUES ('%q', %Q, %Q, %Q, %Q, %lld);",
      titleText.c_str(), static_cast<const char*>(nullptr), artistText, artistText, genreText,
      static_cast<long long>(albumArt));
}

int LibraryFindOrAddGroup(const GroupRequest& request, std::int64_t& nextChild, std::int64_t& containerIndex) {
  std::lock_guard lock(InsertionMutex());
  // Names and artists are matched ignoring ASCII case, but "%" and "_" in them
  // are literal characters, not wildcards.
  std::string name = EscapeLikePattern(request.name);
  std::optional<std::string> found;
  if (request.reference) {
    // A container that refers to another shares that one's DETAILS row, so
    // its ARTIST is the referenced container's, not this request's: match
    // on the reference instead (else an artist on a compilation album would
    // get a new copy of the album at every track).
    found = LibraryQueryText(
        "SELECT OBJECT_ID from OBJECTS o where o.PARENT_ID = '%q' and o.NAME like '%q' escape '\\' and o.REF_ID = "
        "'%q' and o.CLASS = 'container.%q' limit 1",
        request.parentId.c_str(), name.c_str(), request.reference->c_str(), request.containerClass.c_str());
  } else if (request.artist) {
    // The artist is part of the match, so two albums of the same title by different artists get
    // separate containers.
    std::string artist = EscapeLikePattern(*request.artist);
    found = LibraryQueryText(
        "SELECT OBJECT_ID from OBJECTS o left join DETAILS d on (o.DETAIL_ID = d.ID) where o.PARENT_ID = '%q' and "
        "o.NAME like '%q' escape '\\' and d.ARTIST like '%q' escape '\\' and o.CLASS = 'container.%q' limit 1",
        request.parentId.c_str(), name.c_str(), artist.c_str(), request.containerClass.c_str());
  } else {
    // Without an artist only a container whose ARTIST is NULL fits, so an untagged album is not
    // mixed into a same-named one that has an artist.
    found = LibraryQueryText(
        "SELECT OBJECT_ID from OBJECTS o left join DETAILS d on (o.DETAIL_ID = d.ID) where o.PARENT_ID = '%q' and "
        "o.NAME like '%q' escape '\\' and d.ARTIST is NULL and o.CLASS = 'container.%q' limit 1",
        request.parentId.c_str(), name.c_str(), request.containerClass.c_str());
  }
  if (found) {
    // LibraryNextChildIndex returns one more than the index in the ID, so one is taken off:
    // "1$7$1A" gives 27, then 26. The lower bound of 0 covers an ID without a '$'.
    containerIndex = std::max<std::int64_t>(LibraryNextChildIndex(found) - 1, 0);
    nextChild = NextChildIndexIn(*found);
    return 0;
  }
  // A new container has no children, so its first reference gets 0, and it takes the place after
  // the parent's last child itself.
  nextChild = 0;
  containerIndex = NextChildIndexIn(request.parentId);
  std::int64_t detailId = 0;
  if (request.reference) {
    detailId = ParseDecimal(
        LibraryQueryText("SELECT DETAIL_ID from OBJECTS where OBJECT_ID = '%q'", request.reference->c_str()));
  }
  // Reached with 0 when there is no reference or the referenced container's row was not found; the
  // container then gets a DETAILS row of its own.
  if (detailId == 0) {
    detailId = LibraryAddContainerDetails(request.name, request.path, request.artist, request.genre,
                                          ParseDecimal(request.albumArt));
  }
  return LibraryExec(
      "INSERT into OBJECTS (OBJECT_ID, PARENT_ID, REF_ID, DETAIL_ID, CLASS, NAME) VALUES ('%q$%llX', '%q', %Q, "
      "%lld, 'container.%q', '%q')",
      request.parentId.c_str(), static_cast<unsigned long long>(containerIndex), request.parentId.c_str(),
      request.reference ? request.reference->c_str() : nullptr, static_cast<long long>(detailId),
      request.containerClass.c_str(), request.name.c_str());
}

int LibraryAddFolder(const std::string& path, std::string_view name, std::string_view prefix,
                     std::string_view parentSuffix, std::int64_t index) {
  std::lock_guard lock(InsertionMutex());
  std::string suffix(parentSuffix);
  // "64" is the file tree: one folder row is added and nothing above it is looked at. Any other
  // prefix goes on to mirror a file-tree folder in a view.
  if (prefix == "64") {
    std::string title = core::AnsiToUtf8(name);
    std::int64_t detailId = LibraryAddContainerDetails(title, path, std::nullopt, std::nullopt, 0);
    LibraryExec(
        "INSERT into OBJECTS (OBJECT_ID, PARENT_ID, DETAIL_ID, CLASS, NAME, ROOT) VALUES ('64%q$%llX', '64%q', "
        "%lld, '%q', '%q', 1)",
        suffix.c_str(), static_cast<unsigned long long>(index), suffix.c_str(), static_cast<long long>(detailId),
        kFolderClass, title.c_str());
    return 0;
  }

  struct stat st {};
  // LibraryAddTrack passes the track's own path, so anything that is not a directory is cut back
  // to the folder holding it.
  std::string folder = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? path : CutLast(path, '/');
  // View and file tree use the same suffix, so the counterpart's ID needs no search. Prefix
  // "1$14", suffix "$0" and index 2 give view "1$14$0$2", parent "1$14$0" and file-tree folder
  // "64$0$2".
  std::string view = std::string(prefix) + suffix + "$" + Hex(index);
  std::string parent = std::string(prefix) + suffix;
  std::string fileTree = "64" + suffix + "$" + Hex(index);
  std::int64_t detailId = 0;
  InsertionState& state = CurrentState().insertion;
  // Climbs from the innermost folder outwards, adding what the view lacks, and ends at the first
  // level that already exists. Children are therefore inserted before their parents.
  while (!StopRequested()) {
    // Saves the count query for further tracks of one folder. The first track adds the folder and
    // remembers the existing ancestor, the second finds the folder and remembers it, and the third
    // stops here.
    if (state.cacheValid && view == state.lastFolderView) break;
    if (LibraryQueryInt("SELECT count(*) from OBJECTS where OBJECT_ID = '%q'", view.c_str()) >= 1) {
      state.lastFolderView = view;
      break;
    }
    // The view's folder shares the DETAILS row of its file-tree counterpart instead of adding
    // another.
    std::optional<std::string> detail =
        LibraryQueryText("SELECT DETAIL_ID from OBJECTS where OBJECT_ID = '%q'", fileTree.c_str());
    if (detail) detailId = ParseDecimal(detail);
    if (folder.find('/') == std::string::npos) break;
    // Named as the file-tree folder is: the base name, escaped for the
    // DIDL-Lite it ends up in.
    std::string leaf = core::AnsiToUtf8(core::LastPathComponent(folder));
    leaf = *core::XmlEscapeTwice(leaf, true);
    // In the view, only folders directly under "1$14" are marked with ROOT; deeper ones leave the
    // column out.
    if (parent == "1$14") {
      LibraryExec(
          "INSERT into OBJECTS (OBJECT_ID, PARENT_ID, REF_ID, DETAIL_ID, CLASS, NAME, ROOT) VALUES ('%q', '%q', %Q, "
          "%lld, '%q', '%q', 1)",
          view.c_str(), parent.c_str(), fileTree.c_str(), static_cast<long long>(detailId), kFolderClass, leaf.c_str());
    } else {
      LibraryExec(
          "INSERT into OBJECTS (OBJECT_ID, PARENT_ID, REF_ID, DETAIL_ID, CLASS, NAME) VALUES ('%q', '%q', %Q, %lld, "
          "'%q', '%q')",
          view.c_str(), parent.c_str(), fileTree.c_str(), static_cast<long long>(detailId), kFolderClass, leaf.c_str());
    }
    // All four values move up one level together, so they keep describing the same folder:
    // "1$14$0$2" becomes "1$14$0" while "64$0$2" becomes "64$0".
    view = CutLast(view, '$');
    parent = CutLast(parent, '$');
    fileTree = CutLast(fileTree, '$');
    folder = CutLast(folder, '/');
    if (view.empty()) break;
  }
  return 0;
}

// Adds references that all point at the primary item `itemId`. A track with album, artist and
// genre gets six: one under its album, two under the artist, two under the genre and one in the
// songs list. The folder view's reference comes from LibraryAddTrack.
void LibraryLinkTrack(std::string_view name, const std::string& path, std::int64_t detailId, const std::string& itemId,
                      const char* itemClass) {
  std::lock_guard lock(InsertionMutex());
  if (StopRequested()) return;
  std::optional<std::string> album, artist, genre, albumArt;
  {
    KeptStatement query("SELECT ALBUM, ARTIST, GENRE, ALBUM_ART from DETAILS where ID = ?1");
    if (!query) return;
    query->BindInt64(1, detailId);
    if (query.Step() != SQLITE_ROW) return;
    auto column = [&](int index) -> std::optional<std::string> {
      std::optional<std::string> value = query->ColumnText(index);
      // An empty tag counts as missing, so it makes no container with an empty name.
      if (value && value->empty()) value.reset();
      return value;
    };
    album = column(0);
    artist = column(1);
    genre = column(2);
    albumArt = column(3);
  }
  InsertionState& state = CurrentState().insertion;

  std::optional<std::string> albumContainer;
  if (album) {
    // The cache compares the title alone, so consecutive tracks of one album by different artists
    // stay in the same container; the artist matters only when the database is searched.
    UseContainer(state.album, {*album, "1$7", std::nullopt, "album.musicAlbum", artist, genre, albumArt, path});
    // Kept so that the artist's copy of the album can refer to this container and share its
    // DETAILS row.
    albumContainer = state.album.id;
    InsertReference(state.album.id, state.album.nextChild, itemId, itemClass, detailId, name);
  }

  std::optional<std::string> artistContainer;
  if (artist) {
    if (state.cacheValid && SameName(state.artist.lastName, *artist)) {
      // The "- All Albums -" entry has no name of its own to compare; it is valid whenever the
      // artist entry is, and its index is raised here as UseContainer does on a hit.
      ++state.allAlbums.nextChild;
    } else {
      std::int64_t next = 0, index = 0;
      LibraryFindOrAddGroup(
          {*artist, "1$6", std::nullopt, "person.musicArtist", std::nullopt, genre, std::nullopt, path}, next, index);
      state.artist = {Remembered(*artist), "1$6$" + Hex(index), next};
      // The remembered album lies under the previous artist. Without this reset, the next track of
      // a compilation, with the same album title but another artist, would be filed under the
      // wrong one.
      state.artistAlbum.lastName.reset();
      // Made straight after the artist's container, so for a new artist it is the first child, for
      // example "1$6$3$0".
      LibraryFindOrAddGroup(
          {"- All Albums -", state.artist.id, std::nullopt, "album", artist, genre, std::nullopt, path}, next, index);
      state.allAlbums = {std::nullopt, state.artist.id + "$" + Hex(index), next};
    }
    artistContainer = state.artist.id;
    // With no album there is nothing to refer to, so "Unknown Album" gets its own DETAILS row and
    // is matched by artist.
    UseContainer(state.artistAlbum, {album ? *album : std::string("Unknown Album"), state.artist.id, albumContainer,
                                     "album.musicAlbum", artist, genre, albumArt, path});
    InsertReference(state.artistAlbum.id, state.artistAlbum.nextChild, itemId, itemClass, detailId, name);
    InsertReference(state.allAlbums.id, state.allAlbums.nextChild, itemId, itemClass, detailId, name);
  }

  if (genre) {
    if (state.cacheValid && SameName(state.genre.lastName, *genre)) {
      ++state.allArtists.nextChild;
    } else {
      std::int64_t next = 0, index = 0;
      LibraryFindOrAddGroup(
          {*genre, "1$5", std::nullopt, "genre.musicGenre", std::nullopt, std::nullopt, std::nullopt, path}, next,
          index);
      state.genre = {Remembered(*genre), "1$5$" + Hex(index), next};
      // As with the artist's albums above: the remembered artist belongs to the previous genre and
      // must not be reused under this one.
      state.genreArtist.lastName.reset();
      LibraryFindOrAddGroup(
          {"- All Artists -", state.genre.id, std::nullopt, "person", std::nullopt, genre, std::nullopt, path}, next,
          index);
      state.allArtists = {std::nullopt, state.genre.id + "$" + Hex(index), next};
    }
    // Refers to the artist's container under "1$6" when the track has an artist; "Unknown Artist"
    // stands alone.
    UseContainer(state.genreArtist, {artist ? *artist : std::string("Unknown Artist"), state.genre.id, artistContainer,
                                     "person.musicArtist", std::nullopt, genre, std::nullopt, path});
    InsertReference(state.genreArtist.id, state.genreArtist.nextChild, itemId, itemClass, detailId, name);
    InsertReference(state.allArtists.id, state.allArtists.nextChild, itemId, itemClass, detailId, name);
  }

  // 0 stands for "not read yet". After the first read the index is counted in memory, so the songs
  // list, which every linked track joins, is not queried each time.
  if (state.nextSong == 0) state.nextSong = NextChildIndexIn("1$4");
  InsertReference("1$4", state.nextSong, itemId, itemClass, detailId, name);
  ++state.nextSong;
  state.cacheValid = true;
}

int LibraryAddTrack(const std::string& path, std::string_view parentSuffix, std::string_view name, std::int64_t index,
                    int cookie) {
  std::lock_guard lock(InsertionMutex());
  const core::Hooks& hooks = core::ServerHooks();
  // Reported before the file type is checked, so the hook also hears of files that are then turned
  // down.
  if (hooks.jobStatus) hooks.jobStatus(path.c_str(), 2, cookie);
  if (!IsAudioFile(path)) return -1;
  std::string nameText(name);
  DetailsInserter inserter = CurrentState().detailsInserter.load();
  std::int64_t detailId = inserter ? inserter(path, nameText) : InsertAudioDetails(path, nameText);
  if (detailId == 0) return -1;
  // Needs the ID of the DETAILS row, so it can only follow the insertion.
  ApplyCarriedBookmark(path, detailId);

  std::string suffix(parentSuffix);
  std::string item = "64" + suffix + "$" + Hex(index);
  // The primary item has no reference of its own; every other row for this track points to it.
  InsertObject(item, "64" + suffix, nullptr, kTrackClass, detailId, nameText);
  // An empty suffix means the track lies directly under "64", so the view needs no folder for it.
  if (!suffix.empty()) {
    std::size_t at = suffix.rfind('$');
    // Splits the folder's suffix into its parent's suffix and its own index: "$0$1A" gives "$0"
    // and 26, from which LibraryAddFolder builds "1$14$0$1A" again. The name stays empty because
    // that branch takes names from the path.
    std::string ownSuffix = suffix.substr(0, at);
    auto ownIndex = static_cast<std::int64_t>(std::strtoull(suffix.c_str() + at + 1, nullptr, 16));
    LibraryAddFolder(path, {}, "1$14", ownSuffix, ownIndex);
  }
  // The track keeps its file-tree index in the folder view, so "64$0$5" appears there as
  // "1$14$0$5".
  InsertReference("1$14" + suffix, index, item, kTrackClass, detailId, nameText);
  LibraryLinkTrack(name, path, detailId, item, kTrackClass);
  return 0;
}

}  // namespace library
