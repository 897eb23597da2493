// The kernel's file change notification (inotify): one instance, its
// watches, and the change records read from it.
//
// This is the raw layer only: it adds and removes watches on single
// directories and turns the kernel's packed records into a list. What a
// record means for a folder tree (new sub-folders, renames, moves between
// trees) is decided by its user. The descriptor is non-blocking and
// close-on-exec: a reader polls it (with PollItem) and reads what is there.
//
// Threads: AddWatch and RemoveWatch may be called from any thread (the
// kernel serialises them); Read belongs to the one thread that polls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// The change kinds a watch asks for and a record reports (the kernel's own
// bit values, so masks combine with "|").
enum InotifyMask : std::uint32_t {
  kInCloseWrite = 0x00000008,     // a file opened for writing was closed
  kInMovedFrom = 0x00000040,      // an entry was renamed or moved away (cookie)
  kInMovedTo = 0x00000080,        // an entry was renamed or moved here (cookie)
  kInCreate = 0x00000100,         // an entry was created
  kInDelete = 0x00000200,         // an entry was deleted
  kInDeleteSelf = 0x00000400,     // the watched folder itself was deleted
  kInMoveSelf = 0x00000800,       // the watched folder itself was moved
  kInQueueOverflow = 0x00004000,  // records were lost: the queue was full (no watch)
  kInIgnored = 0x00008000,        // the watch is gone (removed, or its folder deleted)
  kInOnlyDir = 0x01000000,        // watch the path only when it is a directory
  kInDontFollow = 0x02000000,     // do not follow a symbolic link at the path
  kInExclUnlink = 0x04000000,     // no records for entries already unlinked
  kInIsDir = 0x40000000,          // the entry of the record is a directory
};

// One change record. `name` is the entry's name inside the watched folder
// (empty for records about the folder itself and for an overflow).
struct InotifyRecord {
  int watch = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;  // pairs a kInMovedFrom with its kInMovedTo
  std::string name;
};

// Why a watch could not be added.
enum class WatchFailure {
  Limit,    // the user's watch limit (fs.inotify.max_user_watches) is reached
  Missing,  // the path is gone or not a directory
  Other,    // no permission, or anything else
};

struct WatchResult {
  int watch = -1;  // the watch descriptor when added
  std::optional<WatchFailure> failure;
  explicit operator bool() const noexcept { return !failure; }
};

class Inotify {
 public:
  // A new instance; nothing when the system refuses one (the instance limit,
  // or no inotify at all).
  static std::optional<Inotify> Open() noexcept;

  int fd() const noexcept { return fd_.get(); }

  // Watches the directory `path` for `mask`. A path already watched keeps
  // its watch descriptor (the kernel watches an inode once) and gets the new
  // mask.
  WatchResult AddWatch(const char* path, std::uint32_t mask) noexcept;
  // Ends a watch; a kInIgnored record for it follows. Harmless for a watch
  // that is already gone.
  void RemoveWatch(int watch) noexcept;

  // Appends every record that can be read now without waiting. False when
  // the read failed for another reason than "nothing to read".
  bool Read(std::vector<InotifyRecord>& out);

 private:
  explicit Inotify(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace platform
