// The inotify layer (see inotify.h).
#include "platform/inotify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Ties the header's literal bit values to the kernel's macros, so masks and records pass between
// the two without translation; a constant that differed would stop the build.
static_assert(kInCloseWrite == IN_CLOSE_WRITE && kInMovedFrom == IN_MOVED_FROM && kInMovedTo == IN_MOVED_TO &&
              kInCreate == IN_CREATE && kInDelete == IN_DELETE && kInDeleteSelf == IN_DELETE_SELF &&
              kInMoveSelf == IN_MOVE_SELF && kInQueueOverflow == IN_Q_OVERFLOW && kInIgnored == IN_IGNORED &&
              kInOnlyDir == IN_ONLYDIR && kInDontFollow == IN_DONT_FOLLOW && kInExclUnlink == IN_EXCL_UNLINK &&
              kInIsDir == IN_ISDIR);

// Room for many records per read: each is 16 bytes plus a name padded to
// at most NAME_MAX + 1.
constexpr std::size_t kReadBytes = 64 * 1024;

}  // namespace

std::optional<Inotify> Inotify::Open() noexcept {
  // Read loops until the queue reports EAGAIN, so it depends on IN_NONBLOCK: on a blocking
  // descriptor its last pass would wait for the next change.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return Inotify(UniqueFd(fd));
}

WatchResult Inotify::AddWatch(const char* path, std::uint32_t mask) noexcept {
  WatchResult result;
  int watch = ::inotify_add_watch(fd_.get(), path, mask);
  if (watch >= 0) {
    result.watch = watch;
    return result;
  }
  // On failure result.watch stays -1, a value RemoveWatch ignores.
  switch (errno) {
    case ENOSPC: result.failure = WatchFailure::Limit; break;
    case ENOENT:
    case ENOTDIR: result.failure = WatchFailure::Missing; break;
    default: result.failure = WatchFailure::Other; break;
  }
  return result;
}

void Inotify::RemoveWatch(int watch) noexcept {
  if (watch >= 0) ::inotify_rm_watch(fd_.get(), watch);
}

// Drains the queue, appending to `out` without clearing it first; records already appended stay
// there when a later read fails and the result is false.
bool Inotify::Read(std::vector<InotifyRecord>& out) {
  alignas(inotify_event) char buffer[kReadBytes];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) return true;
    std::size_t at = 0;
    while (at + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
      inotify_event head;
      std::memcpy(&head, buffer + at, sizeof head);
      // A 16-byte header with len 16 puts the next record 32 bytes further on.
      std::size_t end = at + sizeof head + head.len;
      if (end > static_cast<std::size_t>(n)) break;  // never happens: the kernel hands whole records
      InotifyRecord& record = out.emplace_back();
      record.watch = head.wd;
      record.mask = head.mask;
      record.cookie = head.cookie;
      if (head.len > 0) {
        const char* name = buffer + at + sizeof head;
        // len counts the padding NULs too, so the name is cut at the first one: "a.txt" with len
        // 16 gives five characters.
        record.name.assign(name, ::strnlen(name, head.len));
      }
      at = end;
    }
  }
}

}  // namespace platform
