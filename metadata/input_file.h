// Read-only access to one media file by offset, for the format readers.
//
// Readers treat every size and offset found inside a file as untrusted: they
// ask for byte ranges through this class, which never reads past the end of
// the file or of the caller's buffer and reports short reads instead of
// failing. Sizes and offsets are 64-bit, so files of 2 GiB and more work.
// One object per reader call; not shared between threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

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
  InputFile(platform::UniqueFd fd, std::uint64_t size) noexcept : fd_(std::move(fd)), size_(size) {}
  platform::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// Big- and little-endian loads from a byte span; the caller guarantees the
// span holds the bytes read.
inline std::uint16_t LoadBe16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t LoadBe32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint32_t LoadLe32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
inline std::uint16_t LoadLe16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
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

}  // namespace metadata
