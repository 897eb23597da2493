#include "metadata/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace metadata {

std::optional<InputFile> InputFile::Open(const std::string& path) noexcept {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  return InputFile(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

std::size_t InputFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) const noexcept {
  if (offset >= size_ || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pread(fd_.get(), buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::optional<std::vector<std::uint8_t>> InputFile::ReadRange(std::uint64_t offset, std::uint64_t length,
                                                              std::uint64_t maxLength) const {
  if (length > maxLength || offset > size_ || length > size_ - offset) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  if (!ReadExactly(offset, bytes)) return std::nullopt;
  return bytes;
}

bool SeekableFile::Open(const std::string& path) {
  file_.reset(std::fopen(path.c_str(), "rb"));
  if (!file_) return false;
  struct stat status {};
  if (fstat(fileno(file_.get()), &status) != 0) return false;
  end_ = size_ = status.st_size;
  return true;
}

bool SeekableFile::Read(void* out, std::int64_t count) noexcept {
  if (count < 0 || count > left()) return false;
  if (count == 0) return true;
  if (fseeko(file_.get(), pos_, SEEK_SET) != 0) return false;
  if (std::fread(out, 1, static_cast<std::size_t>(count), file_.get()) != static_cast<std::size_t>(count)) return false;
  pos_ += count;
  return true;
}

}  // namespace metadata
