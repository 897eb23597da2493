// SharedFolders: the shared-folder list of the running program and the
// batches of folder jobs that change it.
//
// A folder is shown (entered into the core's folder list and the window's
// list), added (checked, shown, then scanned by a library job) or removed
// (its library job started, taken out of the list). The user's drops and
// multiple removals run as one batch: the window thread queues the jobs
// and starts a worker, the worker runs one job each time the wake event is
// set, and the window thread sets it again (ContinueJobBatch) when the
// library job of the previous one has ended. A folder whose mount point
// went away is parked and added again when the mount point returns. A
// shared folder that is missing when it is shown (a disk or network share
// not mounted yet) stays in the list, unavailable, with its library
// entries; it is watched and scanned when a mount makes it appear. Shown
// folders are watched for changes (the change notifier, when there is one).
//
// Threads. The window thread shows folders at start-up, adds the folder of
// the dialog, begins and continues batches and handles drive changes; the
// batch worker runs AddSharedFolder and RemoveSharedFolder. Both touch the
// window only through the window layer's thread-safe calls (and posted
// messages), and every call into the core runs under the core lock of
// ServerControl. The queue, the wake event and the parked folders each
// have their own lock; the batch flag is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "library/change_notifier.h"
#include "shell/folder_jobs.h"
#include "shell/server_control.h"
#include "shell/settings.h"
#include "shell/window.h"

namespace shell {

class SharedFolders {
 public:
  // `watcher` (may be null) is told of every folder shown and removed.
  SharedFolders(WindowLayer& window, SettingsStore& store, ServerControl& server,
                library::FileBrowserChangeNotifier* watcher = nullptr);
  // Close()s the batch machinery.
  ~SharedFolders();
  SharedFolders(const SharedFolders&) = delete;
  SharedFolders& operator=(const SharedFolders&) = delete;

  // Enters `path` ("\\" read as "/") into the core's folder list (also
  // when it is missing now: it is then unavailable), watches it, and posts
  // its row to the window. A stamp of -1 takes the stamp the list already
  // holds; any other stamp is stored. 0; -1 for an empty path ("Unknown
  // path GUI List"), without a folder list control ("Access denied GUI
  // List") or without a main window.
  int ShowSharedFolder(std::string_view path, std::int32_t stamp);
  // Shares the folder `path` and starts its scan, with the network stopped
  // meanwhile. The scan job's result (1 started, -1 when a scan already
  // runs); 0, without a message and with the network left as it is, when
  // the folder is shared already; -1 for a path of 3 characters or fewer
  // or one that is not a folder ("text_add_folder_not_file") or while a
  // library job runs ("db_already_used"); -3, with the network left as it
  // is, when it overlaps another shared folder. Every refusal ends the
  // batch.
  int AddSharedFolder(std::string_view path);
  // Starts the removal job of `path` (unless one runs) and takes the path
  // out of the folder list. 0; -1 for an empty path.
  int RemoveSharedFolder(std::string_view path);

  // Starts a batch: the queue emptied, the wake event made and set. 0, or
  // -1 when a batch already runs.
  int BeginJobBatch();
  void QueueJob(std::string_view path, JobKind kind, int value);
  // Starts the batch's worker; nothing without a batch.
  void StartWorker();
  // A library job of the batch ended (window thread): saves the folder
  // list, then wakes the worker for the next job and returns true, or
  // ends the batch and returns false when none is left.
  bool ContinueJobBatch();
  // Ends the batch: remaining jobs dropped, the controls of an idle
  // program restored, the server started when it is stopped.
  void EndJobBatch();
  bool BatchRunning() const noexcept { return batch_.load(); }

  // A mount point went away (kind 0: the first shared folder under it is
  // parked and removed) or came back (kind 1: the first parked folder
  // under it is added again; every unavailable folder that now exists is
  // watched, shown as available and scanned). One parked folder per event.
  void OnDriveChange(int kind, const char* mountPoint);
  std::vector<std::string> ParkedFolders() const;
  // The shared folders that were missing when shown and have not appeared.
  std::vector<std::string> UnavailableFolders() const;
  void ForgetParkedFolders();

  // The list to save: the core's folder list, then the parked folders (a
  // folder whose storage went away stays shared: only the user removes
  // one; the next start shows it unavailable until it returns).
  std::vector<core::MediaFolder> FoldersToSave() const;
  // Writes FoldersToSave() to SharedListFile.dat.
  void SaveSharedFolders();

  // The program is ending: no job is taken any more, the batch ends
  // without touching the window, and every worker is joined (one inside a
  // job finishes it first). Window thread; idempotent.
  void Close();

 private:
  int RunNextJob(const std::shared_ptr<WakeEvent>& event);
  void ScanAppearedFolders();
  void WorkerLoop(const std::shared_ptr<WakeEvent>& event);

  WindowLayer& window_;
  SettingsStore& store_;
  ServerControl& server_;
  library::FileBrowserChangeNotifier* watcher_;

  // False once Close began: workers stop after their current job.
  std::atomic<bool> open_{true};
  std::atomic<bool> batch_{false};
  std::mutex eventMutex_;  // guards wakeEvent_
  std::shared_ptr<WakeEvent> wakeEvent_;
  JobQueue queue_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workersMutex_;
  std::vector<Worker> workers_;

  mutable std::mutex parkedMutex_;  // guards parked_ and unavailable_
  std::vector<std::string> parked_;
  std::vector<std::string> unavailable_;
};

}  // namespace shell
