// Shared-folder job pieces (see folder_jobs.h).
#include "shell/folder_jobs.h"

#include <sys/stat.h>

namespace shell {

void JobQueue::Push(FolderJob job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
}

// Testing for a job and removing it happen under one lock, so two callers cannot get the same job.
// Calling Empty first and then taking would leave a gap between the two steps.
std::optional<FolderJob> JobQueue::TakeFirst() {
  std::lock_guard lock(mutex_);
  if (jobs_.empty()) return std::nullopt;
  FolderJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::Clear() {
  std::lock_guard lock(mutex_);
  jobs_.clear();
}

bool JobQueue::Empty() const {
  std::lock_guard lock(mutex_);
  return jobs_.empty();
}

std::size_t JobQueue::Size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void WakeEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    // A closed event stays closed, so a late Set changes nothing.
    if (closed_) return;
    set_ = true;
  }
  changed_.notify_all();
}

bool WakeEvent::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
  return !closed_;
}

void WakeEvent::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool WakeEvent::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

WakeEvent::Wait WakeEvent::WaitSet() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return set_ || closed_; });
  // Closed wins over set when both hold. The event stays set after a wait, so further waits return
  // at once until Reset.
  return closed_ ? Wait::Closed : Wait::Signalled;
}

PathKind ClassifyPath(std::string_view path) {
  if (path.size() <= 1) return PathKind::Unknown;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::File;
  // Index 0 is never examined: a missing "/music" ends as Unknown, while a missing "/a.b/c" meets
  // the "/" before the "." and is a Folder.
  for (std::size_t i = path.size() - 1; i > 0; --i) {
    if (path[i] == '.') return PathKind::File;
    if (path[i] == '/' || path[i] == '\\') return PathKind::Folder;
  }
  return PathKind::Unknown;
}

std::string NormaliseFolderPath(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  // The root "/" is kept by the size test, and "a//" loses just one slash, becoming "a/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool PathUnder(std::string_view path, std::string_view mountPoint) noexcept {
  if (mountPoint.empty()) return false;
  if (mountPoint == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, mountPoint.size()) != mountPoint) return false;
  // The character after the prefix must be a separator, so "/mnt/usb2" does not count as lying
  // under "/mnt/usb".
  return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

}  // namespace shell
