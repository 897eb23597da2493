// Pieces of the shared-folder job batches: the job record, the queue, the
// wake event the batch worker waits on, and the path classification the
// folder operations share.
//
// A batch is a run of folder additions or removals the user asked for at
// once (a drop, a multiple removal). The window thread queues the jobs and
// starts one worker; the worker takes one job each time the wake event is
// set, and the window thread sets it again when the library job of the
// previous one has ended. The application (app.h) drives these pieces; they
// hold no policy of their own.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

enum class JobKind : int { AddFolder = 1, RemoveFolder = 2 };

// One queued folder job; the queue owns it until a worker takes it.
struct FolderJob {
  JobKind kind = JobKind::AddFolder;
  int value = 0;  // the dropped item's or list row's index; carried, not used
  std::string path;
};

// The pending jobs, oldest first. Every operation takes the queue lock, so
// the window thread and the worker may call it at the same time.
class JobQueue {
 public:
  void Push(FolderJob job);
  std::optional<FolderJob> TakeFirst();
  void Clear();
  bool Empty() const;
  std::size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<FolderJob> jobs_;
};

// A manual-reset event that can be closed. Closing wakes every waiter, and
// a closed event never waits again, so a worker of a batch that has ended
// cannot hang on it.
class WakeEvent {
 public:
  enum class Wait { Signalled, Closed };
  void Set();
  // False when the event is closed.
  bool Reset();
  void Close();
  bool Closed() const;
  // Waits without time limit until the event is set or closed.
  Wait WaitSet();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
  bool closed_ = false;
};

// What a path names, as the folder operations judge it.
enum class PathKind : int { Unknown = -1, File = 0, Folder = 1 };

// An existing path is a Folder when it is a directory (following links),
// else a File. A path that does not exist is judged from its end: scanning
// back from the last character, a "." first makes it a File, a "/" or "\\"
// first a Folder, and reaching the first character leaves it Unknown.
// Empty paths and paths of one character are Unknown.
PathKind ClassifyPath(std::string_view path);

// `path` with every "\\" turned into "/" and one trailing "/" dropped.
std::string NormaliseFolderPath(std::string_view path);

// True when `path` is `mountPoint` or lies below it.
bool PathUnder(std::string_view path, std::string_view mountPoint) noexcept;

}  // namespace shell
