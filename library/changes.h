// Changes to single files and folders that the library follows while the
// server runs: renames of files and folders, the path test the change
// watcher uses, and the update counter that tells players the library
// changed.
//
// Paths may use "\" or "/"; they are stored with "/" only. A rename within
// one folder keeps the objects (their IDs, so a player's position in the
// tree stays valid); a move to another folder is a removal and an addition,
// which the watcher reports as such.
//
// Threads: the rename operations run on the change watcher's thread, at the
// same time as the library job and the HTTP workers; each holds
// InsertionMutex() (object_tree.h) while it changes rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace library {

// Gives the stored file `oldPath` the name of `newPath`: the file's DETAILS
// row and album-art row take the new path, every object of the file (its
// item and the references to it) the new name, escaped as the scan escapes
// names; TITLE stays (a title taken from the old file name keeps it). The
// stored times of the file's folder and shared folder are brought up to
// date. 0 when done (also when nothing is stored under `oldPath`); -1 when
// `oldPath` is empty, -2 when `newPath` is empty, -3 when the two are equal
// byte for byte.
int LibraryRenameFile(std::string_view oldPath, std::string_view newPath);

// Gives the stored folder `oldPath` the path `newPath`: its own row takes
// the new name as TITLE, and every DETAILS, ALBUM_ART and CAPTIONS row at
// or below it ("/m/A" and "/m/A/x", never "/m/AB") takes the new leading
// path. Objects keep their IDs and names. The same codes as
// LibraryRenameFile.
int LibraryRenameFolder(std::string_view oldPath, std::string_view newPath);

// What a path names: 1 a folder, 0 a file, -1 unknown. An existing path is
// a folder when it is a directory, else a file. A path that does not exist
// (any more) is judged by its end: scanning back from the last character, a
// "." first makes it a file, a "/" or "\" first a folder; reaching the start
// without either, or a path of one character, leaves it unknown. Empty: -1.
int IsDirectoryPath(std::string_view path);

// --- Change events --------------------------------------------------------
// What the application does with the change watcher's events (the file and
// folder change hooks), on the watcher's thread.

// A file event is taken only for an audio file: added (1) is added, or read
// again when its time changed; removed (2) leaves the library; renamed (5)
// keeps its objects under `otherPath`. Other actions do nothing.
void ApplyFileChange(int action, const char* path, const char* otherPath, int value);
// A folder added (1) or removed (2) queues a scan or removal job as a
// background job (core::kBackgroundJobArgument), run after a job that runs;
// renamed (5) is renamed in the library at once.
void ApplyFolderChange(int action, const char* path, const char* otherPath, int value);

// --- The update counter ---------------------------------------------------
// SystemUpdateID (database.h) rises by one (wrapping at 2^32) after each
// library job or batch of changes that changed rows, is stored in the
// SETTINGS row SYSTEM_UPDATE_ID so it keeps rising across restarts, and is
// announced to the listener (the eventing of the ContentDirectory).

// Raises the counter, stores it and calls the listener. Any thread.
void RaiseSystemUpdateID();

// Called after each rise, on the raising thread; empty: none. Set it while
// no library work runs (at start-up).
void SetSystemUpdateListener(std::function<void()> listener);

// Counts the rows the library's work changes, so a job or batch can tell
// whether it changed anything: true when `Changes()` differs from the value
// at construction. The count covers every writer of the connection, so a
// concurrent change may be counted twice; a rise too many is harmless.
class ChangeWatch {
 public:
  ChangeWatch() noexcept;
  bool Changed() const noexcept;
  // Raises the counter when rows changed since construction (or the last
  // call), then starts counting again.
  void RaiseIfChanged();

 private:
  std::int64_t start_;
};

}  // namespace library
