// The library as the rest of the server sees it: the Library object that
// owns the library's state, the file's life cycle (open, check, recreate,
// mark complete, close), the update counter reported to clients, the lock
// that makes several library calls one unit, and the batch that groups many
// writes into one commit.
//
// Nothing here names SQLite: modules above the library use this header and
// library/content_query.h, never the database handles in library/database.h.
//
// Threads: the connection is shared by every thread of the server (HTTP
// workers, the library job thread, the change watchers); single calls are
// safe from any thread. Opening, closing and recreating are control
// operations: the caller makes sure no other thread uses the library
// meanwhile (the network service is stopped and no library job runs).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_mutex;

namespace library {

// The state of one library: its connection, its update counter, the
// insertion cache of the object tree and the details-store seam. Every
// operation of this module works on the current library (CurrentLibrary());
// the process has one, and a test makes a fresh one current with
// ScopedLibrary instead of resetting globals. Destroying a Library closes its
// connection (without storing the counter: LibraryClose does that).
class Library {
 public:
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Defined in library/library_state.h, for the library's own sources.
  struct State;
  State& state() noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The library the operations work on: the one a ScopedLibrary made current,
// else the process's own (made on first use, destroyed at exit).
Library& CurrentLibrary() noexcept;

// Makes `library` current for its own life and then restores the previous
// one. A control operation: no other thread may use the library meanwhile.
// Scopes nest; `library` must outlive the scope.
class ScopedLibrary {
 public:
  explicit ScopedLibrary(Library& library) noexcept;
  ~ScopedLibrary();
  ScopedLibrary(const ScopedLibrary&) = delete;
  ScopedLibrary& operator=(const ScopedLibrary&) = delete;

 private:
  Library* previous_;
};

// The marker value of a usable library, and the schema version a finished
// full scan leaves behind. The version goes up with every change of the
// tables, so a file written by an older build fails LibraryCheck and is
// rebuilt once instead of being misread: 10 added DETAILS.BITS_PER_SAMPLE
// and the ALBUM_ART picture hash and DLNA profile.
inline constexpr std::uint32_t kLibraryMarker = 4102;
inline constexpr int kLibraryUserVersion = 10;

// The update counter reported to clients. Atomic: any thread may read it.
// It starts at the marker value in a new library and rises as the library
// changes (changes.h); it is stored in its own SETTINGS row, so the marker
// row keeps 4102 and the check is unaffected.
std::uint32_t SystemUpdateID() noexcept;
void SetSystemUpdateID(std::uint32_t value) noexcept;

// Holds the shared connection's mutex for a scope, so that several library
// calls (a count and the rows it counted, an insert and its row ID) run as
// one unit. The mutex is recursive: every library call may be made inside.
// Harmless when no connection is open.
class ConnectionLock {
 public:
  ConnectionLock() noexcept;
  // Holds the mutex of `db` (nothing when it is null).
  explicit ConnectionLock(sqlite3* db) noexcept;
  ~ConnectionLock();
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_ = nullptr;
};

// Groups the writes made during its life into one commit on the shared
// connection, holding the connection's mutex meanwhile (other threads wait).
// Rolls back on destruction unless Commit() went through. Inactive (and
// harmless) when no connection is open or BEGIN fails.
class LibraryBatch {
 public:
  LibraryBatch() noexcept;
  ~LibraryBatch();
  LibraryBatch(const LibraryBatch&) = delete;
  LibraryBatch& operator=(const LibraryBatch&) = delete;

  bool active() const noexcept { return open_; }
  // True when the COMMIT went through.
  bool Commit() noexcept;

 private:
  ConnectionLock lock_;
  bool open_ = false;
};

// The path files.db is opened under: "<folder>/files.db", or "files.db" when
// the library folder is empty.
std::string LibraryFilePath();

// Opens (creating when missing) files.db. 1 when the file did not exist
// before the call, 0 when an existing file was opened, -1 when it cannot be
// opened. An already open connection is closed first. Sets the busy timeout
// and the pragmas (page size, WAL journal, synchronous NORMAL, cache size).
int LibraryOpen();

// Opens the library and tells whether it can be used: 1 when the file
// exists, reads as a sound database, holds the marker 4102 and user_version
// kLibraryUserVersion; 0 otherwise, with the reason in LastLibraryFault().
// The file is first examined through a read-only connection, so nothing is
// written to one that fails: the connection is then left closed, except for
// a missing or empty file, which is opened as a new library.
// Loads SystemUpdateID from the SYSTEM_UPDATE_ID row of a readable file
// (from the marker row when that row is missing or the marker is wrong).
// A file that passes gets the search indexes it lacks (a file made before
// them).
int LibraryCheck();

// Why the last LibraryCheck refused files.db (None after a pass, and after
// LibraryRecreate made a new file).
enum class LibraryFault {
  None,
  Missing,      // no file
  Empty,        // a file of no bytes
  NotAFile,     // a folder or other non-file under the name
  Unreadable,   // cannot be opened or read (rights, I/O)
  NotDatabase,  // not an SQLite file, or its header is damaged
  Damaged,      // an SQLite file that fails its integrity check
  Foreign,      // a database without the library's marker
  Unfinished,   // the library's own file whose scan never finished
  OlderSchema,  // written by an older build
  NewerSchema,  // written by a newer build: never touched
};
LibraryFault LastLibraryFault() noexcept;
// A short text for logs and messages ("fails its integrity check", ...).
const char* DescribeLibraryFault(LibraryFault fault) noexcept;

// Creates the seven tables, the marker row, the six fixed containers and the
// indexes (the search indexes of folded names among them). 0 on success; 1 on failure, after writing
// "Error creating SQLite3 database!\n" to standard error.
int LibraryCreateSchema();

// Closes the connection, puts the old files.db out of the way, opens a new
// one, creates the schema and writes the marker. A file the last check
// refused for anything but being missing or empty is renamed to
// "files.db.broken-<UTC time>" (with its journal), replacing an older such
// backup, and one log line says why; a sound file is deleted. A file of a
// newer schema, or a folder under the name, is never touched: false. False too when the old file cannot
// be moved aside. The bookmarks of the old file are carried over by file path
// and applied when each track is stored again (LibraryAddTrack).
// SystemUpdateID keeps its value, or becomes the marker value when it was
// lower, and is stored. True when all of it succeeded; leaves user_version 0.
bool LibraryRecreate();

// Creates the search index (its failure when it exists is ignored) and sets
// user_version to kLibraryUserVersion. Called when a full scan ends. Does
// nothing once a write has failed (LibraryWriteFailed).
void LibraryMarkComplete();

// True once a write to the library failed for want of room or of the right
// to write (a full disk or database, an I/O error, a read-only file) since
// the file was opened or ClearLibraryWriteFailure was called. A scan stops
// at its next file then and leaves the library unfinished. Any thread.
bool LibraryWriteFailed() noexcept;
void ClearLibraryWriteFailure() noexcept;

// Stores SystemUpdateID in its row and closes the connection.
// Harmless when closed.
void LibraryClose();

// What the library holds, for status reports and checks; -1 in each figure
// that cannot be read (no connection, a failed count).
struct LibraryStats {
  int tracks = -1;        // stored files (primary items of the file tree)
  int genres = -1;        // genre containers
  int albumTitles = -1;   // distinct album titles among the stored files
  int pictures = -1;      // album-art rows
  int detailsRows = -1;   // DETAILS rows, containers' included
  int lastDetailId = -1;  // the highest DETAILS row ID (0 when none)
};
LibraryStats ReadLibraryStats();

}  // namespace library
