// The raw inotify layer on a real folder: watch results, the records of
// common operations (a rename's two halves share a cookie), and the end of
// a watch.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/inotify.h"
#include "platform/readiness.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;

// Each test opens its own Inotify instance on a fresh temporary folder, adds a watch and causes
// events with real file operations. ReadNow waits for the descriptor to become readable and then
// reads the records queued so far, so no test depends on a fixed sleep. The watches share this one
// mask, and the expected lists depend on it: plain writes, for instance, leave no record because
// no modify event is asked for.
constexpr std::uint32_t kMask = kInCloseWrite | kInMovedFrom | kInMovedTo | kInCreate | kInDelete | kInOnlyDir;

// Waits up to two seconds for something to read and returns an empty vector if nothing comes. A
// caller that expects several records has to call again, since one read may bring only some of
// them.
std::vector<InotifyRecord> ReadNow(Inotify& inotify) {
  std::vector<InotifyRecord> records;
  PollItem item{inotify.fd(), kReadable, 0};
  if (Poll({&item, 1}, std::chrono::milliseconds(2000)) == 1) {
    EXPECT_TRUE(inotify.Read(records));
  }
  return records;
}

TEST(Inotify, WatchResults) {
  testing_support::TempDir dir;
  std::ofstream(dir.path() + "/file.mp3") << "x";
  std::optional<Inotify> inotify = Inotify::Open();
  ASSERT_TRUE(inotify);
  struct Case {
    std::string path;
    // Empty means the watch must succeed.
    std::optional<WatchFailure> failure;
  };
  const Case cases[] = {
      {dir.path(), std::nullopt},
      {dir.path() + "/missing", WatchFailure::Missing},
      {dir.path() + "/file.mp3", WatchFailure::Missing},  // only folders are watched
      {"", WatchFailure::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    WatchResult result = inotify->AddWatch(c.path.c_str(), kMask);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(static_cast<bool>(result), !c.failure);
    // Three views of one result have to agree: a success has no failure, converts to true and
    // carries a watch number of zero or more.
    EXPECT_EQ(result.watch >= 0, !c.failure);
  }
  // The same folder keeps its watch.
  EXPECT_EQ(inotify->AddWatch(dir.path().c_str(), kMask).watch, inotify->AddWatch(dir.path().c_str(), kMask).watch);
}

TEST(Inotify, RecordsOfCommonOperations) {
  testing_support::TempDir dir;
  std::optional<Inotify> inotify = Inotify::Open();
  ASSERT_TRUE(inotify);
  int watch = inotify->AddWatch(dir.path().c_str(), kMask).watch;
  ASSERT_GE(watch, 0);
  std::string a = dir.path() + "/a.mp3", b = dir.path() + "/b.mp3", sub = dir.path() + "/Sub";
  // The temporary stream closes at the end of this statement, so the close-write record is queued
  // before the rename below.
  std::ofstream(a) << "x";
  ASSERT_EQ(std::rename(a.c_str(), b.c_str()), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(unlink(b.c_str()), 0);
  std::vector<InotifyRecord> records;
  // The rounds are bounded, so a missing record ends in the size check below and not in an endless
  // wait.
  for (int i = 0; i < 10 && records.size() < 6; ++i) {
    std::vector<InotifyRecord> more = ReadNow(*inotify);
    records.insert(records.end(), more.begin(), more.end());
  }
  struct Expected {
    std::uint32_t mask;
    const char* name;
  };
  // The kernel adds the folder bit to the create record by itself; the file's own create record
  // does not have it.
  const Expected expected[] = {{kInCreate, "a.mp3"},  {kInCloseWrite, "a.mp3"},      {kInMovedFrom, "a.mp3"},
                               {kInMovedTo, "b.mp3"}, {kInCreate | kInIsDir, "Sub"}, {kInDelete, "b.mp3"}};
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].watch, watch);
    EXPECT_EQ(records[i].mask, expected[i].mask);
    EXPECT_EQ(records[i].name, expected[i].name);
  }
  // Records 2 and 3 are the two halves of the rename from a.mp3 to b.mp3.
  EXPECT_NE(records[2].cookie, 0u);
  EXPECT_EQ(records[2].cookie, records[3].cookie);

  // Removing a watch makes the kernel queue one last record, which arrives although the mask never
  // asked for it.
  inotify->RemoveWatch(watch);
  records = ReadNow(*inotify);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].mask, kInIgnored);
  EXPECT_TRUE(records[0].name.empty());
  inotify->RemoveWatch(watch);  // harmless
  std::vector<InotifyRecord> none;
  // The second removal queued no further record, and reading an empty queue is a success that adds
  // nothing.
  EXPECT_TRUE(inotify->Read(none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
