/*
 * Wraps the POSIX file and directory calls in owning types that report failure as an empty
 * optional, false or a short count. Files opened by path go through File::Open(), while a Folder
 * makes and looks up names relative to its own descriptor, so renaming the folder's path meanwhile
 * does not redirect them. Path, descriptor and folder lookups share ToFileStatus(), so they agree
 * on what a type is. WriteFileAtomically() builds on File, and FolderTrail works purely on file
 * identities, without touching the disk.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace platform {
namespace {

FileStatus ToFileStatus(const struct stat& st) noexcept {
  FileStatus status;
  status.type = S_ISREG(st.st_mode) ? FileType::Regular : S_ISDIR(st.st_mode) ? FileType::Directory : FileType::Other;
  status.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  status.modified = static_cast<std::int64_t>(st.st_mtime);
  status.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return status;
}

}  // namespace

std::optional<FileStatus> StatusOf(const char* path) noexcept {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return ToFileStatus(st);
}

bool IsSymbolicLink(const char* path) noexcept {
  // lstat examines the link itself, where stat would report its target.
  struct stat st {};
  return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> ResolvedPath(const char* path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the deleter that calls
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool CanRead(const char* path) noexcept { return ::access(path, R_OK) == 0; }

// ---------------------------------------------------------------------------
// File

std::optional<File> File::Open(const char* path, int flags, unsigned mode) noexcept {
  UniqueFd fd(::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.valid()) return std::nullopt;
  return File(std::move(fd));
}

std::optional<File> File::OpenForReading(const char* path, LastLink link) noexcept {
  // O_NOFOLLOW concerns the last part of the path only; links in earlier parts are still followed.
  return Open(path, O_RDONLY | (link == LastLink::Refuse ? O_NOFOLLOW : 0), 0);
}

std::optional<File> File::CreateForWriting(const char* path, unsigned mode) noexcept {
  return Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
}

std::optional<File> File::OpenOrCreate(const char* path, unsigned mode) noexcept {
  return Open(path, O_RDWR | O_CREAT, mode);
}

std::optional<FileStatus> File::Status() const noexcept {
  struct stat st {};
  if (::fstat(get(), &st) != 0) return std::nullopt;
  return ToFileStatus(st);
}

std::size_t File::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) const noexcept {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::size_t done = 0;
  // pread may return less than asked, so the loop continues from what it has: 100 bytes wanted and
  // 60 read leaves 40 at offset + 60. The offset check keeps the cast to off_t from turning
  // negative.
  while (done < buffer.size() && offset + done <= kMaxOffset) {
    ssize_t n = ::pread(get(), buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool File::WriteAt(std::uint64_t offset, std::string_view bytes) const noexcept {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  while (!bytes.empty()) {
    // Written as a subtraction because offset + size could wrap around. It is checked again for
    // the remainder after each partial write.
    if (offset > kMaxOffset - bytes.size()) {
      errno = EFBIG;
      return false;
    }
    ssize_t n = ::pwrite(get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::optional<std::string> File::ReadAllFromStart() const {
  // This moves the file position, which duplicates of this file share; afterwards it stands where
  // reading stopped.
  if (::lseek(get(), 0, SEEK_SET) < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    IoResult r = Read(buffer);
    if (r.status == IoStatus::Closed) return text;
    if (r.status != IoStatus::Done) return std::nullopt;
    text.append(buffer, r.bytes);
  }
}

bool File::Sync() const noexcept { return ::fsync(get()) == 0; }

std::optional<File> File::Duplicate() const noexcept {
  // Sets close-on-exec in the same call that makes the copy, so no fork and exec in another thread
  // can inherit it in between.
  UniqueFd copy(::fcntl(get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return std::nullopt;
  return File(std::move(copy));
}

bool File::SetSize(std::uint64_t size) const noexcept {
  // A larger size would become negative in the cast to off_t.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EFBIG;
    return false;
  }
  for (;;) {
    if (::ftruncate(get(), static_cast<off_t>(size)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool File::SetMode(unsigned mode) const noexcept { return ::fchmod(get(), static_cast<mode_t>(mode)) == 0; }

bool File::Close() noexcept {
  // Ownership is given up before closing, so the destructor cannot close the same number again
  // after another open has reused it.
  const int fd = fd_.release();
  // Linux closes the descriptor even when close reports EINTR: no retry.
  return fd >= 0 && ::close(fd) == 0;
}

bool File::TryLockExclusive() const noexcept {
  for (;;) {
    // The lock belongs to the open file, not to this descriptor, so a Duplicate() shares it and
    // keeps it held until the last copy is closed.
    if (::flock(get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// ---------------------------------------------------------------------------
// Folder

std::optional<Folder> Folder::Open(const char* path) noexcept {
  UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return Folder(std::move(fd));
}

std::optional<Folder> Folder::OpenSubfolder(const char* name) const noexcept {
  // O_NOFOLLOW covers a single part, which is enough since names contain no "/".
  UniqueFd fd(::openat(fd_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return Folder(std::move(fd));
}

std::optional<FileType> Folder::TypeOf(const char* name) const noexcept {
  struct stat st {};
  if (::fstatat(fd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return ToFileStatus(st).type;
}

std::optional<File> Folder::CreateNewFile(const char* name, unsigned mode) const noexcept {
  UniqueFd fd(
      ::openat(fd_.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.valid()) return std::nullopt;
  return File(std::move(fd));
}

bool Folder::Link(const char* name, const Folder& to, const char* newName) const noexcept {
  // Unlike Rename(), linkat never replaces an existing entry, so it can publish a file without
  // overwriting another.
  return ::linkat(fd_.get(), name, to.fd_.get(), newName, 0) == 0;
}

bool Folder::Rename(const char* name, const Folder& to, const char* newName) const noexcept {
  return ::renameat(fd_.get(), name, to.fd_.get(), newName) == 0;
}

bool Folder::RemoveFile(const char* name) const noexcept { return ::unlinkat(fd_.get(), name, 0) == 0; }

bool Folder::Sync() const noexcept { return ::fsync(fd_.get()) == 0; }

std::optional<std::string> MakeUniqueFolder(const std::string& prefix) {
  std::string path = prefix + "XXXXXX";
  // mkdtemp overwrites the six X characters in place, so `path` holds the real name afterwards.
  if (!::mkdtemp(path.data())) return std::nullopt;
  return path;
}

bool RemoveEmptyFolder(const char* path) noexcept { return ::rmdir(path) == 0; }

bool RemoveFile(const char* path) noexcept { return ::unlink(path) == 0; }

bool WriteFileAtomically(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".new";
  std::optional<File> file = File::CreateForWriting(temporary.c_str(), 0600);
  if (!file) return false;
  // The sync comes before the rename; otherwise a crash could leave the new name on a file whose
  // bytes never reached the disk.
  bool written = file->WriteAll(bytes) && file->Sync();
  file.reset();  // closed before the rename: what the rename publishes is complete
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    RemoveFile(temporary.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Folders

void DirectoryReader::CloseStream::operator()(Stream* stream) const noexcept {
  ::closedir(reinterpret_cast<DIR*>(stream));
}

std::optional<DirectoryReader> DirectoryReader::Open(const char* path) noexcept {
  DIR* dir = ::opendir(path);
  if (!dir) return std::nullopt;
  return DirectoryReader(reinterpret_cast<Stream*>(dir));
}

std::optional<std::string_view> DirectoryReader::Next() noexcept {
  // The name points into the entry owned by the stream, which the next readdir may overwrite.
  while (dirent* entry = ::readdir(reinterpret_cast<DIR*>(stream_.get()))) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") return name;
  }
  return std::nullopt;
}

std::optional<FolderTrail::Step> FolderTrail::Enter(const FileIdentity& folder) {
  // Entering A, then B, then a link in B back to A fails here, as A is still in the set. Once A's
  // Step is destroyed, A can be entered again from elsewhere.
  if (!folders_.insert(folder).second) return std::nullopt;
  return Step(*this, folder);
}

}  // namespace platform
