/*
 * Opens files and reads bytes from them in two ways: InputFile reads at a given offset,
 * SeekableFile from a position that moves with each successful read. Both take the file's size at
 * opening and use it to bound later reads.
 */
#include "metadata/input_file.h"

#include <sys/stat.h>

namespace metadata {

std::optional<InputFile> InputFile::Open(const std::string& path) noexcept {
  std::optional<platform::File> file = platform::File::OpenForReading(path.c_str());
  if (!file) return std::nullopt;
  std::optional<platform::FileStatus> status = file->Status();
  if (!status || status->type != platform::FileType::Regular) return std::nullopt;
  return InputFile(std::move(*file), status->size);
}

std::size_t InputFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) const noexcept {
  if (offset >= size_) return 0;
  return file_.ReadAt(offset, buffer);
}

std::optional<std::vector<std::uint8_t>> InputFile::ReadRange(std::uint64_t offset, std::uint64_t length,
                                                              std::uint64_t maxLength) const {
  // The order matters: once offset is known to be within the file, the unsigned subtraction cannot
  // wrap. With size 100 and offset 90, a length of 20 exceeds 10 and is refused before any
  // allocation.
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
  // Seeking each time makes pos_ decide where reading starts; a failed read leaves pos_ unchanged.
  if (fseeko(file_.get(), pos_, SEEK_SET) != 0) return false;
  if (std::fread(out, 1, static_cast<std::size_t>(count), file_.get()) != static_cast<std::size_t>(count)) return false;
  pos_ += count;
  return true;
}

}  // namespace metadata
