// Files and folders: what a path names, an open file, the atomic
// replacement of a small file, and the walk over a folder tree.
//
// A walk (the library scan) reads folders with DirectoryReader and follows
// symbolic links, so a link that leads back up the tree would make it
// endless; FolderTrail remembers the folders between the walk's root and
// the folder being read and refuses to enter one of them again. A link to a
// folder elsewhere is followed (its files are then seen twice, which the
// library allows).
//
// Nothing here throws (ReadAllFromStart may report that memory ran out by
// std::bad_alloc) or keeps state between calls; errno is left as the
// failing call set it. Descriptors are opened close-on-exec.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

enum class FileType { Regular, Directory, Other };

// Tells files apart across a walk: the device and inode numbers.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

struct FileStatus {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since the epoch
  FileIdentity identity;
};

// What `path` names, following symbolic links; nothing when it cannot be
// examined (missing, a dangling link, no permission).
std::optional<FileStatus> StatusOf(const char* path) noexcept;

// True when `path` itself is a symbolic link (whatever it leads to).
bool IsSymbolicLink(const char* path) noexcept;

// The absolute path `path` names with every symbolic link and "." or ".."
// resolved; nothing when some part of it does not exist.
std::optional<std::string> ResolvedPath(const char* path);

// True when this process may open the file at `path` for reading.
bool CanRead(const char* path) noexcept;

// Whether opening a path goes through a symbolic link at its last part.
enum class LastLink { Follow, Refuse };

// An open file. Move-only; closes when it goes. Every function is
// async-signal-safe except ReadAllFromStart.
class File {
 public:
  // An existing file (or device, or /proc entry), read-only. With
  // LastLink::Refuse a symbolic link at `path` is not opened (errno ELOOP).
  static std::optional<File> OpenForReading(const char* path, LastLink link = LastLink::Follow) noexcept;
  // Creates `path` with `mode` (as open(2) takes it), or empties the file
  // there; write-only. A symbolic link at `path` is refused, never followed.
  static std::optional<File> CreateForWriting(const char* path, unsigned mode) noexcept;
  // Opens `path` for reading and writing, creating it with `mode` when it
  // is missing; the content stays.
  static std::optional<File> OpenOrCreate(const char* path, unsigned mode) noexcept;

  int get() const noexcept { return fd_.get(); }

  // A second owner of the same open file (it shares the file position and
  // outlives this one); nothing when the system refuses a descriptor.
  std::optional<File> Duplicate() const noexcept;

  std::optional<FileStatus> Status() const noexcept;

  // One read at the file position.
  IoResult Read(std::span<char> buffer) const noexcept { return ReadSome(get(), buffer); }
  // Reads at the file position until `buffer` is full, the end, or a
  // failure; the count read.
  std::size_t ReadFull(std::span<char> buffer) const noexcept { return platform::ReadFull(get(), buffer); }
  // Reads at `offset` (the position does not move) until `buffer` is full,
  // the end, or a failure; the count read (0 at or past the end).
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) const noexcept;
  // Everything from the start of the file to its end, for files whose size
  // the system does not tell (/proc). Nothing when a read fails.
  std::optional<std::string> ReadAllFromStart() const;

  bool WriteAll(std::string_view bytes) const noexcept { return platform::WriteAll(get(), bytes); }
  // Writes every byte at `offset` (the position does not move; a gap
  // before it reads as zero bytes); false when a write fails.
  bool WriteAt(std::uint64_t offset, std::string_view bytes) const noexcept;
  // Waits until what was written is on the disk.
  bool Sync() const noexcept;
  // Makes the file `size` bytes long: cut, or grown with a hole that reads
  // as zero bytes (taking no disk space where the file system allows).
  bool SetSize(std::uint64_t size) const noexcept;
  // Sets the permission bits (as chmod(2) takes them).
  bool SetMode(unsigned mode) const noexcept;
  // Closes the file now and tells whether the close succeeded (some file
  // systems report a failed write only then). The object holds no file
  // afterwards; only the destructor may follow.
  bool Close() noexcept;

  // Takes an exclusive advisory lock (flock) on the file without waiting:
  // false when another open of it holds one. The kernel drops the lock
  // when the file is closed, however the process ends.
  bool TryLockExclusive() const noexcept;

 private:
  friend class Folder;  // makes files in itself
  explicit File(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  static std::optional<File> Open(const char* path, int flags, unsigned mode) noexcept;
  UniqueFd fd_;
};

// An open folder, the base for names looked up in it. Opening each part of
// a path through OpenSubfolder, which never follows a symbolic link, keeps
// every file made or moved below inside the tree, whatever links were
// planted in it. Names are single parts (no "/"). Move-only.
class Folder {
 public:
  // The folder at `path` (links on the way followed); nothing when it is
  // missing or not a folder.
  static std::optional<Folder> Open(const char* path) noexcept;

  // The folder `name` in this one; nothing when it is missing, not a
  // folder, or a symbolic link.
  std::optional<Folder> OpenSubfolder(const char* name) const noexcept;
  // What `name` is, without following a symbolic link there (a link is
  // Other); nothing when there is no such entry.
  std::optional<FileType> TypeOf(const char* name) const noexcept;
  // Creates the file `name` with `mode`, write-only; nothing when anything
  // (a symbolic link included) is there already.
  std::optional<File> CreateNewFile(const char* name, unsigned mode) const noexcept;
  // Gives the file `name` a second name, `newName` in `to`; false when
  // that name is taken or the two are on different file systems.
  bool Link(const char* name, const Folder& to, const char* newName) const noexcept;
  // Moves `name` to `newName` in `to`, replacing a file there.
  bool Rename(const char* name, const Folder& to, const char* newName) const noexcept;
  // Removes the file (or link) `name`.
  bool RemoveFile(const char* name) const noexcept;
  // Waits until the folder's entries (what was made, moved, removed in it)
  // are on the disk.
  bool Sync() const noexcept;

 private:
  explicit Folder(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Makes a new folder, mode 0700, whose path is `prefix` followed by six
// characters that make it unique; its path, or nothing when it cannot be
// made.
std::optional<std::string> MakeUniqueFolder(const std::string& prefix);

// Removes the empty folder at `path`; false when it is not there, not
// empty or cannot be removed.
bool RemoveEmptyFolder(const char* path) noexcept;

// Removes the file (or symbolic link, or local socket) at `path`; false
// when there is none or it cannot be removed.
bool RemoveFile(const char* path) noexcept;

// Replaces the file at `path` (made 0600 when new) with `bytes` so that a
// crash leaves either the old or the new content, never a mix: the bytes go
// to "path.new", reach the disk, and that file is renamed over `path`.
// False when any step fails; `path` is then untouched (and a "path.new"
// that was written is removed).
bool WriteFileAtomically(const std::string& path, std::string_view bytes);

// The entries of one folder in the order the system lists them, without
// "." and "..". Move-only.
class DirectoryReader {
 public:
  // Nothing when `path` cannot be listed (missing, not a folder, no
  // permission).
  static std::optional<DirectoryReader> Open(const char* path) noexcept;

  // The next entry's name, valid until the next call; nothing at the end
  // (a read error also ends the listing).
  std::optional<std::string_view> Next() noexcept;

 private:
  struct Stream;  // the system's directory stream
  struct CloseStream {
    void operator()(Stream* stream) const noexcept;
  };
  explicit DirectoryReader(Stream* stream) noexcept : stream_(stream) {}
  std::unique_ptr<Stream, CloseStream> stream_;
};

// The folders between a walk's root and the folder it reads now.
class FolderTrail {
 public:
  FolderTrail() = default;
  FolderTrail(const FolderTrail&) = delete;  // its steps point to it
  FolderTrail& operator=(const FolderTrail&) = delete;

  // Marks a folder as entered until it is destroyed. Move-only.
  class Step {
   public:
    Step(Step&& other) noexcept : trail_(std::exchange(other.trail_, nullptr)), folder_(other.folder_) {}
    Step& operator=(Step&&) = delete;
    ~Step() {
      if (trail_) trail_->folders_.erase(folder_);
    }

   private:
    friend class FolderTrail;
    Step(FolderTrail& trail, const FileIdentity& folder) noexcept : trail_(&trail), folder_(folder) {}
    FolderTrail* trail_;
    FileIdentity folder_;
  };

  // Enters `folder`: nothing when it is already on the trail (a symbolic
  // link back up the tree), which the walk must not follow.
  std::optional<Step> Enter(const FileIdentity& folder);

 private:
  std::set<FileIdentity> folders_;
};

}  // namespace platform
