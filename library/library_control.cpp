// Library control: rebuild, reset and the service object the core calls.
#include "library/library_control.h"

#include "core/server.h"
#include "core/services.h"
#include "library/database.h"
#include "library/object_tree.h"
#include "library/scan.h"

namespace library {
namespace {

class Service final : public core::LibraryService {
 public:
  void ScanFolder(const char* displayName, const char* path, int argument) override {
    LibraryScanFolder(displayName ? displayName : "", path ? path : "", argument);
  }
  void RemoveFolder(const char* path, int) override { LibraryRemoveFolder(path ? path : ""); }
  void ScanAll(int argument) override { LibraryScanAll(argument); }
  void Close() override { LibraryClose(); }
};

Service gService;

bool Recreate() {
  if (core::LibraryJobBusy()) core::AbortLibraryJob();
  // Containers remembered from the old file do not exist in the new one.
  InvalidateInsertionCache();
  return LibraryRecreate();
}

}  // namespace

int RebuildLibrary() {
  if (!Recreate()) return -1;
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
