// The readers: each thread reads through a read-only connection lent to it
// from a small pool, sees what the writer committed, never waits for a write
// transaction, keeps one state of the library inside a ReadSnapshot, and
// follows the library when it is replaced or closed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library/content_query.h"
#include "library/database.h"
#include "library/library.h"
#include "tests/support/library_fixture.h"

namespace {

using namespace std::chrono_literals;

// One thread that runs the tasks handed to it in order, so that its reader
// lives from one task to the next.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  template <typename F>
  auto Submit(F task) -> std::future<decltype(task())> {
    auto packaged = std::make_shared<std::packaged_task<decltype(task())()>>(std::move(task));
    auto result = packaged->get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back([packaged] { (*packaged)(); });
    }
    wake_.notify_one();
    return result;
  }

  // The task's result; fails the test instead of hanging when the task does
  // not end in a minute (a reader stuck behind the writer).
  template <typename F>
  auto Run(F task) -> decltype(task()) {
    auto result = Submit(std::move(task));
    if (result.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the reader did not answer";
      std::abort();
    }
    return result.get();
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

class ReadConnectionTest : public testing_support::LibraryFixture {};

std::int64_t Songs() { return library::CountChildren("1$4"); }

TEST_F(ReadConnectionTest, ReadersSeeCommitsAndNeverWaitForTheWriter) {
  FreshLibrary();
  AddTracks({{"One", "A", "X", "Rock", 1}});
  Worker reader;
  EXPECT_EQ(reader.Run(Songs), 1);
  {
    // The writer's transaction holds the shared connection until it commits.
    library::LibraryBatch batch;
    ASSERT_TRUE(batch.active());
    AddTracks({{"Two", "A", "X", "Rock", 2}});
    // The writing thread reads its own writes...
    EXPECT_EQ(Songs(), 2);
    // ...another thread reads the last commit, without waiting for this one.
    EXPECT_EQ(reader.Run(Songs), 1);
    EXPECT_EQ(reader.Run([] { return library::ObjectExists("1$4$1"); }), false);
    ASSERT_TRUE(batch.Commit());
  }
  EXPECT_EQ(reader.Run(Songs), 2);
  EXPECT_EQ(reader.Run([] { return library::ObjectClass("1$4$1"); }), "item.audioItem.musicTrack");
  // A thread that ends takes its reader with it; a new one opens its own.
  EXPECT_EQ(std::async(std::launch::async, Songs).get(), 2);
}

TEST_F(ReadConnectionTest, SnapshotKeepsOneStateOfTheLibrary) {
  FreshLibrary();
  AddTracks({{"One", "A", "X", "Rock", 1}});
  Worker reader;
  std::optional<library::ReadSnapshot> snapshot;
  EXPECT_EQ(reader.Run([&] {
    snapshot.emplace();
    return Songs();
  }),
            1);
  AddTracks({{"Two", "A", "X", "Rock", 2}});
  // Inside the snapshot the count and the rows keep to what it saw first.
  EXPECT_EQ(reader.Run(Songs), 1);
  EXPECT_EQ(reader.Run([] {
    int rows = 0;
    library::VisitChildren("1$4", {}, library::ChildOrder::Insertion, 0, -1, [&](library::RowValues) {
      ++rows;
      return true;
    });
    return rows;
  }),
            1);
  EXPECT_EQ(reader.Run([&] {
    snapshot.reset();
    return Songs();
  }),
            2);
}

// The titles of a page of the songs in their default order, read on
// `reader` as a Browse reads them (inside a snapshot); on the calling
// thread without one.
std::vector<std::string> SongTitles(std::int64_t start, std::int64_t count) {
  std::vector<std::string> titles;
  library::VisitChildren("1$4", {}, library::ChildOrder::TitleTrackDisc, start, count, [&](library::RowValues row) {
    titles.emplace_back(row[static_cast<int>(library::Col::Title)]);
    return true;
  });
  return titles;
}
std::vector<std::string> SongTitles(Worker& reader, std::int64_t start, std::int64_t count) {
  return reader.Run([=] {
    library::ReadSnapshot snapshot;
    return SongTitles(start, count);
  });
}

TEST_F(ReadConnectionTest, ChildPagesFollowTheLibrary) {
  using Titles = std::vector<std::string>;
  FreshLibrary();
  AddTracks({{"c", "A", "X", "Rock", 1}, {"a", "A", "X", "Rock", 2}, {"b", "A", "X", "Rock", 3}});
  Worker reader;
  EXPECT_EQ(SongTitles(reader, 0, 2), (Titles{"a", "b"}));
  // A commit between two pages: the next page is one of the new state.
  AddTracks({{"aa", "A", "X", "Rock", 4}});
  EXPECT_EQ(SongTitles(reader, 0, 2), (Titles{"a", "aa"}));
  EXPECT_EQ(SongTitles(reader, 2, 2), (Titles{"b", "c"}));
  // A title changed in place moves its track, the count staying the same.
  ASSERT_EQ(library::LibraryExec("UPDATE DETAILS set TITLE = 'z' where TITLE = 'a'"), 0);
  EXPECT_EQ(SongTitles(reader, 0, -1), (Titles{"aa", "b", "c", "z"}));
  // Inside one snapshot the pages keep to its state.
  std::optional<library::ReadSnapshot> snapshot;
  EXPECT_EQ(reader.Run([&] {
    snapshot.emplace();
    return Songs();
  }),
            4);
  AddTracks({{"0", "A", "X", "Rock", 5}});
  EXPECT_EQ(reader.Run([] { return SongTitles(0, 2); }), (Titles{"aa", "b"}));
  EXPECT_EQ(reader.Run([&] {
    snapshot.reset();
    return SongTitles(0, 2);
  }),
            (Titles{"0", "aa"}));
  // The writing thread pages through its own uncommitted rows; the others
  // through the last commit.
  {
    library::LibraryBatch batch;
    ASSERT_TRUE(batch.active());
    AddTracks({{"00", "A", "X", "Rock", 6}});
    EXPECT_EQ(SongTitles(0, 2), (Titles{"0", "00"}));
    EXPECT_EQ(SongTitles(reader, 0, 2), (Titles{"0", "aa"}));
  }
  EXPECT_EQ(SongTitles(reader, 0, 2), (Titles{"0", "aa"}));
  // A library replaced: the same thread reads the new one.
  ASSERT_TRUE(library::LibraryRecreate());
  EXPECT_EQ(SongTitles(reader, 0, -1), Titles{});
}

TEST_F(ReadConnectionTest, ReadersAreLentAndGivenBack) {
  FreshLibrary();
  AddTracks({{"One", "A", "X", "Rock", 1}});
  // More threads than the pool keeps readers on any machine, all alive.
  std::vector<std::unique_ptr<Worker>> workers;
  for (int n = 0; n < 12; ++n) workers.push_back(std::make_unique<Worker>());
  for (int round = 0; round < 3; ++round) {
    for (auto& worker : workers) EXPECT_EQ(worker->Run(Songs), 1);
  }
  // One after the other, they took turns on one reader.
  EXPECT_EQ(library::OpenReaderCount(), 1);

  // Every thread inside a snapshot at once: the threads beyond the pool's
  // readers wait for one to come back, then open one more; those are closed
  // again when they come back.
  std::mutex mutex;
  std::condition_variable changed;
  int reading = 0;
  bool release = false;
  std::vector<std::future<std::int64_t>> held;
  for (auto& worker : workers) {
    held.push_back(worker->Submit([&] {
      library::ReadSnapshot snapshot;
      const std::int64_t songs = Songs();
      std::unique_lock lock(mutex);
      ++reading;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      return songs;
    }));
  }
  {
    std::unique_lock lock(mutex);
    const bool all = changed.wait_for(lock, 60s, [&] { return reading == static_cast<int>(workers.size()); });
    EXPECT_TRUE(all) << reading << " threads got a reader";
    if (all) {
      EXPECT_EQ(library::OpenReaderCount(), static_cast<int>(workers.size()));
    }
    release = true;
    changed.notify_all();
  }
  for (std::future<std::int64_t>& one : held) EXPECT_EQ(one.get(), 1);
  const int kept = library::OpenReaderCount();
  EXPECT_GE(kept, 2);
  EXPECT_LT(kept, static_cast<int>(workers.size()));
}

TEST_F(ReadConnectionTest, ReadersFollowTheLibraryWhenReplacedOrClosed) {
  FreshLibrary();
  AddTracks({{"One", "A", "X", "Rock", 1}, {"Two", "A", "X", "Rock", 2}});
  Worker reader;
  EXPECT_EQ(reader.Run(Songs), 2);
  // A rebuild replaces the file: the reader opens the new one.
  ASSERT_TRUE(library::LibraryRecreate());
  EXPECT_EQ(reader.Run(Songs), 0);
  EXPECT_EQ(reader.Run([] { return library::ObjectExists("1$4"); }), true);
  library::LibraryClose();
  EXPECT_EQ(reader.Run(Songs), -1);
  // The same file opened again.
  EXPECT_EQ(library::LibraryOpen(), 0);
  EXPECT_EQ(reader.Run(Songs), 0);
}

}  // namespace
