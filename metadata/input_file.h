// Read-only access to one media file by offset, for the format readers.
//
// Readers treat every size and offset found inside a file as untrusted: they
// ask for byte ranges through this class, which never reads past the end of
// the file or of the caller's buffer and reports short reads instead of
// failing. Sizes and offsets are 64-bit, so files of 2 GiB and more work.
// One object per reader call; not shared between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace metadata {

class InputFile {
 public:
  // Opens `path` for reading and takes its size. Nothing when it cannot be
  // opened or is not a regular file.
  static std::optional<InputFile> Open(const std::string& path) noexcept;

  std::uint64_t size() const noexcept { return size_; }

  // Reads up to buffer.size() bytes at `offset`; returns the number read,
  // which is short at the end of the file and 0 past it or on an I/O error.
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) const noexcept;

  // True when all of buffer.size() bytes at `offset` could be read.
  bool ReadExactly(std::uint64_t offset, std::span<std::uint8_t> buffer) const noexcept {
    return ReadAt(offset, buffer) == buffer.size();
  }

  // `length` bytes at `offset`, or nothing when the range passes the end of
  // the file, `length` exceeds `maxLength`, or the read falls short.
  std::optional<std::vector<std::uint8_t>> ReadRange(std::uint64_t offset, std::uint64_t length,
                                                     std::uint64_t maxLength) const;

 private:
  InputFile(platform::File file, std::uint64_t size) noexcept : file_(std::move(file)), size_(size) {}
  platform::File file_;
  std::uint64_t size_ = 0;
};

// Big- and little-endian loads from a byte span; the caller guarantees the
// span holds the bytes read.
inline std::uint16_t LoadBe16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t LoadBe32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint32_t LoadLe32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
inline std::uint16_t LoadLe16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint64_t LoadLe64(const std::uint8_t* p) noexcept {
  return (std::uint64_t{LoadLe32(p + 4)} << 32) | LoadLe32(p);
}
inline std::uint64_t LoadBe64(const std::uint8_t* p) noexcept {
  return (std::uint64_t{LoadBe32(p)} << 32) | LoadBe32(p + 4);
}

// Owner of a stdio stream, for readers that walk a file sequentially.
struct StdioClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using StdioFile = std::unique_ptr<std::FILE, StdioClose>;

// A read-only file with a position and a movable end (at most the file's
// size); every seek and read is checked against the end, so a reader that
// follows sizes found in the file cannot leave the range it was given.
class SeekableFile {
 public:
  // Opens `path`; the end is the file's size. False when it cannot be read.
  bool Open(const std::string& path);
  std::int64_t size() const noexcept { return size_; }
  std::int64_t tell() const noexcept { return pos_; }
  std::int64_t end() const noexcept { return end_; }
  std::int64_t left() const noexcept { return end_ - pos_; }
  void SetEnd(std::int64_t end) noexcept { end_ = std::clamp<std::int64_t>(end, 0, size_); }

  bool Seek(std::int64_t offset) noexcept {
    if (offset < 0 || offset > end_) return false;
    pos_ = offset;
    return true;
  }
  bool Skip(std::int64_t count) noexcept { return count >= 0 && count <= left() && Seek(pos_ + count); }
  // Reads exactly `count` bytes at the position and moves past them.
  bool Read(void* out, std::int64_t count) noexcept;

 private:
  StdioFile file_;
  std::int64_t size_ = 0;
  std::int64_t end_ = 0;
  std::int64_t pos_ = 0;
};

}  // namespace metadata
