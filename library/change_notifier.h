// FileBrowserChangeNotifier: follows the changes inside the shared folders
// and reports each as a file or folder event, so the library keeps up with
// the disk without a full scan.
//
// One inotify instance (platform/inotify.h) and one thread. Every directory
// of every shared tree has a watch; a new sub-folder is watched as soon as
// its record arrives, and then reported as added, so the scan that follows
// also finds the files made in it before its watch existed. Watches follow
// renamed folders (a renamed directory keeps its inode and its watch; the
// paths of its descendants are re-pointed) and are dropped when folders go.
//
// Records become events:
//  - a file closed after writing, or moved in from outside the trees: added
//    (action 1); so a file still being copied is added once, after its close,
//    and a file whose contents changed is read again;
//  - a file deleted or moved out: removed (2);
//  - a rename (the two halves of a move, paired by their cookie) within one
//    folder, judged on both names: audio to audio is renamed (5, old path
//    then new), another name to an audio name is added (x.tmp -> x.flac),
//    audio to another name is removed; a move to another folder is a removal
//    and an addition;
//  - a folder made or moved in: folder added (1); deleted or moved out:
//    folder removed (2); renamed within its parent: folder renamed (5); moved
//    to another parent: removed, then added.
// Records are gathered into batches: a batch is delivered once no record has
// come for `quiet`, or `maxDelay` after its first record. Within a batch a
// file added twice is added once, and additions below a folder added in the
// same batch are left to that folder's scan. The library's counter rises
// once per delivered batch that changed rows (changes.h).
//
// Nothing is lost silently: when the kernel's queue overflowed or a watch
// cannot be added (the user's watch limit), the shared folder concerned is
// reported as a folder added, which scans it again (the scan skips what is
// unchanged), and the log says why, once per occurrence.
//
// Threads: StartWatching, WatchFolder, UnwatchFolder and the destructor run
// on the application's threads; the events are delivered on the notifier's
// own thread, which is where the hooks run. The watch table is guarded by
// one mutex, never held while a hook runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace library {

// What an event reports (the hooks' first argument).
enum class ChangeAction { Added = 1, Removed = 2, Renamed = 5 };

class FileBrowserChangeNotifier {
 public:
  // action, path, the new path of a rename (empty otherwise), the cookie.
  using Hook = std::function<void(int action, const char* path, const char* otherPath, int value)>;

  struct Options {
    Hook fileChange;
    Hook folderChange;
    std::chrono::milliseconds quiet{150};
    std::chrono::milliseconds maxDelay{1000};
  };

  explicit FileBrowserChangeNotifier(Options options);
  // Stop(), then ends every watch.
  virtual ~FileBrowserChangeNotifier();
  FileBrowserChangeNotifier(const FileBrowserChangeNotifier&) = delete;
  FileBrowserChangeNotifier& operator=(const FileBrowserChangeNotifier&) = delete;

  // Makes the inotify instance and starts the thread; `cookie` goes to every
  // hook call. 1 when started (or already running), 0 when the system gives
  // no inotify instance or thread.
  int StartWatching(int cookie);

  // Watches the shared folder `path` ("\" read as "/", a trailing separator
  // ignored) with its whole tree. Nonzero when the folder itself is watched
  // (a part of its tree may still lack watches at the watch limit, which is
  // logged and followed by a rescan); 0 when not started, the path is empty
  // or the folder cannot be watched (missing: it is not followed until it is
  // watched again). A folder already watched stays as it is (nonzero).
  int WatchFolder(const char* path);
  // Ends the watches of the shared folder `path` and its tree ("/" and "\"
  // the same, trailing separators ignored). 1 when it was watched, else 0.
  int UnwatchFolder(const char* path);

  // Ends the thread: no hook is called once this returns. Watches stay
  // until the destructor. Idempotent; not from a hook.
  void Stop();

  // The number of directories watched.
  std::size_t WatchCount() const;

  // Handles a queue overflow as if the kernel had reported one. For tests.
  void SimulateOverflow();
  // True once every record read so far has been delivered and none waits
  // in the kernel's queue, within `limit`. For tests and benchmarks.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace library
