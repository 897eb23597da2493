// Reading ahead: the tags and stream values of the audio files a scan is
// about to store, read on helper threads while the library's single writer
// stores the files before them.
//
// Reading a file (metadata::ReadMediaDetails) touches no database and may
// run on any thread; storing it must stay on the writer, in the walk's
// order, so that the library's rows come out the same whichever thread read
// what. The writer queues a run of files, then stores them one by one, each
// taking its details from here (details_store.cpp asks the calling thread's
// ReadAhead) and waiting only for a read not yet finished. A file the writer
// reaches before any helper has started on it is read by the writer itself.
// Helpers read at most kReadAheadWindow files ahead of the writer, so the
// pictures held in memory stay few.
//
// Threads: one ReadAhead belongs to one writer thread; its helpers run at
// that thread's CPU priority.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metadata/media_details.h"

namespace library {

inline constexpr std::size_t kReadAheadWindow = 8;

class ReadAhead {
 public:
  // Starts `helpers` helper threads (at least one) and makes this the
  // calling thread's ReadAhead until it is destroyed.
  explicit ReadAhead(int helpers);
  // Stops the helpers (a read under way ends first) and drops what is left.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The number of helpers a scan starts on this machine: one per processor,
  // at most two (the writer needs one too).
  static int HelpersForThisMachine() noexcept;

  // The calling thread's ReadAhead, or nullptr.
  static ReadAhead* OfThisThread() noexcept;

  // Queues the read of the file `path`, whose escaped name is `name` (as
  // ReadMediaDetails takes them), after those queued before.
  void Queue(std::string path, std::string name);

  // What was read for `path` and `name`, waiting for a read under way:
  // the outer optional is empty when the file is not queued or no helper
  // has started on it (the caller reads it itself), the inner one is what
  // ReadMediaDetails returned. Files queued before it that were not taken
  // are dropped: the writer has passed them.
  std::optional<std::optional<metadata::MediaDetails>> Take(const std::string& path, const std::string& name);

  // Drops every queued file not yet taken.
  void Clear();

  // How many files the helpers have read since construction.
  std::size_t ReadCount() const;

 private:
  struct Item {
    std::string path, name;
    enum class State { Waiting, Reading, Done } state = State::Waiting;
    std::optional<metadata::MediaDetails> details;
  };

  void HelperLoop(int niceness);
  // The first waiting item among the first kReadAheadWindow (mutex_ held).
  std::shared_ptr<Item> NextToRead();

  mutable std::mutex mutex_;
  std::condition_variable work_;  // helpers: an item to read, or stop
  std::condition_variable read_;  // writer: an item was read
  std::deque<std::shared_ptr<Item>> items_;
  bool stopping_ = false;
  std::size_t readCount_ = 0;
  std::vector<std::thread> helpers_;
  ReadAhead* previous_;
};

}  // namespace library
