// The state one Library object owns, for the library's own sources: the
// connection, the update counter, the insertion cache and the details-store
// seam. Other modules see only the Library type in library/library.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "library/database.h"
#include "library/library.h"
#include "library/object_tree.h"

namespace library {

// A container the last tracks used, with the index its next child gets.
struct CachedContainer {
  std::optional<std::string> lastName;
  std::string id;
  std::int64_t nextChild = 0;
};

// What the object tree remembers between tracks, so that the next track of
// the same album, artist or genre costs no lookup. Trusted only while
// cacheValid is set.
struct InsertionState {
  bool cacheValid = false;
  CachedContainer album, artist, artistAlbum, genre, genreArtist;
  CachedContainer allAlbums;   // "- All Albums -" of the current artist
  CachedContainer allArtists;  // "- All Artists -" of the current genre
  std::int64_t nextSong = 0;   // 0: not read yet
  std::string lastFolderView = "-1";
};

// A read-only connection to the library file, lent to one thread at a time
// (ReadConnection). `use` is held while the thread reads through it and
// while it is closed.
struct Reader {
  std::recursive_mutex use;
  Database db;
  // The pool it is listed in while open.
  std::weak_ptr<struct ReaderPool> pool;
  // Counts made on `db` (ReadConnection::RememberedCount), all of them on
  // the state of the library SQLite's data version `countsVersion` names.
  // A reader is made for each opening, so none outlives its connection.
  std::unordered_map<std::string, std::int64_t> counts;
  std::int64_t countsVersion = -1;
  // Names this opening of `db` (ReadConnection::serial).
  std::uint64_t serial = 0;
  // What the content queries keep about reads on `db` (ReadConnection::Kept).
  std::shared_ptr<void> kept;
};

// The readers of the library's file: a few, each lent to one thread at a
// time, instead of one for every thread that ever read (each keeps a page
// cache and the schema). Closing the library closes them all (the file may
// be replaced next).
struct ReaderPool {
  std::mutex mutex;
  // Signalled when a reader comes back or is closed.
  std::condition_variable returned;
  // Every open reader, lent or not.
  std::vector<std::shared_ptr<Reader>> readers;
  // The open readers lent to no thread.
  std::vector<std::shared_ptr<Reader>> idle;
  // The file readers open; empty while the library is closed.
  std::string path;
};

struct Library::State {
  // The owner of the connection; changed only by the control operations.
  Database database;
  // The raw handle other threads read; null while closed.
  std::atomic<sqlite3*> handle{nullptr};
  // The statements KeptStatement compiled on the connection, by text;
  // guarded by the connection's mutex, finalized before it closes.
  std::unordered_map<std::string, Statement> kept;
  std::atomic<std::uint32_t> systemUpdateId{0};
  // Serialises every change to the object tree; guards `insertion`.
  std::recursive_mutex insertionMutex;
  InsertionState insertion;
  // The details store behind LibraryAddTrack (null: the real one).
  std::atomic<DetailsInserter> detailsInserter{nullptr};
  // What the last check found, and for which path (control operations only).
  LibraryFault fault = LibraryFault::None;
  std::string checkedPath;
  // Set by a write that failed for want of room or rights.
  std::atomic<bool> writeFailed{false};
  // Bookmarks carried over from a replaced file and not yet applied.
  std::atomic<int> carriedBookmarks{0};
  // The threads' read-only connections; shared with the threads, which may
  // outlive the Library.
  std::shared_ptr<ReaderPool> readers = std::make_shared<ReaderPool>();
};

// The state of CurrentLibrary().
inline Library::State& CurrentState() noexcept { return CurrentLibrary().state(); }

}  // namespace library
