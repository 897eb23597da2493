// FileBrowserChangeNotifier (see change_notifier.h): the watch table, the
// thread that reads and maps the records, and the delivery of batches.
#include "library/change_notifier.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "library/changes.h"
#include "library/scan.h"
#include "platform/fs.h"
#include "platform/inotify.h"
#include "platform/readiness.h"
#include "platform/unique_fd.h"

namespace library {
namespace {

using Clock = std::chrono::steady_clock;
using platform::InotifyMask;

// Close-after-write, not modify, is asked for, so a file in the middle of a copy gives no record
// until its writer closes it. kInOnlyDir makes adding a watch fail on anything that is not a
// directory.
constexpr std::uint32_t kWatchMask = platform::kInCloseWrite | platform::kInMovedFrom | platform::kInMovedTo |
                                     platform::kInCreate | platform::kInDelete | platform::kInDeleteSelf |
                                     platform::kInMoveSelf | platform::kInOnlyDir | platform::kInExclUnlink;

// Roots, watch paths and record paths are compared byte by byte, so each shared path takes one
// form here: "\music\rock\" becomes "/music/rock". A lone "/" keeps its slash.
std::string Normalised(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// True when `path` is `folder` or lies below it.
bool AtOrBelow(std::string_view path, std::string_view folder) {
  if (path.size() < folder.size() || path.substr(0, folder.size()) != folder) return false;
  // A matching prefix is not enough: "/music/rocks" starts with "/music/rock", but the next
  // character is "s", not "/", so it lies outside. "/" needs its own case because its slash is
  // already part of the prefix.
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

std::string ParentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// MovedAway has no hook action. MovedIn overwrites it, or Deliver turns it into a removal, before
// Report could see it.
enum class Kind { FileAdded, FileRemoved, FileRenamed, FolderAdded, FolderRemoved, FolderRenamed, MovedAway };

// One event of a batch. MovedAway holds the first half of a move until its
// second half arrives (it then becomes the rename, in place) or the batch is
// delivered without it (it then becomes a removal: the entry left the trees).
struct Change {
  Change(Kind k, std::string p, std::string n = {}, bool f = false, std::uint32_t c = 0)
      : kind(k), path(std::move(p)), newPath(std::move(n)), folder(f), cookie(c) {}
  Kind kind;
  std::string path;
  std::string newPath;
  bool folder;           // MovedAway: the entry was a directory
  std::uint32_t cookie;  // MovedAway
};

}  // namespace

// The application's threads and the notifier's thread meet here. `mutex` and `idleMutex` are never
// held together, and the batch needs no lock because only the thread touches it.
struct FileBrowserChangeNotifier::State {
  Options options;
  // Handed to every hook as its last argument; unrelated to the cookie that pairs the halves of a
  // move.
  int cookie = 0;

  mutable std::mutex mutex;  // guards the watch table and roots
  // Opened by the first StartWatching and kept through Stop, so the thread may use it without the
  // mutex.
  std::optional<platform::Inotify> inotify;
  std::unordered_map<int, std::string> paths;  // watch descriptor -> directory path
  std::vector<std::string> roots;              // the shared folders watched

  // Ends the thread's Poll early for Stop, SimulateOverflow and WaitIdle.
  platform::WakeEvent wake;
  std::atomic<bool> running{false};
  std::atomic<bool> overflowAsked{false};
  std::thread thread;

  // Thread only.
  std::vector<Change> batch;
  // Both times mean something only while the batch holds changes.
  Clock::time_point firstRecord{};
  Clock::time_point lastRecord{};
  bool limitLogged = false;

  // For WaitIdle: the thread says when it has nothing pending.
  std::mutex idleMutex;
  std::condition_variable idleChanged;
  bool idle = true;          // guarded by idleMutex
  // Counts SetIdle calls, so WaitIdle can tell a fresh idle state from one left over from before
  // it asked.
  std::uint64_t passes = 0;  // guarded by idleMutex

  // --- Watch table (callers hold mutex) -----------------------------------

  // Adds a watch to `path` and every directory below it. The roots that
  // could not be watched completely are returned through `incomplete`.
  bool WatchTreeLocked(const std::string& root, bool followLink, bool& incomplete) {
    std::deque<std::string> pending{root};
    // Directories are told apart by identity, not name, so a sub-directory reached by several
    // paths is queued once and a loop ends.
    std::set<platform::FileIdentity> seen;
    bool first = true;
    bool rootWatched = false;
    while (!pending.empty()) {
      std::string dir = std::move(pending.front());
      pending.pop_front();
      // Only the starting folder may be a symbolic link, and only when the caller allows it:
      // WatchFolder does, FolderAppeared does not.
      std::uint32_t mask = kWatchMask | (first && followLink ? 0u : platform::kInDontFollow);
      // The watch comes before the listing. A sub-folder made in between is then in the listing,
      // in a record, or in both; the other order could miss it.
      platform::WatchResult added = inotify->AddWatch(dir.c_str(), mask);
      bool wasFirst = first;
      first = false;
      if (!added) {
        if (*added.failure == platform::WatchFailure::Limit) {
          incomplete = true;
          if (!limitLogged) {
            limitLogged = true;
            core::Log(core::Facility::Inotify, core::LogLevel::Warn,
                      "the watch limit (fs.inotify.max_user_watches) is reached at %s: changes below it are found "
                      "by rescans only",
                      dir.c_str());
          }
          // False only when the limit was met at the starting folder itself. Deeper down the
          // watches added so far stay, and `incomplete` tells the caller about the rest.
          return rootWatched || !wasFirst;
        }
        continue;  // gone meanwhile, a link, or not readable
      }
      if (wasFirst) rootWatched = true;
      // inotify returns the existing descriptor for a directory that is already watched, so
      // watching it again replaces its path rather than adding an entry.
      paths[added.watch] = dir;
      std::optional<platform::DirectoryReader> reader = platform::DirectoryReader::Open(dir.c_str());
      if (!reader) continue;
      while (std::optional<std::string_view> entry = reader->Next()) {
        if (entry->empty() || entry->front() == '.') continue;
        std::string child = dir;
        if (child != "/") child += '/';
        child.append(*entry);
        std::optional<platform::FileStatus> status = platform::StatusOf(child.c_str());
        if (!status || status->type != platform::FileType::Directory) continue;
        if (!seen.insert(status->identity).second) continue;
        pending.push_back(std::move(child));
      }
    }
    return rootWatched;
  }

  void UnwatchTreeLocked(const std::string& folder) {
    for (auto it = paths.begin(); it != paths.end();) {
      if (AtOrBelow(it->second, folder)) {
        // Records still queued for this descriptor, including the final "ignored" one, no longer
        // find an entry in `paths`, and Handle drops them.
        inotify->RemoveWatch(it->first);
        it = paths.erase(it);
      } else {
        ++it;
      }
    }
  }

  void RepointLocked(const std::string& from, const std::string& to) {
    for (auto& [watch, path] : paths) {
      // With from "/m/a" and to "/m/b", "/m/a/x" keeps its tail "/x" and becomes "/m/b/x"; the
      // folder itself has an empty tail and becomes "/m/b".
      if (AtOrBelow(path, from)) path = to + path.substr(from.size());
    }
  }

  std::optional<std::string> RootOfLocked(const std::string& path) const {
    for (const std::string& root : roots)
      if (AtOrBelow(path, root)) return root;
    return std::nullopt;
  }

  // --- Records (thread) ---------------------------------------------------

  void Add(Change change) { batch.push_back(std::move(change)); }

  // Watches a folder that appeared in the trees and reports it.
  void FolderAppeared(const std::string& path) {
    bool incomplete = false;
    std::optional<std::string> root;
    {
      std::lock_guard lock(mutex);
      WatchTreeLocked(path, false, incomplete);
      // At the watch limit the shared folder around the new one is reported too, so a rescan finds
      // what the missing watches cannot.
      if (incomplete) root = RootOfLocked(path);
    }
    Add({Kind::FolderAdded, path});
    if (root) Add({Kind::FolderAdded, *root});
  }

  void Handle(const platform::InotifyRecord& record) {
    // Tested before the table lookup, because an overflow record belongs to no watch and would be
    // dropped there.
    if (record.mask & platform::kInQueueOverflow) {
      Overflowed("the kernel's event queue overflowed");
      return;
    }
    std::string dir;
    {
      std::lock_guard lock(mutex);
      auto it = paths.find(record.watch);
      if (it == paths.end()) return;
      // The kernel has already ended this watch, so only the entry goes; RemoveWatch is not
      // called.
      if (record.mask & platform::kInIgnored) {
        paths.erase(it);
        return;
      }
      // Copied so that the lock ends here: FolderAppeared, MovedIn and the delete branch below
      // take the same mutex, which is not recursive.
      dir = it->second;
    }
    if (record.name.empty()) return;  // the watched folder itself: its parent reports what matters
    // Hidden entries are not in the library (the scan skips them): a move
    // from a hidden name is an arrival, a move to one a departure.
    if (record.name.front() == '.') return;
    std::string path = dir == "/" ? "/" + record.name : dir + "/" + record.name;
    bool folder = (record.mask & platform::kInIsDir) != 0;
    if (record.mask & platform::kInMovedFrom) {
      // Held back, not reported yet. A folder's watches stay in the table so that MovedIn can
      // re-point them.
      Add({Kind::MovedAway, path, {}, folder, record.cookie});
      return;
    }
    if (record.mask & platform::kInMovedTo) {
      MovedIn(path, folder, record.cookie);
      return;
    }
    if (record.mask & platform::kInCreate) {
      if (folder) FolderAppeared(path);
      return;  // a file is taken when it is closed after writing
    }
    if (record.mask & platform::kInCloseWrite) {
      if (!folder) Add({Kind::FileAdded, path});
      return;
    }
    if (record.mask & platform::kInDelete) {
      if (folder) {
        std::lock_guard lock(mutex);
        UnwatchTreeLocked(path);
      }
      Add({folder ? Kind::FolderRemoved : Kind::FileRemoved, path});
    }
  }

  void MovedIn(const std::string& path, bool folder, std::uint32_t cookie) {
    // Only the current batch is searched. If the first half was already delivered as a removal,
    // the second counts as an arrival, and the move shows as removed, then added.
    auto away = std::find_if(batch.rbegin(), batch.rend(),
                             [&](const Change& c) { return c.kind == Kind::MovedAway && c.cookie == cookie; });
    if (away == batch.rend()) {
      // From outside the trees.
      if (folder)
        FolderAppeared(path);
      else
        Add({Kind::FileAdded, path});
      return;
    }
    // This refers into `batch`, and Add may reallocate it, so the entry is always overwritten
    // before Add is called.
    Change& change = *away;
    std::string from = change.path;
    bool sameFolder = ParentOf(from) == ParentOf(path);
    if (folder) {
      {
        std::lock_guard lock(mutex);
        // Done at once, not at delivery, so that later records from inside the folder are built
        // with its new path.
        RepointLocked(from, path);
      }
      if (sameFolder) {
        change = Change{Kind::FolderRenamed, from, path};
      } else {
        change = Change{Kind::FolderRemoved, from};
        Add({Kind::FolderAdded, path});
      }
      return;
    }
    // Only audio to audio within one folder is a rename. "x.tmp" to "x.flac" gives a removal of
    // "x.tmp" and an addition of "x.flac"; ApplyFileChange ignores the first, as it is not audio.
    bool wasAudio = IsAudioFile(from) != 0, isAudio = IsAudioFile(path) != 0;
    if (sameFolder && wasAudio && isAudio) {
      change = Change{Kind::FileRenamed, from, path};
    } else {
      change = Change{Kind::FileRemoved, from};
      Add({Kind::FileAdded, path});
    }
  }

  void Overflowed(const char* why) {
    std::vector<std::string> folders;
    {
      std::lock_guard lock(mutex);
      // Which records were lost is unknown, so every shared folder is reported for scanning.
      folders = roots;
    }
    core::Log(core::Facility::Inotify, core::LogLevel::Warn, "%s: rescanning %zu shared folders", why, folders.size());
    for (std::string& root : folders) Add({Kind::FolderAdded, std::move(root)});
  }

  // --- Delivery (thread) --------------------------------------------------

  void Deliver() {
    std::vector<Change> changes;
    // Empties `batch` before any hook runs, which Run relies on when it tests for idleness
    // afterwards. `out` points into `changes`, which must not grow from here on.
    changes.swap(batch);
    // Coalescing: a folder added makes its scan find what lies below it.
    std::vector<std::string> addedFolders;
    std::unordered_set<std::string> addedFiles;
    std::vector<const Change*> out;
    // Only folders added earlier in the batch count. After "/m/new", the file "/m/new/a.flac" is
    // left out; if the file came first, both are reported.
    auto coveredByFolder = [&](const std::string& path) {
      return std::any_of(addedFolders.begin(), addedFolders.end(),
                         [&](const std::string& f) { return path != f && AtOrBelow(path, f); });
    };
    for (Change& change : changes) {
      switch (change.kind) {
        case Kind::MovedAway:
          // Its other half never came: the entry left the trees.
          change.kind = change.folder ? Kind::FolderRemoved : Kind::FileRemoved;
          if (change.folder) {
            std::lock_guard lock(mutex);
            // A directory moved out keeps its watches, which would go on reporting changes under
            // its old path.
            UnwatchTreeLocked(change.path);
          }
          break;
        default: break;
      }
      switch (change.kind) {
        case Kind::FolderAdded:
          if (coveredByFolder(change.path) ||
              std::find(addedFolders.begin(), addedFolders.end(), change.path) != addedFolders.end())
            continue;
          addedFolders.push_back(change.path);
          break;
        case Kind::FileAdded:
          if (coveredByFolder(change.path) || !addedFiles.insert(change.path).second) continue;
          break;
        case Kind::FileRemoved:
        // Forgetting the path lets a later addition through: added, removed, added again is
        // reported as all three.
        case Kind::FileRenamed: addedFiles.erase(change.path); break;
        default: break;
      }
      out.push_back(&change);
    }
    // Takes SQLite's change total before the first hook, so however many rows the hooks change,
    // the counter rises once for the batch.
    ChangeWatch rows;
    for (const Change* change : out) Report(*change);
    rows.RaiseIfChanged();
  }

  void Report(const Change& change) {
    const Hook* hook = nullptr;
    int action = 0;
    switch (change.kind) {
      case Kind::FileAdded: hook = &options.fileChange, action = 1; break;
      case Kind::FileRemoved: hook = &options.fileChange, action = 2; break;
      case Kind::FileRenamed: hook = &options.fileChange, action = 5; break;
      case Kind::FolderAdded: hook = &options.folderChange, action = 1; break;
      case Kind::FolderRemoved: hook = &options.folderChange, action = 2; break;
      case Kind::FolderRenamed: hook = &options.folderChange, action = 5; break;
      case Kind::MovedAway: return;
    }
    if (core::LogEnabled(core::Facility::Inotify, core::LogLevel::Debug))
      core::Log(core::Facility::Inotify, core::LogLevel::Debug, "%s %d %s %s",
                hook == &options.fileChange ? "file" : "folder", action, change.path.c_str(), change.newPath.c_str());
    // An unset hook is skipped. The path pointers belong to the batch being delivered and end with
    // it, so a hook that needs them later must copy them.
    if (*hook) (*hook)(action, change.path.c_str(), change.newPath.c_str(), cookie);
  }

  void SetIdle(bool value) {
    std::lock_guard lock(idleMutex);
    idle = value;
    ++passes;
    idleChanged.notify_all();
  }

  void Run() {
    std::vector<platform::InotifyRecord> records;
    while (running.load()) {
      std::chrono::milliseconds wait = platform::kNoTimeout;
      if (!batch.empty()) {
        auto now = Clock::now();
        // Whichever limit comes first. With 150 ms quiet and 1000 ms at most, a first record at 0
        // and a last at 950 give min(1100, 1000) = 1000, so steady traffic cannot put delivery off
        // for ever.
        auto due = std::min(lastRecord + options.quiet, firstRecord + options.maxDelay);
        // A deadline already past gives 0 rather than a negative wait. The cast rounds down, so
        // Poll may return just before the deadline; the loop then comes round again.
        wait = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
      }
      platform::PollItem items[2] = {{inotify->fd(), platform::kReadable, 0}, {wake.fd(), platform::kReadable, 0}};
      int ready = platform::Poll(items, wait);
      if (!running.load()) break;
      if (ready < 0) continue;
      // Cleared before the flag is read. SimulateOverflow sets the flag and then signals, so a
      // request arriving after this line wakes the next Poll.
      if (items[1].revents) wake.Clear();
      if (overflowAsked.exchange(false)) Overflowed("the event queue overflowed (simulated)");
      if (items[0].revents) {
        // Must come before Read, which empties the kernel's queue: otherwise WaitIdle could see
        // idle while records are still being handled.
        SetIdle(false);
        records.clear();
        if (!inotify->Read(records))
          core::Log(core::Facility::Inotify, core::LogLevel::Error, "reading changes failed");
        bool empty = batch.empty();
        for (const platform::InotifyRecord& record : records) Handle(record);
        if (!batch.empty()) {
          // Records that add nothing also restart the quiet time while a batch is pending;
          // firstRecord moves only when this read opened the batch.
          lastRecord = Clock::now();
          if (empty) firstRecord = lastRecord;
        }
      }
      if (!batch.empty()) {
        auto now = Clock::now();
        if (now >= lastRecord + options.quiet || now >= firstRecord + options.maxDelay) Deliver();
      }
      if (batch.empty()) {
        platform::PollItem check{inotify->fd(), platform::kReadable, 0};
        // Idle needs an empty kernel queue as well as an empty batch; a failed Poll counts as
        // busy.
        SetIdle(platform::Poll({&check, 1}, std::chrono::milliseconds(0)) == 0);
      }
    }
  }
};

FileBrowserChangeNotifier::FileBrowserChangeNotifier(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

FileBrowserChangeNotifier::~FileBrowserChangeNotifier() {
  // The thread must have ended before the table is cleared and State destroyed; destroying a
  // joinable std::thread would end the program.
  Stop();
  std::lock_guard lock(state_->mutex);
  if (state_->inotify)
    for (const auto& [watch, path] : state_->paths) state_->inotify->RemoveWatch(watch);
  state_->paths.clear();
}

void FileBrowserChangeNotifier::Stop() {
  // Cleared before the signal, so the woken thread sees it and leaves its loop. The joinable test
  // makes a second call harmless.
  state_->running = false;
  state_->wake.Signal();
  if (state_->thread.joinable()) state_->thread.join();
}

int FileBrowserChangeNotifier::StartWatching(int cookie) {
  State& s = *state_;
  // A second start keeps the first cookie.
  if (s.running.load()) return 1;
  if (!s.wake.valid()) return 0;
  {
    std::lock_guard lock(s.mutex);
    if (!s.inotify) s.inotify = platform::Inotify::Open();
    if (!s.inotify) {
      core::Log(core::Facility::Inotify, core::LogLevel::Error, "no inotify instance: changes are not followed");
      return 0;
    }
  }
  s.cookie = cookie;
  // Set before the thread exists, since Run tests it first and would return at once.
  s.running = true;
  try {
    s.thread = std::thread([&s] { s.Run(); });
  } catch (const std::system_error&) {
    s.running = false;
    return 0;
  }
  return 1;
}

int FileBrowserChangeNotifier::WatchFolder(const char* rawPath) {
  if (!rawPath || !*rawPath) return 0;
  State& s = *state_;
  std::string path = Normalised(rawPath);
  bool incomplete = false;
  // Held for the whole walk. A new watch can produce records before its path is in the table;
  // Handle waits here instead of taking the descriptor for an unknown one.
  std::lock_guard lock(s.mutex);
  if (!s.inotify) return 0;
  bool listed = std::find(s.roots.begin(), s.roots.end(), path) != s.roots.end();
  // A listed folder whose watch is gone (it was deleted or unmounted) is
  // watched again.
  if (listed && std::any_of(s.paths.begin(), s.paths.end(), [&](const auto& entry) { return entry.second == path; }))
    return 1;
  // On failure the folder is not added to the roots, so a later call starts afresh.
  if (!s.WatchTreeLocked(path, true, incomplete)) return 0;
  if (!listed) s.roots.push_back(path);
  // The folder is scanned when it is shared or found at start; what lies
  // past the watch limit is found by that scan and by later rescans only.
  if (incomplete) core::Log(core::Facility::Inotify, core::LogLevel::Warn, "%s is watched only in part", path.c_str());
  return 1;
}

int FileBrowserChangeNotifier::UnwatchFolder(const char* rawPath) {
  if (!rawPath || !*rawPath) return 0;
  State& s = *state_;
  std::string path = Normalised(rawPath);
  std::lock_guard lock(s.mutex);
  // Only a shared folder itself matches; a sub-folder of one gives 0.
  auto it = std::find(s.roots.begin(), s.roots.end(), path);
  if (it == s.roots.end()) return 0;
  s.roots.erase(it);
  if (s.inotify) s.UnwatchTreeLocked(path);
  return 1;
}

std::size_t FileBrowserChangeNotifier::WatchCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->paths.size();
}

void FileBrowserChangeNotifier::SimulateOverflow() {
  state_->overflowAsked = true;
  state_->wake.Signal();
}

bool FileBrowserChangeNotifier::WaitIdle(std::chrono::milliseconds limit) {
  State& s = *state_;
  if (!s.running.load()) return true;
  std::unique_lock lock(s.idleMutex);
  // At least one pass of the thread after this call, so records made just
  // before it are seen.
  std::uint64_t start = s.passes;
  lock.unlock();
  s.wake.Signal();
  lock.lock();
  // The predicate is tested before waiting, so a pass finished between the signal and this line is
  // not missed. On timeout the result is the predicate's last value.
  return s.idleChanged.wait_for(lock, limit, [&] { return s.passes > start && s.idle; });
}

}  // namespace library
