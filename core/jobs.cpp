// The library job thread: one job at a time (scan a folder, remove a
// folder, scan everything), started by the shell and run at low CPU priority
// so that a scan leaves the processor to the HTTP workers and the window.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/server.h"
#include "core/services_internal.h"

namespace core {
namespace {

// Nice value of the job thread: low enough that request handling always
// wins, not so low that a scan starves on a busy machine.
constexpr int kJobNiceness = 10;
constexpr std::size_t kJobTextBytes = 1023;
constexpr int kAbortStopRequest = 5;

struct JobParameters {
  JobType type;
  std::string first, second;
  int argument;
};

struct JobState {
  std::mutex mutex;
  std::condition_variable ended;
  bool busy = false;  // guarded by mutex
  std::atomic<int> type{0};
  std::atomic<int> argument{0};
  std::atomic<int> stopRequest{0};
  std::thread thread;                // guarded by mutex
  std::deque<JobParameters> queued;  // guarded by mutex; run after the running job
  long files = 0;                    // guarded by mutex; reached by the running job
  std::string folder;                // guarded by mutex
};

JobState gJob;

void RunJob(const JobParameters& job) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kJobNiceness);
  const Hooks& hooks = ServerHooks();
  LibraryService* library = RegisteredLibraryService();
  auto status = [&](const std::string& path, int value) {
    if (hooks.jobStatus) hooks.jobStatus(path.empty() ? nullptr : path.c_str(), value, job.argument);
  };
  switch (job.type) {
    case JobType::ScanFolder:
      status(job.second, 1);
      if (library) library->ScanFolder(job.first.c_str(), job.second.c_str(), job.argument);
      status(job.second, 3);
      break;
    case JobType::RemoveFolder:
      status(job.second, 1);
      if (library) library->RemoveFolder(job.second.c_str(), job.argument);
      status(job.second, 3);
      break;
    case JobType::ScanAll:
      if (library) {
        library->ScanAll(job.argument);
      } else {
        status({}, 1);
        status({}, 3);
      }
      break;
  }
}

bool ValidJobType(int jobType) {
  return jobType == static_cast<int>(JobType::ScanFolder) || jobType == static_cast<int>(JobType::RemoveFolder) ||
         jobType == static_cast<int>(JobType::ScanAll);
}

JobParameters MakeJob(const char* firstText, int jobType, const char* secondText, int argument) {
  return JobParameters{static_cast<JobType>(jobType),
                       std::string(TruncateUtf8(firstText ? firstText : "", kJobTextBytes)),
                       std::string(TruncateUtf8(secondText ? secondText : "", kJobTextBytes)), argument};
}

// Starts the job thread on `job` (gJob.mutex held, no job running). The
// thread runs the queued jobs after it, in order, before it ends.
void StartThreadLocked(JobParameters job) {
  gJob.busy = true;
  gJob.type = static_cast<int>(job.type);
  gJob.argument = job.argument;
  gJob.stopRequest = 0;
  if (gJob.thread.joinable()) gJob.thread.join();  // the previous job has ended: only its exit is left
  gJob.thread = std::thread([job = std::move(job)]() mutable {
    for (;;) {
      {
        std::lock_guard lock(gJob.mutex);
        gJob.files = 0;
        gJob.folder.clear();
      }
      RunJob(job);
      std::lock_guard lock(gJob.mutex);
      if (gJob.queued.empty() || gJob.stopRequest.load() > 0) {
        gJob.queued.clear();
        gJob.type = 0;
        gJob.argument = 0;
        gJob.stopRequest = 0;
        gJob.busy = false;
        gJob.ended.notify_all();
        return;
      }
      job = std::move(gJob.queued.front());
      gJob.queued.pop_front();
      gJob.type = static_cast<int>(job.type);
      gJob.argument = job.argument;
    }
  });
}

}  // namespace

int StartLibraryJob(const char* firstText, int jobType, const char* secondText, int argument) {
  if (!ValidJobType(jobType)) return -1;
  std::lock_guard lock(gJob.mutex);
  if (gJob.busy) return -1;
  StartThreadLocked(MakeJob(firstText, jobType, secondText, argument));
  return 1;
}

int QueueLibraryJob(const char* firstText, int jobType, const char* secondText, int argument) {
  if (!ValidJobType(jobType)) return -1;
  std::lock_guard lock(gJob.mutex);
  JobParameters job = MakeJob(firstText, jobType, secondText, argument);
  if (!gJob.busy) {
    StartThreadLocked(std::move(job));
    return 1;
  }
  gJob.queued.push_back(std::move(job));
  return 0;
}

void AbortLibraryJob() {
  std::unique_lock lock(gJob.mutex);
  if (gJob.busy) {
    gJob.stopRequest = kAbortStopRequest;
    // A hook running on the job thread may ask for the abort: it cannot wait
    // for its own job.
    if (gJob.thread.get_id() == std::this_thread::get_id()) return;
    gJob.ended.wait(lock, [] { return !gJob.busy; });
  }
  if (gJob.thread.joinable() && gJob.thread.get_id() != std::this_thread::get_id()) gJob.thread.join();
}

bool LibraryJobBusy() noexcept {
  std::lock_guard lock(gJob.mutex);
  return gJob.busy;
}

ScanStatus CurrentScanStatus() {
  std::lock_guard lock(gJob.mutex);
  ScanStatus status;
  status.running = gJob.busy;
  if (!status.running) return status;
  status.background = gJob.argument.load() == kBackgroundJobArgument;
  status.files = gJob.files;
  status.folder = gJob.folder;
  return status;
}

void NoteScanFolder(std::string_view folder) {
  std::lock_guard lock(gJob.mutex);
  gJob.folder.assign(folder);
}

void NoteScanFile() noexcept {
  std::lock_guard lock(gJob.mutex);
  ++gJob.files;
}

int LibraryJobStopRequest() noexcept { return gJob.stopRequest.load(std::memory_order_relaxed); }

int LibraryJobArgument() noexcept { return gJob.argument.load(); }

}  // namespace core
