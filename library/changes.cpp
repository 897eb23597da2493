// Renames, the path test and the update counter (see changes.h).
#include "library/changes.h"

#include <mutex>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/server.h"
#include "core/text.h"
#include "library/database.h"
#include "library/object_tree.h"
#include "library/scan.h"
#include "platform/fs.h"

namespace library {
namespace {

std::string Normalised(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string FolderPart(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string NamePart(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int CheckPaths(std::string_view oldPath, std::string_view newPath) {
  if (oldPath.empty()) return -1;
  if (newPath.empty()) return -2;
  if (oldPath == newPath) return -3;
  return 0;
}

struct Listener {
  std::mutex mutex;
  std::function<void()> call;  // guarded by mutex
};

Listener& UpdateListener() {
  static Listener listener;
  return listener;
}

std::int64_t TotalChanges() noexcept {
  ConnectionLock lock;
  sqlite3* db = LibraryConnection();
  // The title index's upkeep changes no content.
  return db ? sqlite3_total_changes64(db) - TitleIndexUpkeepChanges() : 0;
}

}  // namespace

int LibraryRenameFile(std::string_view rawOld, std::string_view rawNew) {
  if (int check = CheckPaths(rawOld, rawNew); check != 0) return check;
  std::string oldPath = Normalised(rawOld), newPath = Normalised(rawNew);
  std::string escapedName = *core::XmlEscapeTwice(NamePart(newPath), true);
  std::lock_guard lock(InsertionMutex());
  std::optional<std::string> detail =
      LibraryQueryText("SELECT ID from DETAILS where PATH = '%q' and MIME is not NULL", oldPath.c_str());
  // The group containers made for the file carry its path too; they follow
  // it, so that the path names a file that exists.
  LibraryExec("UPDATE DETAILS set PATH = '%q' where PATH = '%q'", newPath.c_str(), oldPath.c_str());
  LibraryExec("UPDATE ALBUM_ART set PATH = '%q' where PATH = '%q'", newPath.c_str(), oldPath.c_str());
  if (detail) LibraryExec("UPDATE OBJECTS set NAME = '%q' where DETAIL_ID = %s", escapedName.c_str(), detail->c_str());
  RefreshFolderTimes(FolderPart(newPath));
  return 0;
}

int LibraryRenameFolder(std::string_view rawOld, std::string_view rawNew) {
  if (int check = CheckPaths(rawOld, rawNew); check != 0) return check;
  std::string oldPath = NormaliseLibraryPath(Normalised(rawOld)), newPath = NormaliseLibraryPath(Normalised(rawNew));
  if (oldPath == newPath) return -3;
  std::string title = *core::XmlEscapeTwice(NamePart(newPath), true);
  std::lock_guard lock(InsertionMutex());
  InvalidateInsertionCache();
  LibraryExec(
      "UPDATE DETAILS set TITLE = '%q' where PATH = '%q' and MIME is NULL and ID in (SELECT DETAIL_ID from "
      "OBJECTS where CLASS = '%q')",
      title.c_str(), oldPath.c_str(), kFolderClass);
  // The leading old path is cut by bytes, not characters: paths may hold
  // any UTF-8. "/" sorts just before "0", so the range holds exactly the
  // paths below the folder.
  for (const char* table : {"DETAILS", "ALBUM_ART", "CAPTIONS"}) {
    LibraryExec(
        "UPDATE %s set PATH = '%q' || CAST(substr(CAST(PATH as BLOB), %d) as TEXT) where PATH = '%q' or (PATH > "
        "'%q/' and PATH < '%q0')",
        table, newPath.c_str(), static_cast<int>(oldPath.size()) + 1, oldPath.c_str(), oldPath.c_str(),
        oldPath.c_str());
  }
  RefreshFolderTimes(FolderPart(newPath));
  return 0;
}

int IsDirectoryPath(std::string_view path) {
  if (path.empty()) return -1;
  std::string text(path);
  if (std::optional<platform::FileStatus> status = platform::StatusOf(text.c_str()))
    return status->type == platform::FileType::Directory ? 1 : 0;
  if (path.size() == 1) return -1;
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '.') return 0;
    if (path[i] == '/' || path[i] == '\\') return 1;
  }
  return -1;
}

void ApplyFileChange(int action, const char* path, const char* otherPath, int value) {
  std::string_view file = path ? path : "";
  if (!IsAudioFile(file)) return;
  std::size_t slash = file.rfind('/');
  std::string_view folder = file.substr(0, slash == std::string_view::npos ? 0 : slash);
  switch (action) {
    case 1: {
      // A scan may have read the file while it was still being written, in
      // the same second as its last write: a stored size that differs from
      // the file's makes it read again whatever its time says.
      std::string text(file);
      std::optional<platform::FileStatus> status = platform::StatusOf(text.c_str());
      std::optional<std::string> stored =
          LibraryQueryText("SELECT SIZE from DETAILS where PATH = '%q' and MIME is not NULL", text.c_str());
      if (status && stored && *stored != std::to_string(status->size)) LibraryRemoveFile(file);
      LibraryAddFile(value, file, *core::XmlEscapeTwice(core::LastPathComponent(file), true), 0);
      break;
    }
    case 2: LibraryRemoveFile(file); break;
    case 5: LibraryRenameFile(file, otherPath ? otherPath : ""); return;
    default: return;
  }
  // The folder now matches what the library holds of it: a later rescan
  // need not read it again.
  RefreshFolderTimes(folder);
}

void ApplyFolderChange(int action, const char* path, const char* otherPath, int) {
  if (!path || !*path) return;
  std::string name(core::LastPathComponent(path));
  switch (action) {
    case 1:
      core::QueueLibraryJob(name.c_str(), static_cast<int>(core::JobType::ScanFolder), path,
                            core::kBackgroundJobArgument);
      break;
    case 2:
      core::QueueLibraryJob(path, static_cast<int>(core::JobType::RemoveFolder), path, core::kBackgroundJobArgument);
      break;
    case 5: LibraryRenameFolder(path, otherPath ? otherPath : ""); break;
    default: break;
  }
}

void RaiseSystemUpdateID() {
  std::uint32_t value = SystemUpdateID() + 1;
  SetSystemUpdateID(value);
  StoreSystemUpdateID();
  core::Log(core::Facility::Database, core::LogLevel::Debug, "SystemUpdateID now %u", value);
  std::function<void()> call;
  {
    Listener& listener = UpdateListener();
    std::lock_guard lock(listener.mutex);
    call = listener.call;
  }
  if (call) call();
}

void SetSystemUpdateListener(std::function<void()> listener) {
  Listener& l = UpdateListener();
  std::lock_guard lock(l.mutex);
  l.call = std::move(listener);
}

ChangeWatch::ChangeWatch() noexcept : start_(TotalChanges()) {}

bool ChangeWatch::Changed() const noexcept { return TotalChanges() != start_; }

void ChangeWatch::RaiseIfChanged() {
  if (!Changed()) return;
  RaiseSystemUpdateID();
  // The counter's own row is a change too: start after it.
  start_ = TotalChanges();
}

}  // namespace library
