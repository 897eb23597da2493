/*
 * Runs library jobs of the core against a fake library and checks how they start, queue, report
 * and stop. The core calls the fake on its job thread; the fake records the call and, while
 * holdJobs is set, stays inside it so that a test can inspect a running job. Status reports arrive
 * through a hook that the fixture installs and are collected under a mutex. Tests wait for the
 * core to be idle, or for the fake to be entered, before they read the recorded calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/server.h"
#include "core/services.h"
#include "test_support.h"

namespace {

using testing_support::WaitUntil;

// Records the calls and runs each job until the core asks it to stop.
class FakeLibrary : public core::LibraryService {
 public:
  void ScanFolder(const char* name, const char* path, int argument) override {
    Record(std::string("scan ") + name + " " + path + " " + std::to_string(argument));
  }
  void RemoveFolder(const char* path, int) override { Record(std::string("remove ") + path); }
  // Reports its own start and end through the hook, with argument 0. The queue test relies on
  // this: its type 4 job is queued with argument 9, yet only these two reports with 0 appear for
  // it.
  void ScanAll(int) override {
    Record("all");
    if (auto& hook = core::ServerHooks().jobStatus) {
      hook("/first", 1, 0);
      hook(nullptr, 3, 0);
    }
  }
  void Close() override { Record("close"); }

  void Record(std::string call) {
    {
      // The lock ends with this scope, before the wait below, so a held job does not keep the
      // mutex.
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
    // Raised only after the call is recorded, so a test that has seen running == 1 can count on
    // the entry in calls.
    ++running;
    while (holdJobs && core::LibraryJobStopRequest() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read once more after the loop: it keeps the stop code when an abort ended the wait, and 0
    // when clearing holdJobs did.
    stopSeen = core::LibraryJobStopRequest();
    --running;
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<bool> holdJobs{false};
  std::atomic<int> running{0};
  std::atomic<int> stopSeen{0};
};

struct StatusCall {
  std::string path;
  int status;
  int argument;
};

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLibraryService(&library_);
    core::ServerHooks().jobStatus = [this](const char* path, int status, int argument) {
      std::lock_guard lock(mutex_);
      statuses_.push_back({path ? path : "<none>", status, argument});
    };
  }
  // The order matters: the job is released and waited for before the service and hook are
  // withdrawn, because both refer to members of this fixture that a running job would still use.
  void TearDown() override {
    library_.holdJobs = false;
    core::AbortLibraryJob();
    core::SetLibraryService(nullptr);
    core::ServerHooks() = core::Hooks{};
  }
  std::vector<StatusCall> Statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

  FakeLibrary library_;
  std::mutex mutex_;
  std::vector<StatusCall> statuses_;
};

TEST_F(JobTest, ScanFolderJobReportsStartAndEndAroundTheWork) {
  ASSERT_EQ(core::StartLibraryJob("Music", 1, "/srv/music", 7), 1);
  ASSERT_TRUE(WaitUntil([] { return !core::LibraryJobBusy(); }));
  ASSERT_EQ(library_.calls.size(), 1u);
  EXPECT_EQ(library_.calls[0], "scan Music /srv/music 7");
  auto s = Statuses();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].path, "/srv/music");
  EXPECT_EQ(s[0].status, 1);
  EXPECT_EQ(s[0].argument, 7);
  EXPECT_EQ(s[1].status, 3);
}

// An empty path reaches the hook as null, while the library still receives it as an empty string.
TEST_F(JobTest, RemoveJobWithEmptyPathReportsNoPath) {
  ASSERT_EQ(core::StartLibraryJob("", 2, "", 0), 1);
  ASSERT_TRUE(WaitUntil([] { return !core::LibraryJobBusy(); }));
  auto s = Statuses();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].path, "<none>");
  EXPECT_EQ(library_.calls[0], "remove ");
}

TEST_F(JobTest, SecondJobWhileOneRunsIsRefused) {
  library_.holdJobs = true;
  ASSERT_EQ(core::StartLibraryJob("", 4, "", 0), 1);
  // Waits until the job is inside the fake, so the refusal below is tested against a job that is
  // really running.
  ASSERT_TRUE(WaitUntil([&] { return library_.running == 1; }));
  EXPECT_EQ(core::StartLibraryJob("x", 1, "/x", 0), -1);
  EXPECT_TRUE(core::LibraryJobBusy());
  core::AbortLibraryJob();  // returns only once the job has ended
  EXPECT_FALSE(core::LibraryJobBusy());
  EXPECT_EQ(library_.running, 0);
  EXPECT_EQ(library_.stopSeen, 5);
  // The stop request must be back at 0 after the abort, or the next job would see it and stop at
  // once.
  EXPECT_EQ(core::LibraryJobStopRequest(), 0);
  ASSERT_EQ(library_.calls.size(), 1u);  // the refused job never ran
  library_.holdJobs = false;
  EXPECT_EQ(core::StartLibraryJob("x", 1, "/x", 0), 1);
}

// The scan status follows the running job: what the walk reported, counted
// from zero for each job, and nothing once no job runs.
TEST_F(JobTest, ScanStatusCountsWhatTheRunningJobReached) {
  EXPECT_FALSE(core::CurrentScanStatus().running);
  library_.holdJobs = true;
  // The second pass also shows the reset: the first leaves three files counted, and the next job
  // must start again from 0.
  for (int argument : {0, core::kBackgroundJobArgument}) {
    SCOPED_TRACE(argument);
    ASSERT_EQ(core::StartLibraryJob("Music", 1, "/srv/music", argument), 1);
    ASSERT_TRUE(WaitUntil([&] { return library_.running == 1; }));
    core::ScanStatus status = core::CurrentScanStatus();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.background, argument == core::kBackgroundJobArgument);
    EXPECT_EQ(status.files, 0);
    EXPECT_EQ(status.folder, "");
    // The test thread plays the part of the folder walk while the fake is held. Changing folder
    // replaces the name but keeps the count: one file before B's neighbour A ends, another there
    // and one in B make 3.
    core::NoteScanFolder("/srv/music/A");
    core::NoteScanFile();
    core::NoteScanFile();
    core::NoteScanFolder("/srv/music/B");
    core::NoteScanFile();
    status = core::CurrentScanStatus();
    EXPECT_EQ(status.files, 3);
    EXPECT_EQ(status.folder, "/srv/music/B");
    core::AbortLibraryJob();
    status = core::CurrentScanStatus();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.files, 0);
  }
}

TEST_F(JobTest, AbortWithoutAJobReturnsAtOnce) {
  core::AbortLibraryJob();
  EXPECT_FALSE(core::LibraryJobBusy());
  EXPECT_TRUE(library_.calls.empty());
}

// Type 3 lies between the accepted types 1, 2 and 4, so a plain range check would not refuse it.
TEST_F(JobTest, UnknownJobTypeIsRefused) { EXPECT_EQ(core::StartLibraryJob("", 3, "", 0), -1); }

// A path that is too long is shortened, not refused: of 3000 letters the library gets the first
// 1023.
TEST_F(JobTest, LongTextsAreCut) {
  std::string longPath(3000, 'p');
  ASSERT_EQ(core::StartLibraryJob("n", 1, longPath.c_str(), 0), 1);
  ASSERT_TRUE(WaitUntil([] { return !core::LibraryJobBusy(); }));
  EXPECT_EQ(library_.calls[0], "scan n " + std::string(1023, 'p') + " 0");
}

// Jobs queued while one runs run after it, in order, on the job thread, each
// reporting with its own argument; the argument of the running job can be
// read; a stop drops what is queued.
TEST_F(JobTest, QueuedJobsRunAfterTheRunningOneInOrder) {
  library_.holdJobs = true;
  // The result tells three outcomes apart: 1 when the job starts at once, 0 when it waits behind
  // another, -1 when it is refused.
  ASSERT_EQ(core::QueueLibraryJob("A", 1, "/a", 7), 1);
  ASSERT_TRUE(WaitUntil([&] { return library_.running.load() == 1; }));
  EXPECT_EQ(core::LibraryJobArgument(), 7);
  EXPECT_EQ(core::QueueLibraryJob("/b", 2, "/b", 8), 0);
  EXPECT_EQ(core::QueueLibraryJob("", 4, "", 9), 0);
  EXPECT_EQ(core::QueueLibraryJob("", 3, "", 9), -1);
  EXPECT_EQ(core::StartLibraryJob("C", 1, "/c", 0), -1) << "a start still refuses";
  library_.holdJobs = false;
  // Busy covers the queue as well as the running job, so this one wait spans all three jobs.
  ASSERT_TRUE(WaitUntil([] { return !core::LibraryJobBusy(); }));
  EXPECT_EQ(library_.calls, (std::vector<std::string>{"scan A /a 7", "remove /b", "all"}));
  EXPECT_EQ(core::LibraryJobArgument(), 0);
  std::vector<int> arguments;
  for (const StatusCall& call : Statuses()) arguments.push_back(call.argument);
  EXPECT_EQ(arguments, (std::vector<int>{7, 7, 8, 8, 0, 0}));

  library_.calls.clear();
  library_.holdJobs = true;
  ASSERT_EQ(core::QueueLibraryJob("A", 1, "/a", 0), 1);
  ASSERT_EQ(core::QueueLibraryJob("B", 1, "/b", 0), 0);
  // A must have entered the library before the abort, so that the stop meets one running job and
  // one queued job.
  ASSERT_TRUE(WaitUntil([&] { return library_.running.load() == 1; }));
  core::AbortLibraryJob();
  EXPECT_FALSE(core::LibraryJobBusy());
  EXPECT_EQ(library_.calls, std::vector<std::string>{"scan A /a 0"});
}

}  // namespace
