// The update package: a ZIP archive read with minizip, entry by entry.
//
// The package is untrusted until its signature is checked, and its entry
// names and sizes are input even then: nothing here trusts a name, a size
// or an offset found in the archive. The archive is read from memory (the
// same bytes whose signature was checked), never reopened by path, so what
// is unpacked is exactly what was verified.
//
// A Package belongs to one thread (the launcher's download thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace launcher {

inline constexpr std::size_t kChunkSize = 8192;
// Longest entry name kept.
inline constexpr std::size_t kMaxEntryName = 259;

// The entry-name rules: the stored name is made relative by removing,
// repeatedly and in this order of tests, until none applies:
//   1. a drive prefix (a first character followed by ":"),
//   2. one leading "\" or "/",
//   3. everything up to and including the first "\..\", else "\../", else
//      "/../", else "/..\",
//   4. a leading ".." followed by "\" or "/".
std::string RelativeEntryName(std::string_view stored);

// True for a stored name that may be unpacked as it stands: the rules above
// leave it unchanged, it has no "." or ".." part, no empty part before its
// end, no backslash, no control character, and 1 to 259 bytes. Anything
// else marks a package that was built wrong or means to write outside the
// application folder.
bool IsSafeEntryName(std::string_view stored);

struct EntryInfo {
  std::string name;  // as stored (at most 65535 bytes)
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
  bool encrypted = false;
  bool symlink = false;  // a Unix symbolic link
  unsigned mode = 0;     // Unix permission bits; 0 when the archive has none
};

enum class ReadResult {
  More,   // a full chunk, and data follows
  End,    // the end of the entry (its checksum verified); the chunk holds the rest
  Error,  // inflate or checksum error, truncated data, or an encrypted entry
};

struct Chunk {
  ReadResult result = ReadResult::Error;
  std::size_t size = 0;
};

// A read-only mapping of a whole file.
class MappedFile {
 public:
  // Nothing when the file cannot be opened or mapped, is empty, or is
  // larger than `maxSize`.
  static std::optional<MappedFile> Open(const std::string& path, std::uint64_t maxSize);
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const unsigned char> bytes() const noexcept { return {data_, size_}; }

 private:
  MappedFile(const unsigned char* data, std::size_t size) noexcept : data_(data), size_(size) {}
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

class Package {
 public:
  // Opens the archive held in `bytes`, which must outlive the Package.
  // Nothing when it is not a readable ZIP archive; an archive without
  // entries opens with a count of 0.
  static std::optional<Package> Open(std::span<const unsigned char> bytes);
  ~Package();
  Package(Package&& other) noexcept;
  Package& operator=(Package&& other) noexcept;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  // The number of entries the archive's directory announces.
  std::uint64_t Count() const noexcept { return count_; }

  // The description of entry `index` (0 to Count() - 1, directory order);
  // nothing when the directory cannot be read that far.
  std::optional<EntryInfo> Entry(std::uint64_t index);

  // Reads the next chunk of up to kChunkSize bytes of entry `index` into
  // `buffer`. Switching to another index closes the open entry and
  // positions the archive on the requested one.
  Chunk Read(std::uint64_t index, std::span<char, kChunkSize> buffer);

 private:
  struct State;
  explicit Package(std::unique_ptr<State> state, std::uint64_t count) noexcept;
  bool Locate(std::uint64_t index);
  void CloseEntry();

  std::unique_ptr<State> state_;
  std::uint64_t count_ = 0;
};

}  // namespace launcher
