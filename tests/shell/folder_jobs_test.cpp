// The pieces of the folder job batches: the path rules the folder
// operations share, the job queue and the wake event the batch worker
// waits on.
#include "shell/folder_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/shell/shell_test_helpers.h"
#include "tests/support/test_support.h"

namespace shell {
namespace {

TEST(ClassifyPath, ExistingAndMissingPaths) {
  testing_support::TempDir dir;
  testing_helpers::WriteAll(dir.File("song"), "x");
  struct Case {
    std::string path;
    PathKind kind;
  };
  const Case cases[] = {
      {dir.path(), PathKind::Folder},
      {dir.File("song"), PathKind::File},           // no dot, but exists as a file
      {dir.File("missing.flac"), PathKind::File},   // judged from its end: "." first
      {dir.File("missing/"), PathKind::Folder},     // "/" first
      {dir.File("a.b/missing"), PathKind::Folder},  // the "/" comes before the "."
      {"C:\\Music\\", PathKind::Folder},
      {"nodots", PathKind::Unknown},
      {"/", PathKind::Unknown},  // one character, even though it exists
      {"x", PathKind::Unknown},
      {"", PathKind::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyPath(c.path), c.kind) << c.path;
}

TEST(FolderPaths, NormaliseAndMountPointRule) {
  EXPECT_EQ(NormaliseFolderPath("C:\\Music\\"), "C:/Music");
  EXPECT_EQ(NormaliseFolderPath("/srv/music/"), "/srv/music");
  EXPECT_EQ(NormaliseFolderPath("/srv/music//"), "/srv/music/");  // only one "/" is dropped
  EXPECT_EQ(NormaliseFolderPath("/"), "/");

  struct Case {
    const char* path;
    const char* mountPoint;
    bool under;
  };
  const Case cases[] = {
      {"/media/usb", "/media/usb", true},
      {"/media/usb/music", "/media/usb", true},
      {"/media/usb2/music", "/media/usb", false},
      {"/media", "/media/usb", false},
      {"/home/a", "/", true},
      {"/x", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PathUnder(c.path, c.mountPoint), c.under) << c.path << " " << c.mountPoint;
}

TEST(JobQueue, KeepsOrderAndEmpties) {
  JobQueue queue;
  queue.Push({JobKind::AddFolder, 0, "/a"});
  queue.Push({JobKind::RemoveFolder, 1, "/b"});
  EXPECT_EQ(queue.Size(), 2u);
  std::optional<FolderJob> first = queue.TakeFirst();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "/a");
  EXPECT_EQ(first->kind, JobKind::AddFolder);
  queue.Clear();
  EXPECT_TRUE(queue.Empty());
  EXPECT_FALSE(queue.TakeFirst());
}

TEST(WakeEvent, SetResetAndCloseWakeWaiters) {
  WakeEvent event;
  event.Set();
  EXPECT_EQ(event.WaitSet(), WakeEvent::Wait::Signalled);  // stays set: manual reset
  EXPECT_EQ(event.WaitSet(), WakeEvent::Wait::Signalled);
  EXPECT_TRUE(event.Reset());

  std::atomic<int> woken{0};
  WakeEvent::Wait result = WakeEvent::Wait::Signalled;
  std::thread waiter([&] {
    result = event.WaitSet();
    woken = 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken.load(), 0);  // a reset event holds the waiter
  event.Close();
  waiter.join();
  EXPECT_EQ(result, WakeEvent::Wait::Closed);
  event.Set();  // a closed event stays closed
  EXPECT_FALSE(event.Reset());
  EXPECT_EQ(event.WaitSet(), WakeEvent::Wait::Closed);
}

}  // namespace
}  // namespace shell
