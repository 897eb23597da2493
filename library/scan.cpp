// The library scan: extension tests, the folder walk, single-file addition
// and removal, folder removal and the full scan.
//
// A scan may meet tens of thousands of files. An unchanged file costs one
// TIMESTAMP lookup; a folder whose time is unchanged keeps its objects and is
// only walked for new files. The job thread runs at low priority, so the walk
// itself never sleeps.
#include "library/scan.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/server.h"
#include "core/text.h"
#include "library/database.h"
#include "library/object_tree.h"
#include "library/read_ahead.h"
#include "platform/fs.h"

namespace library {
namespace {

// Paths are kept in 1024-byte texts; an entry whose path would be longer is
// skipped rather than cut (a cut path names some other file).
constexpr std::size_t kMaxPathBytes = 1023;

constexpr std::string_view kAudioExtensions[] = {".mp3", ".flac", ".wma", ".flc", ".m4a",  ".aac", ".mp4",
                                                 ".ogg", ".wav",  ".dff", ".dsf", ".aiff", ".ape", ".aif"};
constexpr std::string_view kVideoExtensions[] = {".mpg", ".mpeg", ".avi", ".divx", ".asf", ".wmv",
                                                 ".mp4", ".m4v",  ".mts", ".m2ts", ".m2t", ".mkv",
                                                 ".vob", ".ts",   ".flv", ".xvid", ".mov", ".3gp"};
constexpr std::string_view kImageExtensions[] = {".jpg", ".jpeg"};
constexpr std::string_view kPlaylistExtensions[] = {".m3u", ".pls"};

template <std::size_t N>
int EndsWithAny(std::string_view path, const std::string_view (&extensions)[N]) noexcept {
  for (std::string_view extension : extensions) {
    if (path.size() >= extension.size() && core::EqualsNoCase(path.substr(path.size() - extension.size()), extension))
      return 1;
  }
  return 0;
}

// A job ends at its next entry when asked to, and when the library can no
// longer be written (a full disk): what is stored stays consistent, and the
// library is not marked complete.
bool StopRequested() { return core::LibraryJobStopRequest() > 0 || LibraryWriteFailed(); }

// How many scans the calling thread is in.
thread_local int tScanDepth = 0;
struct ScanScope {
  ScanScope() { ++tScanDepth; }
  ~ScanScope() { --tScanDepth; }
  ScanScope(const ScanScope&) = delete;
  ScanScope& operator=(const ScanScope&) = delete;
};

// A scan writes its files in batches: one transaction holds the rows of up
// to kBatchFiles files, each in a savepoint of its own (a file whose writes
// fail takes back only its own rows), and is committed once it is full or
// has been open for kBatchHold. A commit per file made the journal's writes
// and locks most of a scan's cost. The batch holds InsertionMutex while it is
// open, so no other writer's rows join it; a change found meanwhile waits at
// most about kBatchHold.
constexpr int kBatchFiles = 64;
constexpr auto kBatchHold = std::chrono::milliseconds(250);

class ScanBatch;
thread_local ScanBatch* tBatch = nullptr;

class ScanBatch {
 public:
  ScanBatch() : previous_(tBatch) { tBatch = this; }
  ~ScanBatch() {
    End();
    tBatch = previous_;
  }
  ScanBatch(const ScanBatch&) = delete;
  ScanBatch& operator=(const ScanBatch&) = delete;

  // Opens the transaction unless one is open: called before the scan writes.
  void Open() {
    if (transaction_) return;
    insertion_ = std::unique_lock(InsertionMutex());
    transaction_.emplace(LibraryConnection());
    opened_ = std::chrono::steady_clock::now();
    files_ = 0;
  }

  // Called after each file: commits a full or old batch.
  void FileDone() {
    if (transaction_ && (++files_ >= kBatchFiles || std::chrono::steady_clock::now() - opened_ >= kBatchHold)) End();
  }

  // Commits what the batch holds: whole files only, also after a write
  // failed (that file's savepoint took its rows back). A full disk makes
  // SQLite take back the whole transaction, and a commit that fails does
  // too: the batch is lost, whole, and the scan ends with the library
  // unfinished, so the next one stores those files again.
  void End() {
    if (!transaction_) return;
    if (!transaction_->Commit()) {
      transaction_.reset();
      // The rows the insertion state remembers may be gone with the batch.
      ResetInsertionState();
    }
    transaction_.reset();
    insertion_ = {};
  }

 private:
  ScanBatch* previous_;
  std::unique_lock<std::recursive_mutex> insertion_;
  std::optional<Transaction> transaction_;
  std::chrono::steady_clock::time_point opened_;
  int files_ = 0;
};

std::atomic<int> gReadAheadHelpers{-1};

// How many reading helpers a scan that starts now gets (0: none).
int ReadAheadHelpers() {
  const int helpers = gReadAheadHelpers.load();
  return helpers < 0 ? ReadAhead::HelpersForThisMachine() : helpers;
}

// Logs that a scan ended because the library could not be written; false
// when nothing failed.
bool ReportWriteFailure(std::string_view path) {
  if (!LibraryWriteFailed()) return false;
  core::Log(core::Facility::Scanner, core::LogLevel::Error,
            "scan of %.*s stopped: the library cannot be written (is the disk full?); it stays unfinished",
            static_cast<int>(path.size()), path.data());
  return true;
}

// The shared folders scanned to their end since files.db was made.
struct ScannedFolders {
  std::mutex mutex;
  std::set<std::string> paths;  // normalised; guarded by mutex
};

ScannedFolders& Scanned() {
  static ScannedFolders scanned;
  return scanned;
}

std::string CutLast(std::string_view text) {
  std::size_t at = text.rfind('/');
  return at == std::string_view::npos ? std::string() : std::string(text.substr(0, at));
}

// The stored time of a folder: its DETAILS row is the only one with its path.
std::int64_t StoredFolderTimestamp(const std::string& path) {
  KeptStatement query("SELECT TIMESTAMP from DETAILS where PATH = ?1");
  // A failed read counts as "not stored", so the folder is taken as changed.
  if (!query) return 0;
  query->BindText(1, path);
  if (query.Step() != SQLITE_ROW) return 0;
  // Read as the 32-bit value it was stored as.
  int stored = sqlite3_column_int(query->get(), 0);
  return stored < 0 ? 0 : stored;
}

// The stored time of a media file. Group containers made for the file carry
// its PATH too (and keep it, with the time of that moment, while other
// tracks use them), so the file's own row is told apart by its MIME type,
// which only media files have.
std::int64_t StoredFileTimestamp(const std::string& path) {
  KeptStatement query("SELECT TIMESTAMP from DETAILS where PATH = ?1 and MIME is not NULL");
  if (!query) return 0;
  query->BindText(1, path);
  if (query.Step() != SQLITE_ROW) return 0;
  int stored = sqlite3_column_int(query->get(), 0);
  return stored < 0 ? 0 : stored;
}

// The shared folder `path` lies in: the first listed folder that equals it or
// contains it ("/m/Pop" does not contain "/m/Popular").
std::optional<core::MediaFolder> SharedFolderOf(std::string_view path) {
  for (core::MediaFolder& folder : core::MediaFolders()) {
    std::string_view root = folder.path;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (path == root ||
        (path.size() > root.size() && path.substr(0, root.size()) == root && (path[root.size()] == '/' || root == "/")))
      return std::move(folder);
  }
  return std::nullopt;
}

// True when `path` lies in none of the shared folders once every link is
// resolved (so also when it cannot be resolved).
bool LeadsOutOfSharedFolders(const std::string& path) {
  std::optional<std::string> target = platform::ResolvedPath(path.c_str());
  if (!target) return true;
  for (const core::MediaFolder& folder : core::MediaFolders()) {
    std::optional<std::string> root = platform::ResolvedPath(folder.path.c_str());
    if (!root) continue;
    if (*target == *root || (target->size() > root->size() && target->compare(0, root->size(), *root) == 0 &&
                             ((*target)[root->size()] == '/' || *root == "/")))
      return false;
  }
  return true;
}

// Brings the stored time of a shared folder up to date, so the files the
// library itself adds do not make the folder look changed next time.
void RefreshFolderTime(const std::string& folderPath) {
  std::int64_t now = LibraryFileChanged(folderPath, StoredFolderTimestamp(folderPath));
  if (now > 0) {
    LibraryExec("UPDATE DETAILS set TIMESTAMP = %d where PATH = '%q'", static_cast<int>(now), folderPath.c_str());
  }
}

// The file-tree folder object stored for the directory `path`.
std::optional<std::string> FolderObjectFor(const std::string& path) {
  std::optional<std::string> id;
  {
    KeptStatement query(
        "SELECT OBJECT_ID from OBJECTS o left join DETAILS d on (d.ID = o.DETAIL_ID) where d.PATH = ?1 and REF_ID "
        "is NULL");
    if (!query) return std::nullopt;
    query->BindText(1, path);
    if (query.Step() == SQLITE_ROW) id = query->ColumnText(0);
  }
  if (id && id->compare(0, 2, "64") != 0) return std::nullopt;
  return id;
}

int CountOf(std::string_view text, char c) {
  int count = 0;
  for (char x : text) count += x == c;
  return count;
}

// Deletes a container object, and its DETAILS row when no other object
// (such as a reference container sharing it) still uses that row.
void DeleteContainer(const std::string& objectId) {
  std::optional<std::string> detail =
      LibraryQueryText("SELECT DETAIL_ID from OBJECTS where OBJECT_ID = '%q'", objectId.c_str());
  LibraryExec("DELETE from OBJECTS where OBJECT_ID = '%q'", objectId.c_str());
  if (detail) {
    long long detailId = std::strtoll(detail->c_str(), nullptr, 10);
    LibraryExec("DELETE from DETAILS where ID = %lld and not exists (SELECT 1 from OBJECTS where DETAIL_ID = %lld)",
                detailId, detailId);
  }
}

// True when `objectId` may go once empty: not one of the fixed containers
// and not marked to stay (ROOT 1).
bool Removable(const std::string& objectId) {
  return !objectId.empty() && !IsFixedContainer(objectId) &&
         LibraryQueryInt("select ROOT from OBJECTS where OBJECT_ID = '%q'", objectId.c_str()) != 1;
}

// Removes a stored track's DETAILS row, its item and every reference to it,
// and the containers it leaves empty.
void RemoveTrackRows(long long detailId) {
  QueryTable parents;
  LibraryQueryTable(FormatSql("SELECT PARENT_ID from OBJECTS where DETAIL_ID = %lld", detailId).get(), parents);
  for (int row = 0; row < parents.rows(); ++row) {
    const char* value = parents.value(row, 0);
    if (!value) continue;
    std::string parent(value);
    if (parent.compare(0, 3, "1$F") == 0) {
      int playlist = std::atoi(parent.c_str() + parent.rfind('$') + 1);
      LibraryExec("UPDATE PLAYLISTS set FOUND = (FOUND-1) where ID = %d", playlist);
    }
    int children = LibraryQueryInt("SELECT count(*) from OBJECTS where PARENT_ID = '%q'", parent.c_str());
    if ((children == 0 || children == 1) && Removable(parent)) {
      DeleteContainer(parent);
      std::string grandParent = parent.substr(0, parent.rfind('$') == std::string::npos ? 0 : parent.rfind('$'));
      if (Removable(grandParent) &&
          LibraryQueryInt("SELECT count(*) from OBJECTS where PARENT_ID = '%q'", grandParent.c_str()) == 0)
        DeleteContainer(grandParent);
    }
  }
  LibraryExec("DELETE from DETAILS where ID = %lld", detailId);
  LibraryExec("DELETE from OBJECTS where DETAIL_ID = %lld", detailId);
}

int ScanFolderWalk(std::string_view name, const std::string& path, int argument, platform::FolderTrail& trail) {
  std::optional<platform::FileStatus> status = platform::StatusOf(path.c_str());
  if (!status || status->type != platform::FileType::Directory) return -1;
  // A link to a folder outside the shared folders (say "up -> ..") would
  // serve what lies beside or above them: it is followed only when the
  // "FollowExternalLinks" setting asks for it.
  if (!core::FollowExternalLinks() && platform::IsSymbolicLink(path.c_str()) && LeadsOutOfSharedFolders(path)) {
    core::Log(core::Facility::Scanner, core::LogLevel::Warn,
              "not following %s: the link leads out of the shared folders", path.c_str());
    return -1;
  }
  // A symbolic link back up the tree, or to another folder of the shared
  // trees, would make the walk endless.
  std::optional<platform::FolderTrail::Step> entered = trail.Enter(status->identity);
  if (!entered) return -1;

  const core::Hooks& hooks = core::ServerHooks();
  if (hooks.scanProgress && hooks.scanProgress(path.c_str(), argument) >= 1) return 0;
  if (core::LogEnabled(core::Facility::Scanner, core::LogLevel::Debug))
    core::Log(core::Facility::Scanner, core::LogLevel::Debug, "scanning %s", path.c_str());

  if (tBatch) tBatch->Open();
  {
    std::lock_guard lock(InsertionMutex());
    if (LibraryFileChanged(path, StoredFolderTimestamp(path)) != 0) {
      LibraryRemoveFolder(path);
      std::string escaped = *core::XmlEscapeTwice(name, true);
      std::optional<std::string> parentId = FolderObjectFor(CutLast(path));
      bool topLevel = !parentId;
      if (topLevel) parentId = "64";
      std::int64_t index = NextChildIndexIn(*parentId);
      LibraryAddFolder(path, escaped, "64", parentId->substr(2), index);
      // The folder view mirrors the file tree: a shared folder's view entry
      // takes the index of its file-tree folder, which it refers to and
      // under whose index its tracks' references are made.
      if (topLevel) LibraryAddFolder(path, escaped, "1$14", parentId->substr(2), index);
    }
  }

  std::optional<core::MediaFolder> shared = SharedFolderOf(path);
  int mediaClass = shared ? shared->mediaClass : static_cast<int>(MediaClass::All);

  // The folder is listed first, so that the files of a run (the files
  // between two sub-folders, an album's tracks) can be read ahead while
  // the ones before them are stored.
  struct Entry {
    std::string path;
    std::string name;  // raw for a folder, escaped for a file
    EntryKind kind;
  };
  std::vector<Entry> entries;
  {
    std::optional<platform::DirectoryReader> dir = platform::DirectoryReader::Open(path.c_str());
    if (!dir) return -1;
    while (std::optional<std::string_view> entry = dir->Next()) {
      if (StopRequested()) return 1;
      std::string_view entryName = *entry;
      if (entryName.empty() || entryName.front() == '.') continue;
      std::string child = NormaliseLibraryPath(path + "/" + std::string(entryName));
      if (child.size() > kMaxPathBytes) continue;
      EntryKind kind = ClassifyEntry(child, mediaClass);
      if (kind == EntryKind::Folder)
        entries.push_back({std::move(child), std::string(entryName), kind});
      else if (kind == EntryKind::MediaFile)
        entries.push_back({std::move(child), *core::XmlEscapeTwice(entryName, true), kind});
    }
  }
  ReadAhead* ahead = ReadAhead::OfThisThread();
  std::size_t queuedTo = 0;  // the entries before it are queued for reading
  for (std::size_t at = 0; at < entries.size(); ++at) {
    if (StopRequested()) break;
    const Entry& entry = entries[at];
    if (entry.kind == EntryKind::Folder) {
      if (ahead) ahead->Clear();
      ScanFolderWalk(entry.name, entry.path, argument, trail);
      continue;
    }
    if (ahead && at >= queuedTo) {
      // Only files that will be read: new or changed audio files of the
      // folder itself (a link is read when it is stored, after its check).
      for (queuedTo = at; queuedTo < entries.size() && entries[queuedTo].kind == EntryKind::MediaFile; ++queuedTo) {
        const Entry& file = entries[queuedTo];
        if (IsAudioFile(file.path) && !platform::IsSymbolicLink(file.path.c_str()) &&
            LibraryFileChanged(file.path, StoredFileTimestamp(file.path)) != 0)
          ahead->Queue(file.path, file.name);
      }
    }
    LibraryAddFile(argument, entry.path, entry.name, 0);
    if (tBatch) tBatch->FileDone();
  }
  if (ahead) ahead->Clear();
  return 1;
}

}  // namespace

int IsAudioFile(std::string_view path) noexcept { return EndsWithAny(path, kAudioExtensions); }
int IsVideoFile(std::string_view path) noexcept { return EndsWithAny(path, kVideoExtensions); }
int IsImageFile(std::string_view path) noexcept { return EndsWithAny(path, kImageExtensions); }
int IsPlaylistFile(std::string_view path) noexcept { return EndsWithAny(path, kPlaylistExtensions); }

bool PassesMediaClass(std::string_view path, int mediaClass) noexcept {
  switch (mediaClass) {
    case static_cast<int>(MediaClass::Audio): return IsAudioFile(path) || IsPlaylistFile(path);
    case static_cast<int>(MediaClass::Video): return IsVideoFile(path);
    case static_cast<int>(MediaClass::Image): return IsImageFile(path);
    case static_cast<int>(MediaClass::All):
      return IsImageFile(path) || IsAudioFile(path) || IsVideoFile(path) || IsPlaylistFile(path);
    default: return false;
  }
}

EntryKind ClassifyEntry(const std::string& path, int mediaClass) {
  std::optional<platform::FileStatus> status = platform::StatusOf(path.c_str());
  if (!status) return EntryKind::Skip;
  if (status->type == platform::FileType::Directory) return EntryKind::Folder;
  // A file the server could not read would be listed but never play.
  if (status->type == platform::FileType::Regular && PassesMediaClass(path, mediaClass) &&
      platform::CanRead(path.c_str()))
    return EntryKind::MediaFile;
  return EntryKind::Skip;
}

std::int64_t LibraryFileChanged(const std::string& path, std::int64_t stored) {
  if (path.empty() || stored == 0) return -1;
  std::optional<platform::FileStatus> status = platform::StatusOf(path.c_str());
  if (!status) return -1;
  // TIMESTAMP keeps the low 32 bits of the time in seconds.
  if (static_cast<std::int32_t>(status->modified) == static_cast<std::int32_t>(stored)) return 0;
  return status->modified;
}

std::string NormaliseLibraryPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void RefreshFolderTimes(std::string_view folderPath) {
  std::string path = NormaliseLibraryPath(folderPath);
  std::lock_guard lock(InsertionMutex());
  RefreshFolderTime(path);
  if (std::optional<core::MediaFolder> shared = SharedFolderOf(path)) {
    std::string root = NormaliseLibraryPath(shared->path);
    if (root != path) RefreshFolderTime(root);
  }
}

int LibraryScanFolder(std::string_view name, std::string_view path, int argument) {
  // A write that failed before (the disk since freed) is tried again.
  ClearLibraryWriteFailure();
  ScanScope scanning;
  platform::FolderTrail trail;
  ScanBatch batch;
  std::optional<ReadAhead> ahead;
  if (const int helpers = ReadAheadHelpers(); helpers > 0) ahead.emplace(helpers);
  int result = ScanFolderWalk(name, NormaliseLibraryPath(path), argument, trail);
  batch.End();
  ReportWriteFailure(path);
  return result;
}

int LibraryAddFile(int argument, std::string_view rawPath, std::string_view name, int report) {
  std::string path = NormaliseLibraryPath(rawPath);
  const core::Hooks& hooks = core::ServerHooks();
  if (hooks.scanProgress && hooks.scanProgress(path.c_str(), argument) >= 1) return 0;

  std::optional<core::MediaFolder> shared = SharedFolderOf(path);
  int mediaClass = shared ? shared->mediaClass : static_cast<int>(MediaClass::All);
  if (!PassesMediaClass(path, mediaClass)) return -1;
  // A link to a file outside the shared folders would serve it as if it
  // were shared, as a folder link would: the same rule holds.
  if (!core::FollowExternalLinks() && platform::IsSymbolicLink(path.c_str()) && LeadsOutOfSharedFolders(path)) {
    core::Log(core::Facility::Scanner, core::LogLevel::Warn,
              "not following %s: the link leads out of the shared folders", path.c_str());
    return -1;
  }

  if (tBatch) tBatch->Open();
  std::lock_guard lock(InsertionMutex());
  // A scan's walk stored the shared folder's time when it entered it; a
  // file added on its own (the change watcher) brings it up to date.
  if (shared && tScanDepth == 0) RefreshFolderTime(NormaliseLibraryPath(shared->path));
  if (LibraryFileChanged(path, StoredFileTimestamp(path)) == 0) return -1;
  // A file added on its own (the change watcher) tries again after an
  // earlier failure; within a scan the failure ends the scan instead.
  if (tScanDepth == 0) ClearLibraryWriteFailure();
  // The file's thirty-odd statements are one unit: a transaction of its own
  // (one journal write instead of one each), or a savepoint within the
  // scan's batch. It is kept whichever way the addition ends, unless a
  // write failed: then it is taken back whole, so the library never holds
  // half a track.
  WriteFailureGuard guard;
  struct KeepOnExit {
    Savepoint unit{LibraryConnection()};
    ~KeepOnExit() {
      if (!LibraryWriteFailed()) unit.Release();
    }
  } keep;
  LibraryRemoveFile(path);
  if (report && hooks.jobStatus) hooks.jobStatus(path.c_str(), 1, argument);

  // Find the folder object the file goes under, adding the missing folders
  // above it from the top down: each pass adds the highest missing one.
  std::optional<std::string> parentId;
  while (!StopRequested() && !parentId) {
    std::string dir = CutLast(path);
    std::string missing;
    int levels = 0;
    std::optional<std::string> found;
    for (;;) {
      found = FolderObjectFor(dir);
      if (found) break;
      ++levels;
      missing = dir;
      dir = CutLast(dir);
      if (CountOf(dir, '/') < 2 || StopRequested()) break;
    }
    if (!found) {
      // The upward search never looks at a folder with fewer than two "/":
      // the file goes directly into the file-tree root.
      if (!StopRequested()) parentId = "64";
      break;
    }
    if (levels == 0) {
      parentId = found;
    } else {
      std::string missingName = *core::XmlEscapeTwice(core::LastPathComponent(missing), true);
      LibraryAddFolder(missing, missingName, "64", found->substr(2), NextChildIndexIn(*found));
    }
  }
  if (!parentId) return -1;

  int result = LibraryAddTrack(path, parentId->substr(2), name, NextChildIndexIn(*parentId), argument);
  if (report && hooks.jobStatus) hooks.jobStatus(path.c_str(), 3, argument);
  return result;
}

void LibraryRemoveFile(std::string_view rawPath) {
  std::string path = NormaliseLibraryPath(rawPath);
  if (path.size() > 3 && core::EqualsNoCase(path.substr(path.size() - 4), ".srt")) {
    LibraryExec("DELETE from CAPTIONS where PATH = '%q'", path.c_str());
    return;
  }
  std::lock_guard lock(InsertionMutex());
  bool playlist = IsPlaylistFile(path);
  std::optional<std::string> idText;
  {
    KeptStatement query(playlist ? "SELECT ID from PLAYLISTS where PATH = ?1"
                                 : "SELECT ID from DETAILS where PATH = ?1 and MIME is not NULL");
    if (!query) return;
    query->BindText(1, path);
    if (query.Step() == SQLITE_ROW) idText = query->ColumnText(0);
  }
  if (!idText) return;
  // Only a removal that happens can leave the remembered containers stale;
  // a file that was never stored keeps the cache (every new file of a scan
  // passes here).
  InvalidateInsertionCache();
  long long id = std::strtoll(idText->c_str(), nullptr, 10);
  if (playlist) {
    LibraryExec("DELETE from PLAYLISTS where ID = %lld", id);
    LibraryExec("DELETE from DETAILS where ID = (SELECT DETAIL_ID from OBJECTS where OBJECT_ID = '%s$%llX')", "1$F",
                id);
    LibraryExec("DELETE from OBJECTS where OBJECT_ID = '%s$%llX' or PARENT_ID = '%s$%llX'", "1$F", id, "1$F", id);
    return;
  }
  RemoveTrackRows(id);
  if (std::optional<core::MediaFolder> shared = SharedFolderOf(path))
    RefreshFolderTime(NormaliseLibraryPath(shared->path));
}

void LibraryRemoveFolder(std::string_view rawPath) {
  std::string path = NormaliseLibraryPath(rawPath);
  std::lock_guard lock(InsertionMutex());
  InvalidateInsertionCache();
  // Every row whose PATH is the folder or lies below it: "/" sorts just
  // before "0", so the range holds exactly the paths that begin "path/".
  QueryTable rows;
  LibraryQueryTable(FormatSql("SELECT ID from DETAILS where (PATH > '%q/' and PATH < '%q0') or PATH = '%q'",
                              path.c_str(), path.c_str(), path.c_str())
                        .get(),
                    rows);
  for (int row = 0; row < rows.rows(); ++row) {
    const char* value = rows.value(row, 0);
    if (!value) continue;
    long long id = std::strtoll(value, nullptr, 10);
    if (LibraryQueryInt("SELECT count(*) from OBJECTS where DETAIL_ID = %lld and CLASS like 'item.%%'", id) > 0) {
      RemoveTrackRows(id);
    } else if (LibraryQueryInt("SELECT count(*) from OBJECTS where DETAIL_ID = %lld and CLASS = '%q'", id,
                               kFolderClass) > 0) {
      LibraryExec("DELETE from DETAILS where ID = %lld", id);
      LibraryExec("DELETE from OBJECTS where DETAIL_ID = %lld", id);
    } else {
      // A group container made for a track of this folder: it goes with its
      // last track (above), and stays while tracks elsewhere still use it.
      LibraryExec("DELETE from DETAILS where ID = %lld and not exists (SELECT 1 from OBJECTS where DETAIL_ID = %lld)",
                  id, id);
    }
  }
  // A picture stored once for identical covers may still be the album art
  // of tracks elsewhere: only pictures nothing refers to any more go.
  LibraryExec(
      "DELETE from ALBUM_ART where (PATH > '%q/' and PATH < '%q0') and not exists (SELECT 1 from DETAILS where "
      "DETAILS.ALBUM_ART = ALBUM_ART.ID)",
      path.c_str(), path.c_str());
}

void LibraryScanAll(int argument) {
  const core::Hooks& hooks = core::ServerHooks();
  std::vector<core::MediaFolder> folders = core::MediaFolders();
  const char* first = folders.empty() ? nullptr : folders.front().path.c_str();
  if (hooks.jobStatus) hooks.jobStatus(first, 1, argument);
  core::Log(core::Facility::Scanner, core::LogLevel::Info, "full scan of %zu shared folders", folders.size());
  ClearLibraryWriteFailure();
  ScanScope scanning;
  InvalidateInsertionCache();
  ScanBatch batch;
  std::optional<ReadAhead> ahead;
  if (const int helpers = ReadAheadHelpers(); helpers > 0) ahead.emplace(helpers);
  for (const core::MediaFolder& folder : folders) {
    if (StopRequested()) break;
    if (hooks.jobStatus) hooks.jobStatus(folder.path.c_str(), 2, argument);
    std::string path = NormaliseLibraryPath(std::string_view(folder.path).substr(0, kMaxPathBytes));
    std::string name(core::LastPathComponent(path));
    platform::FolderTrail trail;
    ScanFolderWalk(name, path, argument, trail);
    // The folder counts as scanned once what the walk stored is committed.
    batch.End();
    if (StopRequested()) break;
    NoteFolderScanned(path);
  }
  bool stopped = StopRequested();
  // Only a scan that reached its end makes the library complete: a stopped
  // rebuild holds a part of the library, which must not pass for all of it.
  if (!stopped) LibraryMarkComplete();
  if (!ReportWriteFailure(first ? first : ""))
    core::Log(core::Facility::Scanner, core::LogLevel::Info, "full scan %s", stopped ? "stopped" : "finished");
  if (hooks.jobStatus) hooks.jobStatus(first, 3, argument);
}

void SetScanReadAheadHelpers(int helpers) noexcept { gReadAheadHelpers.store(helpers); }

void NoteFolderScanned(std::string_view path) {
  {
    ScannedFolders& scanned = Scanned();
    std::lock_guard lock(scanned.mutex);
    scanned.paths.insert(NormaliseLibraryPath(path));
  }
  CheckLibraryComplete();
}

void CheckLibraryComplete() {
  std::vector<core::MediaFolder> folders = core::MediaFolders();
  if (folders.empty()) return;
  {
    ScannedFolders& scanned = Scanned();
    std::lock_guard lock(scanned.mutex);
    for (const core::MediaFolder& folder : folders)
      if (!scanned.paths.contains(NormaliseLibraryPath(folder.path))) return;
  }
  if (LibraryQueryInt("PRAGMA user_version") == kLibraryUserVersion) return;
  LibraryMarkComplete();
  core::Log(core::Facility::Database, core::LogLevel::Info, "every shared folder is scanned: the library is complete");
}

void ForgetScannedFolders() {
  ScannedFolders& scanned = Scanned();
  std::lock_guard lock(scanned.mutex);
  scanned.paths.clear();
}

}  // namespace library
