// The library scan: which files the library takes, the change test against
// the stored modification time, the recursive folder walk, the addition and
// removal of single files and folder subtrees, and the full scan of every
// shared folder.
//
// Paths are stored with "/" as the only separator and no trailing "/"; every
// operation here first turns "\" into "/" and drops trailing slashes.
//
// Threads: the walk runs on the library job thread; LibraryAddFile and
// LibraryRemoveFile are also called by the change watcher. Each operation
// that changes the tree holds InsertionMutex() (object_tree.h). A stop of
// the library job (core::AbortLibraryJob) ends a walk at its next entry and
// a full scan at its next folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace library {

// Extension tests: the end of `path` against each extension of the set,
// ASCII case ignored. 1 when one matches, else 0.
int IsAudioFile(std::string_view path) noexcept;
int IsVideoFile(std::string_view path) noexcept;
int IsImageFile(std::string_view path) noexcept;
int IsPlaylistFile(std::string_view path) noexcept;

// Which files a folder of a media class takes (sub-folders are always taken).
enum class MediaClass { Audio = 1, Video = 2, Image = 4, All = 7 };

// True when a file at `path` is taken by folders of `mediaClass` (an int, as
// the shared-folder list stores it; unknown classes take nothing).
bool PassesMediaClass(std::string_view path, int mediaClass) noexcept;

// What the walk does with a directory entry.
enum class EntryKind { Skip = 0, Folder = 1, MediaFile = 2 };

// Examines `path` on disk (following symbolic links): a directory is a
// Folder; a regular file taken by `mediaClass` that this process may read
// is a MediaFile; anything else, or a path that cannot be examined, is Skip.
EntryKind ClassifyEntry(const std::string& path, int mediaClass);

// 0 when the modification time of `path` equals `stored` to the second; -1
// when the path is empty, `stored` is 0 or the time cannot be read; else the
// path's current modification time.
std::int64_t LibraryFileChanged(const std::string& path, std::int64_t stored);

// Walks the folder `path` depth first, adding its new or changed files. A
// folder that is new or whose time changed is first removed with its whole
// subtree and added again. `name` is the folder's raw base name. -1 when the
// folder does not exist or cannot be listed, 1 after the walk.
int LibraryScanFolder(std::string_view name, std::string_view path, int argument);

// Adds one file unless it is stored with an unchanged time, adding the
// folders above it that the library lacks. `name` is the file name escaped
// with XmlEscapeTwice. `report` nonzero reports the file to the job-status
// hook (1 before, 3 after). Callers ignore the result (0 added or refused
// by the details store, -1 not taken).
int LibraryAddFile(int argument, std::string_view path, std::string_view name, int report);

// Removes one file's rows and the group containers it leaves empty.
void LibraryRemoveFile(std::string_view path);

// Removes a folder's own rows and every row below it; group containers
// that other tracks still use stay.
void LibraryRemoveFolder(std::string_view path);

// How many helper threads a scan reads tags ahead with (library/read_ahead.h):
// 0 reads every file on the job thread alone; negative (the default) takes
// ReadAhead::HelpersForThisMachine(). Read when a scan starts; any thread.
void SetScanReadAheadHelpers(int helpers) noexcept;

// Scans every shared folder in list order. A scan that runs to its end
// marks the library complete; a stopped one leaves it as it was (a rebuild
// stays unfinished, so the next start finishes it). Reports 1 (first
// folder), 2 (each folder) and 3 to the job-status hook.
void LibraryScanAll(int argument);

// --- Completeness ---------------------------------------------------------
// The library is complete (user_version 9) once every shared folder has been
// scanned to its end since files.db was opened, whichever jobs scanned them:
// a full scan, or one scan-folder job per folder (a folder shared from the
// command line into a new library). The record of scanned folders lives in
// memory and is forgotten when files.db is opened or made again; a library
// found incomplete at start is rebuilt anyway. Any thread.

// Records that the scan of the shared folder `path` ran to its end (a folder
// that is missing has nothing to scan and counts as scanned: its entries
// stay until it comes back). Then checks the library, as below.
void NoteFolderScanned(std::string_view path);
// Marks the library complete when it is not yet and every folder of the
// shared-folder list (at least one) has been recorded as scanned.
void CheckLibraryComplete();
// Forgets every record (LibraryOpen does so).
void ForgetScannedFolders();

// Brings the stored times of the folder `folderPath` and of the shared
// folder holding it up to date, after the library itself changed an entry
// there (so the next scan does not take the folder for changed).
void RefreshFolderTimes(std::string_view folderPath);

// The stored form of a path: "\" turned into "/", trailing "/" dropped.
std::string NormaliseLibraryPath(std::string_view path);

}  // namespace library
