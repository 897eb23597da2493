// Library control: rebuild, reset and the service object the core calls.
#include "library/library_control.h"

#include <mutex>

#include "core/server.h"
#include "core/services.h"
#include "library/changes.h"
#include "library/database.h"
#include "library/object_tree.h"
#include "library/scan.h"

namespace library {
namespace {

// Each job that changed rows raises the update counter once at its end.
class Service final : public core::LibraryService {
 public:
  void ScanFolder(const char* displayName, const char* path, int argument) override {
    ChangeWatch changes;
    LibraryScanFolder(displayName ? displayName : "", path ? path : "", argument);
    if (core::LibraryJobStopRequest() <= 0 && !LibraryWriteFailed()) NoteFolderScanned(path ? path : "");
    changes.RaiseIfChanged();
  }
  void RemoveFolder(const char* path, int) override {
    ChangeWatch changes;
    LibraryRemoveFolder(path ? path : "");
    // The folder left may have been the last one not yet scanned.
    CheckLibraryComplete();
    changes.RaiseIfChanged();
  }
  void ScanAll(int argument) override {
    ChangeWatch changes;
    LibraryScanAll(argument);
    changes.RaiseIfChanged();
  }
  void Close() override { LibraryClose(); }
};

Service gService;

bool Recreate() {
  if (core::LibraryJobBusy()) core::AbortLibraryJob();
  // The change watcher's thread may be adding a file right now: every
  // change to the tree holds the insertion mutex, so the file is replaced
  // between two of them.
  std::lock_guard lock(InsertionMutex());
  // Containers remembered from the old file do not exist in the new one.
  InvalidateInsertionCache();
  return LibraryRecreate();
}

}  // namespace

int RebuildLibrary() {
  if (!Recreate()) return kLibraryCannotBeMade;
  if (!core::MediaFolders().empty()) {
    if (core::LibraryJobBusy()) return -1;
    return core::StartLibraryJob("", static_cast<int>(core::JobType::ScanAll), "", 0) == 1 ? 1 : -1;
  }
  const core::Hooks& hooks = core::ServerHooks();
  if (hooks.jobStatus) {
    hooks.jobStatus(nullptr, 1, 0);
    hooks.jobStatus(nullptr, 3, 0);
  }
  return -1;
}

int ResetLibrary() {
  if (core::LibraryJobBusy()) core::AbortLibraryJob();
  core::ClearMediaFolders();
  return Recreate() ? 1 : -1;
}

void InstallLibraryService() { core::SetLibraryService(&gService); }

}  // namespace library
