// SharedFolders (see shared_folders.h): the folder operations, the job
// batch with its worker, and the parking of folders whose mount point went
// away.
#include "shell/shared_folders.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/log.h"
#include "core/text.h"
#include "platform/fs.h"
#include "shell/control_text.h"
#include "shell/crash_report.h"
#include "shell/drive_notifier.h"
#include "shell/language_xml.h"
#include "shell/shared_list.h"

namespace shell {
namespace {

constexpr auto kWorkerPause = std::chrono::milliseconds(10);

// Compares exact text, so a caller must normalise the path first, as AddSharedFolder does.
bool IsSharedFolder(std::string_view folder) {
  const std::vector<core::MediaFolder> folders = core::MediaFolders();
  return std::any_of(folders.begin(), folders.end(),
                     [&](const core::MediaFolder& entry) { return entry.path == folder; });
}

// A path whose status cannot be read counts as absent, which makes ShowSharedFolder keep it as
// unavailable.
bool IsExistingFolder(const std::string& path) {
  std::optional<platform::FileStatus> status = platform::StatusOf(path.c_str());
  return status && status->type == platform::FileType::Directory;
}

}  // namespace

SharedFolders::SharedFolders(WindowLayer& window, SettingsStore& store, ServerControl& server,
                             library::FileBrowserChangeNotifier* watcher)
    : window_(window), store_(store), server_(server), watcher_(watcher) {}

// The workers use this object, so they must be joined before its members go.
SharedFolders::~SharedFolders() { Close(); }

// --- Folder operations -------------------------------------------------------

int SharedFolders::ShowSharedFolder(std::string_view path, std::int32_t stamp) {
  if (path.empty()) {
    ShowTitledMessage("Unknown path GUI List");
    return -1;
  }
  if (!window_.HasControl(control::kFolderList)) {
    ShowTitledMessage("Access denied GUI List");
    return -1;
  }
  std::string folder(path);
  for (char& c : folder)
    if (c == '\\') c = '/';
  // The disk is asked before the core lock is taken, so a slow mount does not hold up other users
  // of the lock here.
  bool present = IsExistingFolder(folder);
  {
    auto lock = server_.Serialise();
    if (present) {
      core::AddMediaFolder(folder.c_str());
      if (watcher_) watcher_->WatchFolder(folder.c_str());
    } else {
      // Storage not mounted yet: the folder and its entries stay.
      core::KeepMediaFolder(folder.c_str(), stamp == -1 ? CurrentFolderStamp() : stamp);
      // Lock order: parkedMutex_ is taken inside the core lock. Code that holds parkedMutex_ must
      // release it before calling anything that takes the core lock, or two threads can block each
      // other.
      std::lock_guard parkedLock(parkedMutex_);
      if (std::find(unavailable_.begin(), unavailable_.end(), folder) == unavailable_.end()) {
        unavailable_.push_back(folder);
        core::Log(core::Facility::General, core::LogLevel::Warn,
                  "shared folder %s is not available: kept with its library entries until it appears", folder.c_str());
      }
    }
    // Settles the stamp both ways: -1 is replaced by the one the core holds for the folder, while
    // any other value is written to the core. The row posted below then shows the same stamp as
    // the core's list.
    for (const core::MediaFolder& entry : core::MediaFolders()) {
      if (entry.path != folder) continue;
      if (stamp == -1)
        stamp = entry.addedStamp;
      else
        core::SetMediaFolderStamp(folder.c_str(), stamp);
      break;
    }
  }
  // Without a main window the result is -1, yet the folder is already in the core's list by now.
  // AddSharedFolder ignores this result and goes on to the scan.
  if (!window_.HasMainWindow()) return -1;
  window_.Post(PostedMessage{WindowMessage::InsertFolderRow, folder, stamp});
  return 0;
}

int SharedFolders::AddSharedFolder(std::string_view path) {
  auto lock = server_.Serialise();
  std::string folder(path);
  // Tested on the path as given: "/" and "/mn" are refused, "/mnt" with its four characters
  // passes.
  if (folder.size() <= 3) {
    ShowLanguageMessage("text_add_folder_not_file");
    EndJobBatch();
    return -1;
  }
  // Shared already (a --share given at every start, perhaps while the
  // start's rescan runs or before its disk is mounted): nothing changes and
  // nothing is said. A batch goes on to its next folder as after a job.
  folder = NormaliseFolderPath(folder);
  if (IsSharedFolder(folder)) {
    if (batch_) window_.Post(PostedMessage{WindowMessage::JobEnded, std::nullopt, 0});
    return 0;
  }
  if (ServerControl::UserJobRuns()) {
    ShowLanguageMessage("db_already_used");
    EndJobBatch();
    return -1;
  }
  if (ClassifyPath(folder) != PathKind::Folder) {
    ShowLanguageMessage("text_add_folder_not_file");
    EndJobBatch();
    return -1;
  }
  for (const core::MediaFolder& entry : core::MediaFolders()) {
    // A result of 0 is the conflict here; any other value lets the new folder pass this entry.
    if (core::PathsOverlap(entry.path, folder) != 0) continue;
    char text[3 * kMaxText];
    std::snprintf(text, sizeof text, "%s\r\n<%s>", Lookup("text_add_shared_folder_failed"), entry.path.c_str());
    ShowTitledMessage(text);
    EndJobBatch();
    return -3;
  }
  // The server keeps serving while the folder is scanned: the library
  // changes under readers without cutting them off.
  ShowSharedFolder(folder, CurrentFolderStamp());
  // The job gets the last component as its name and the whole path as its second text:
  // "/srv/music" has its last slash at 4, giving "music".
  std::size_t slash = folder.rfind('/');
  if (slash == std::string::npos) {
    EndJobBatch();
    return -1;
  }
  if (server_.JobOfTypeRuns(core::JobType::ScanFolder)) return -1;
  return server_.StartLibraryJob(folder.substr(slash + 1), core::JobType::ScanFolder, folder, 0);
}

int SharedFolders::RemoveSharedFolder(std::string_view path) {
  if (path.empty()) return -1;
  auto lock = server_.Serialise();
  std::string folder(path);
  bool started = false;
  // The job is requested first, but the folder leaves the core's list, the watcher and
  // unavailable_ even when none starts. The result is 0 in both cases, so `started` alone decides
  // whether an end must be posted for the batch.
  if (!server_.JobOfTypeRuns(core::JobType::RemoveFolder))
    started = server_.StartLibraryJob(folder, core::JobType::RemoveFolder, folder, 0) == 1;
  core::RemoveMediaFolder(folder.c_str());
  if (watcher_) watcher_->UnwatchFolder(folder.c_str());
  {
    std::lock_guard parkedLock(parkedMutex_);
    // Otherwise ScanAppearedFolders would later scan a folder that is no longer shared.
    std::erase(unavailable_, folder);
  }
  // Without a job no end will be reported; a batch must still go on.
  if (!started && batch_) window_.Post(PostedMessage{WindowMessage::JobEnded, std::nullopt, 0});
  return 0;
}

// Joins the core's list with the parked folders, so unplugged storage does not drop out of the
// saved file. With /srv/a listed and /media/b parked, both are saved. A path in both lists is
// written once, and a parked one gets the current stamp because its old one is not kept.
std::vector<core::MediaFolder> SharedFolders::FoldersToSave() const {
  std::vector<core::MediaFolder> folders = core::MediaFolders();
  std::lock_guard lock(parkedMutex_);
  for (const std::string& path : parked_) {
    bool listed =
        std::any_of(folders.begin(), folders.end(), [&](const core::MediaFolder& f) { return f.path == path; });
    if (!listed) folders.push_back(core::MediaFolder{path, CurrentFolderStamp(), 1});
  }
  return folders;
}

void SharedFolders::SaveSharedFolders() { store_.SaveSharedFolders(FoldersToSave()); }

// --- Job batch ---------------------------------------------------------------

int SharedFolders::BeginJobBatch() {
  std::lock_guard lock(eventMutex_);
  // One batch at a time: -1 while another is marked active or its event still exists.
  if (batch_ || wakeEvent_) return -1;
  // Empties the queue, so jobs must be queued after this call and before StartWorker; a worker
  // that finds no job ends the batch.
  queue_.Clear();
  batch_ = true;
  wakeEvent_ = std::make_shared<WakeEvent>();
  // Set from the start so that the first job runs without waiting for an earlier one to end.
  wakeEvent_->Set();
  return 0;
}

void SharedFolders::QueueJob(std::string_view path, JobKind kind, int value) {
  queue_.Push(FolderJob{kind, value, std::string(path)});
}

// Each worker holds its own reference to the event of its batch. It can therefore still see that
// event closed after wakeEvent_ was reset or replaced by a later batch. Without a batch no worker
// starts.
void SharedFolders::StartWorker() {
  std::shared_ptr<WakeEvent> event;
  {
    std::lock_guard lock(eventMutex_);
    event = wakeEvent_;
  }
  if (!event) return;
  std::lock_guard lock(workersMutex_);
  // Workers of ended batches are gone or about to go.
  for (auto it = workers_.begin(); it != workers_.end();) {
    // The flag is set as the thread's last step, so this join is brief. It is still needed:
    // destroying a std::thread that was not joined ends the program.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([this, event, done] {
                              WorkerLoop(event);
                              done->store(true);
                            }),
                            done});
}

// Runs one job per turn until a negative result, which is also what Guarded gives after an
// exception, or until Close clears open_.
void SharedFolders::WorkerLoop(const std::shared_ptr<WakeEvent>& event) {
  while (open_.load()) {
    int result = Guarded("RunNextJob", -1, [&] { return RunNextJob(event); });
    if (result < 0) return;
    std::this_thread::sleep_for(kWorkerPause);
  }
}

// Waits for the event, then takes a single job. The next turn blocks in WaitSet until
// ContinueJobBatch sets the event again, so folders are handled one after another.
int SharedFolders::RunNextJob(const std::shared_ptr<WakeEvent>& event) {
  if (!event) return -1;
  // A closed event belongs to a batch that has already ended.
  if (event->WaitSet() == WakeEvent::Wait::Closed) return -1;
  if (!batch_) {
    EndJobBatch();
    return 0;
  }
  // Reset comes before the job starts. If the job ends quickly and the event is set during this
  // call, that signal survives for the next turn; a reset afterwards would lose it and leave the
  // worker waiting.
  if (!event->Reset()) return -1;
  std::optional<FolderJob> job = queue_.TakeFirst();
  if (!job) {
    EndJobBatch();
    return -1;
  }
  int result = job->kind == JobKind::AddFolder ? AddSharedFolder(job->path) : RemoveSharedFolder(job->path);
  if (result < 0) EndJobBatch();
  return result;
}

// Saves the list after a job, then either wakes the worker for the next one (true) or closes the
// batch (false). Closing releases a worker blocked in WaitSet, whose own reference keeps the event
// alive past the reset.
bool SharedFolders::ContinueJobBatch() {
  SaveSharedFolders();
  std::lock_guard lock(eventMutex_);
  if (!queue_.Empty() && wakeEvent_) {
    wakeEvent_->Set();
    return true;
  }
  if (wakeEvent_) wakeEvent_->Close();
  wakeEvent_.reset();
  batch_ = false;
  return false;
}

// Drops the remaining jobs, releases the worker and puts the controls and server back to their
// idle state. It can run twice for one failure, first in AddSharedFolder and then in RunNextJob;
// the second pass finds no event and repeats the display updates. eventMutex_ is released before
// the core lock is taken.
void SharedFolders::EndJobBatch() {
  batch_ = false;
  queue_.Clear();
  {
    std::lock_guard lock(eventMutex_);
    if (wakeEvent_) wakeEvent_->Close();
    wakeEvent_.reset();
  }
  window_.ShowControl(control::kStopScan, false);
  EnableJobButtons(window_, true);
  window_.SetText(control::kScanText, Lookup("db_scan_complete"));
  auto lock = server_.Serialise();
  server_.StartServerIfStopped();
  server_.ShowStatus(core::NetworkRunning());
}

void SharedFolders::Close() {
  // Cleared before the event is closed, so a worker that wakes finds the loop's condition false.
  open_ = false;
  queue_.Clear();
  batch_ = false;
  {
    std::lock_guard lock(eventMutex_);
    if (wakeEvent_) wakeEvent_->Close();
    wakeEvent_.reset();
  }
  // The joins happen after eventMutex_ is released, because a finishing worker may need it in
  // EndJobBatch. For the same reason the caller must not hold the core lock, and a worker must not
  // call this itself.
  std::lock_guard lock(workersMutex_);
  for (Worker& worker : workers_)
    if (worker.thread.joinable()) worker.thread.join();
  workers_.clear();
}

// --- Parked folders ----------------------------------------------------------

void SharedFolders::OnDriveChange(int kind, const char* mountPoint) {
  if (!mountPoint || !*mountPoint) return;
  std::string point(mountPoint);
  if (kind == static_cast<int>(DriveEvent::Removed)) {
    for (const core::MediaFolder& entry : core::MediaFolders()) {
      if (!PathUnder(entry.path, point)) continue;
      {
        // Parked before the removal starts, so a save made at any point in between still includes
        // the folder through FoldersToSave.
        std::lock_guard lock(parkedMutex_);
        parked_.push_back(entry.path);
      }
      window_.RemoveFolderRow(entry.path);
      RemoveSharedFolder(entry.path);
      return;
    }
  } else if (kind == static_cast<int>(DriveEvent::Arrived)) {
    // Two lists are served here: unavailable_ holds folders still in the core's list, which need
    // only a scan, while parked_ holds folders taken out of it, which must be added again.
    ScanAppearedFolders();
    std::string path;
    {
      std::lock_guard lock(parkedMutex_);
      auto it = std::find_if(parked_.begin(), parked_.end(), [&](const std::string& p) { return PathUnder(p, point); });
      if (it == parked_.end()) return;
      path = *it;
      // Taken off the list and the lock released before AddSharedFolder, which takes the core lock
      // and may reach parkedMutex_ again through ShowSharedFolder.
      parked_.erase(it);
    }
    AddSharedFolder(path);
  }
}

// Checks every unavailable folder, not just those under a new mount point. Those found are moved
// to a local list under the lock and handled after it is released, so each is scanned once per
// appearance.
void SharedFolders::ScanAppearedFolders() {
  std::vector<std::string> appeared;
  {
    std::lock_guard lock(parkedMutex_);
    for (auto it = unavailable_.begin(); it != unavailable_.end();) {
      if (IsExistingFolder(*it)) {
        appeared.push_back(*it);
        it = unavailable_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& folder : appeared) {
    core::Log(core::Facility::General, core::LogLevel::Info, "shared folder %s appeared: scanning it", folder.c_str());
    if (watcher_) watcher_->WatchFolder(folder.c_str());
    std::int32_t stamp = 0;
    for (const core::MediaFolder& entry : core::MediaFolders())
      if (entry.path == folder) stamp = entry.addedStamp;
    // The old row is removed first so that the posted one does not stand beside it.
    window_.RemoveFolderRow(folder);
    window_.Post(PostedMessage{WindowMessage::InsertFolderRow, folder, stamp});
    std::string name(core::LastPathComponent(folder));
    // Queued as a background job, so UserJobRuns does not count it and the user's own library
    // commands are not refused because of it.
    core::QueueLibraryJob(name.c_str(), static_cast<int>(core::JobType::ScanFolder), folder.c_str(),
                          core::kBackgroundJobArgument);
  }
}

std::vector<std::string> SharedFolders::UnavailableFolders() const {
  std::lock_guard lock(parkedMutex_);
  return unavailable_;
}

std::vector<std::string> SharedFolders::ParkedFolders() const {
  std::lock_guard lock(parkedMutex_);
  return parked_;
}

// After this, FoldersToSave no longer adds these folders and the return of their storage does not
// share them again.
void SharedFolders::ForgetParkedFolders() {
  std::lock_guard lock(parkedMutex_);
  parked_.clear();
}

}  // namespace shell
