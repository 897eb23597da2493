// The library job thread: one job at a time (scan a folder, remove a
// folder, scan everything), started by the shell and run at low CPU priority
// so that a scan leaves the processor to the HTTP workers and the window.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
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

struct JobState {
  std::mutex mutex;
  std::condition_variable ended;
  bool busy = false;  // guarded by mutex
  std::atomic<int> type{0};
  std::atomic<int> stopRequest{0};
  std::thread thread;  // guarded by mutex
};

JobState gJob;

struct JobParameters {
  JobType type;
  std::string first, second;
  int argument;
};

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

}  // namespace

int StartLibraryJob(const char* firstText, int jobType, const char* secondText, int argument) {
  if (jobType != static_cast<int>(JobType::ScanFolder) && jobType != static_cast<int>(JobType::RemoveFolder) &&
      jobType != static_cast<int>(JobType::ScanAll))
    return -1;
  std::lock_guard lock(gJob.mutex);
  if (gJob.busy) return -1;
  gJob.busy = true;
  gJob.type = jobType;
  gJob.stopRequest = 0;
  JobParameters job{static_cast<JobType>(jobType), std::string(TruncateUtf8(firstText ? firstText : "", kJobTextBytes)),
                    std::string(TruncateUtf8(secondText ? secondText : "", kJobTextBytes)), argument};
  if (gJob.thread.joinable()) gJob.thread.join();  // the previous job has ended: only its exit is left
  gJob.thread = std::thread([job = std::move(job)] {
    RunJob(job);
    std::lock_guard lock(gJob.mutex);
    gJob.type = 0;
    gJob.stopRequest = 0;
    gJob.busy = false;
    gJob.ended.notify_all();
  });
  return 1;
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

int LibraryJobStopRequest() noexcept { return gJob.stopRequest.load(std::memory_order_relaxed); }

}  // namespace core
