// The change notifier on real folders (real inotify, no mock): which events
// file and folder operations give, the coalescing of a batch, renamed
// folders whose watches follow, moves between and out of the trees, and the
// rescan after an overflow.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "library/change_notifier.h"
#include "tests/support/test_support.h"

namespace library_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the change notifier on real directories in a temporary folder and compares the callbacks it
// makes with expected lists. The lambdas built in Start turn each callback into an Event under
// mutex_; Events waits until the notifier is idle, takes the list and sorts it, so the order of
// arrival is not tested. A case goes through prepare, Start, act and Events in that order, and
// what prepare makes is there before the watches and gives no event. Paths are cut to the part
// below the temporary folder, so that the expectations stay readable.
struct Event {
  char kind;  // 'f' file, 'd' folder
  // In the expected lists 1 is an entry added, rewritten or to be scanned again, 2 is one removed
  // and 5 is a rename. Only 5 fills `other`, with the new path, while `path` keeps the old one.
  int action;
  std::string path;
  std::string other;
  bool operator==(const Event&) const = default;
  // Events sorts by this and EXPECT_EQ compares position by position, so expected lists must be
  // written in this order: 'd' before 'f', then the action, then the path. That puts the added
  // share/x.flac (1) before the removed share/x.tmp (2).
  bool operator<(const Event& e) const {
    return std::tie(kind, action, path, other) < std::tie(e.kind, e.action, e.path, e.other);
  }
};

// gtest finds this operator when a comparison fails and prints a rename as "f5 share/a.mp3 ->
// share/b.mp3" instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.kind << e.action << " " << e.path << (e.other.empty() ? "" : " -> ") << e.other;
}

// The stream is a temporary, destroyed at the end of the statement, so the file is written and
// closed before Write returns.
void Write(const std::string& path, const std::string& text = "data") { std::ofstream(path, std::ios::binary) << text; }

class ChangeNotifierTest : public ::testing::Test {
 public:  // the cases' steps work on the fixture
  void SetUp() override {
    root_ = dir_.path() + "/share";
    second_ = dir_.path() + "/second";
    outside_ = dir_.path() + "/outside";
    for (const std::string& d : {root_, second_, outside_}) fs::create_directories(d);
  }

  // Starts a notifier on both shared folders with what `prepare` made there.
  void Start() {
    library::FileBrowserChangeNotifier::Options options;
    // Must stay shorter than the 150 ms pauses of the new-file case; otherwise its five writes
    // would fall into one quiet period and the case would no longer show that the event waits for
    // the close.
    options.quiet = 100ms;
    options.maxDelay = 2000ms;
    auto record = [this](char kind) {
      // `kind` is copied into the inner lambda, because the parameter of the outer one is gone by
      // the time a callback runs.
      return [this, kind](int action, const char* path, const char* other, int value) {
        std::lock_guard lock(mutex_);
        // The number given to StartWatching below has to come back as the last argument of every
        // callback.
        EXPECT_EQ(value, 7);
        events_.push_back(Event{kind, action, Relative(path), Relative(other ? other : "")});
      };
    };
    options.fileChange = record('f');
    options.folderChange = record('d');
    notifier_ = std::make_unique<library::FileBrowserChangeNotifier>(options);
    // The start comes first, since WatchFolder gives 0 before it. A failed ASSERT here leaves
    // Start only, not the test that called it.
    ASSERT_EQ(notifier_->StartWatching(7), 1);
    ASSERT_NE(notifier_->WatchFolder(root_.c_str()), 0);
    // The trailing slash is deliberate: events must still read "second/X", without a doubled
    // slash.
    ASSERT_NE(notifier_->WatchFolder((second_ + "/").c_str()), 0);
  }

  // The events of everything done since the last call, sorted.
  std::vector<Event> Events() {
    // EXPECT rather than ASSERT, as ASSERT cannot be used in a function that returns a value. The
    // limit of 5 s leaves room above the 2 s of maxDelay.
    EXPECT_TRUE(notifier_->WaitIdle(5s));
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    // The swap empties events_, so the next call returns only what came after this one.
    out.swap(events_);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The 1 skips the slash: with the folder /tmp/t, "/tmp/t/share/a.mp3" becomes "share/a.mp3". A
  // path with this prefix must lie below the folder, not be the folder itself; other text, such as
  // the empty `other`, comes back unchanged.
  std::string Relative(const std::string& path) const {
    return path.rfind(dir_.path(), 0) == 0 ? path.substr(dir_.path().size() + 1) : path;
  }
  std::string In(const std::string& name) const { return root_ + "/" + name; }

  testing_support::TempDir dir_;
  std::string root_, second_, outside_;
  std::unique_ptr<library::FileBrowserChangeNotifier> notifier_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

TEST_F(ChangeNotifierTest, FileAndFolderOperationsGiveTheirEvents) {
  struct Case {
    const char* name;
    std::function<void(ChangeNotifierTest&)> prepare;  // before the watch starts
    std::function<void(ChangeNotifierTest&)> act;
    std::vector<Event> expected;
  };
  // Makes a step from a shell command that runs inside the temporary folder. The && makes a failed
  // cd count as a failure of the step.
  auto sh = [](const std::string& command) {
    return [command](ChangeNotifierTest& t) {
      std::string line = "cd '" + t.dir_.path() + "' && " + command;
      ASSERT_EQ(std::system(line.c_str()), 0) << line;
    };
  };
  auto nothing = [](ChangeNotifierTest&) {};
  // A folder made with content gives one event for its top, share/a, while a deleted one gives an
  // event for itself and one for its file. In the folder rename, the sibling share/AB must give
  // nothing.
  const Case cases[] = {
      {"a new file, once, after its close",
       nothing,
       [](ChangeNotifierTest& t) {
         // The stream stays open through all five pauses, about 750 ms, and closes when the lambda
         // returns; one event is expected for the whole time.
         std::ofstream out(t.In("new.mp3"), std::ios::binary);
         for (int i = 0; i < 5; ++i) {
           out << std::string(4096, 'x') << std::flush;
           std::this_thread::sleep_for(150ms);  // longer than the quiet time
         }
       },
       {{'f', 1, "share/new.mp3", ""}}},
      {"a file written again is read again",
       sh("echo a > share/tag.flac"),
       sh("echo b > share/tag.flac"),
       {{'f', 1, "share/tag.flac", ""}}},
      {"three files deleted at once",
       sh("touch share/a.mp3 share/b.mp3 share/c.mp3"),
       sh("rm share/a.mp3 share/b.mp3 share/c.mp3"),
       {{'f', 2, "share/a.mp3", ""}, {'f', 2, "share/b.mp3", ""}, {'f', 2, "share/c.mp3", ""}}},
      {"audio renamed to audio",
       sh("touch share/a.mp3"),
       sh("mv share/a.mp3 share/b.mp3"),
       {{'f', 5, "share/a.mp3", "share/b.mp3"}}},
      {"a temporary name renamed to audio is an addition",
       sh("touch share/x.tmp"),
       sh("mv share/x.tmp share/x.flac"),
       {{'f', 1, "share/x.flac", ""}, {'f', 2, "share/x.tmp", ""}}},
      {"audio renamed to another name is a removal",
       sh("touch share/y.flac"),
       sh("mv share/y.flac share/y.bak"),
       {{'f', 1, "share/y.bak", ""}, {'f', 2, "share/y.flac", ""}}},
      {"a file moved to another folder",
       sh("mkdir share/d && touch share/m.mp3"),
       sh("mv share/m.mp3 share/d/"),
       {{'f', 1, "share/d/m.mp3", ""}, {'f', 2, "share/m.mp3", ""}}},
      {"moved out of and into the trees",
       sh("touch share/out.mp3 outside/in.mp3"),
       sh("mv share/out.mp3 outside/ && mv outside/in.mp3 share/"),
       {{'f', 1, "share/in.mp3", ""}, {'f', 2, "share/out.mp3", ""}}},
      {"a folder made with files in it at once",
       nothing,
       sh("mkdir -p share/a/b/c && echo x > share/a/b/c/t.mp3"),
       {{'d', 1, "share/a", ""}}},
      {"a folder renamed", sh("mkdir share/A share/AB"), sh("mv share/A share/B"), {{'d', 5, "share/A", "share/B"}}},
      {"a folder moved between shared folders",
       sh("mkdir -p share/X/in"),
       sh("mv share/X second/X"),
       {{'d', 1, "second/X", ""}, {'d', 2, "share/X", ""}}},
      {"a folder moved in from outside",
       sh("mkdir -p outside/Album"),
       sh("mv outside/Album share/"),
       {{'d', 1, "share/Album", ""}}},
      {"a folder moved out", sh("mkdir -p share/Gone"), sh("mv share/Gone outside/"), {{'d', 2, "share/Gone", ""}}},
      {"a folder deleted with its files",
       sh("mkdir share/Del && touch share/Del/1.mp3"),
       sh("rm -r share/Del"),
       {{'d', 2, "share/Del", ""}, {'f', 2, "share/Del/1.mp3", ""}}},
      {"hidden entries are left alone, as the scan leaves them",
       nothing,
       sh("mkdir share/.cache && touch share/.part share/empty.mp3 && mv share/.part share/done.mp3"),
       {{'f', 1, "share/done.mp3", ""}, {'f', 1, "share/empty.mp3", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folders are emptied while no notifier exists, so neither the clean-up nor what `prepare`
    // makes next can reach events_.
    fs::remove_all(root_);
    fs::remove_all(second_);
    fs::remove_all(outside_);
    for (const std::string& d : {root_, second_, outside_}) fs::create_directories(d);
    c.prepare(*this);
    Start();
    c.act(*this);
    EXPECT_EQ(Events(), c.expected);
    // Ends the watches before the next round deletes the folders; otherwise those removals would
    // be recorded as events of the next case.
    notifier_.reset();
  }
}

// A renamed folder keeps its watch, and its sub-folders' watches follow it:
// later changes inside are reported under the new path.
TEST_F(ChangeNotifierTest, WatchesFollowARenamedFolder) {
  fs::create_directories(In("Old/Sub"));
  Start();
  EXPECT_EQ(notifier_->WatchCount(), 4u);  // share, Old, Sub, second
  // An inotify watch belongs to the directory itself and survives the rename, so what has to
  // change is the path the notifier keeps for Old and for Sub below it.
  fs::rename(In("Old"), In("New"));
  EXPECT_EQ(Events(), (std::vector<Event>{{'d', 5, "share/Old", "share/New"}}));
  Write(In("New/Sub/t.flac"));
  Write(In("New/u.flac"));
  EXPECT_EQ(Events(), (std::vector<Event>{{'f', 1, "share/New/Sub/t.flac", ""}, {'f', 1, "share/New/u.flac", ""}}));
  fs::remove_all(In("New"));
  // Called for its wait only: the watch count is settled once the removals have been handled, and
  // their events are dropped.
  Events();
  EXPECT_EQ(notifier_->WatchCount(), 2u);
}

// An unwatched shared folder reports nothing more; a folder already watched
// is not watched twice; a missing one is not watched at all.
TEST_F(ChangeNotifierTest, UnwatchEndsTheWatchesOfATree) {
  fs::create_directories(In("a/b"));
  Start();
  EXPECT_EQ(notifier_->WatchCount(), 4u);
  EXPECT_NE(notifier_->WatchFolder((root_ + "/").c_str()), 0);
  EXPECT_EQ(notifier_->WatchCount(), 4u);
  EXPECT_EQ(notifier_->WatchFolder((dir_.path() + "/missing").c_str()), 0);
  EXPECT_EQ(notifier_->WatchFolder(""), 0);
  EXPECT_EQ(notifier_->UnwatchFolder((dir_.path() + "/missing").c_str()), 0);
  std::string backslashed = root_;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  // Backslashes and a trailing separator must name the same folder. Three of the four watches go
  // (share, a and a/b), which leaves the one on second.
  EXPECT_EQ(notifier_->UnwatchFolder((backslashed + "\\").c_str()), 1);
  EXPECT_EQ(notifier_->WatchCount(), 1u);
  Write(In("a/b/t.mp3"));
  // This write shows that the notifier still works, so the silence about a/b/t.mp3 comes from the
  // unwatching.
  Write(second_ + "/s.mp3");
  EXPECT_EQ(Events(), (std::vector<Event>{{'f', 1, "second/s.mp3", ""}}));
  EXPECT_EQ(notifier_->UnwatchFolder(root_.c_str()), 0);
}

// After an overflow every shared folder is reported for a rescan, once.
TEST_F(ChangeNotifierTest, AnOverflowRescansEverySharedFolder) {
  Start();
  notifier_->SimulateOverflow();
  EXPECT_EQ(Events(), (std::vector<Event>{{'d', 1, "second", ""}, {'d', 1, "share", ""}}));
  // The watches must outlive the overflow: a later file is reported on its own again, not as
  // another rescan.
  Write(In("after.mp3"));
  EXPECT_EQ(Events(), (std::vector<Event>{{'f', 1, "share/after.mp3", ""}}));
}

TEST(NotifierStart, NothingIsWatchedBeforeTheStart) {
  library::FileBrowserChangeNotifier notifier({});
  testing_support::TempDir dir;
  EXPECT_EQ(notifier.WatchFolder(dir.path().c_str()), 0);
  EXPECT_EQ(notifier.WatchCount(), 0u);
  EXPECT_EQ(notifier.StartWatching(1), 1);
  // A second start is accepted and gives 1 again; the second Stop below must be harmless in the
  // same way, as must the destructor after it.
  EXPECT_EQ(notifier.StartWatching(1), 1);
  EXPECT_NE(notifier.WatchFolder(dir.path().c_str()), 0);
  EXPECT_EQ(notifier.WatchCount(), 1u);
  notifier.Stop();
  notifier.Stop();
}

}  // namespace
}  // namespace library_test
