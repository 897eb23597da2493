// Single byte ranges of the Range header (RFC 9110, section 14).
//
// ParseByteRange reads a Range value; SelectBytes settles it against the
// size of what is served. Both are pure: no allocation, no I/O. A value
// that does not parse is to be ignored by the caller (the whole body, 200),
// which is also what a server may do with several ranges in one header.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

// One range as the client wrote it.
struct ByteRange {
  enum class Kind : std::uint8_t {
    From,    // "first-": from `first` to the end
    FromTo,  // "first-last"
    Suffix,  // "-length": the last `length` bytes
  };
  Kind kind = Kind::From;
  std::int64_t first = 0;   // From, FromTo
  std::int64_t last = 0;    // FromTo; never below `first`
  std::int64_t length = 0;  // Suffix
  bool operator==(const ByteRange&) const = default;
};

// The range of a Range header value such as "bytes=0-499", "bytes=500-" or
// "bytes=-500". The unit is matched without regard to case; blanks around
// the range are allowed. Nothing for another unit, a list of several
// ranges, a last position below the first, or anything else that is not a
// single range. Numbers too large for 64 bits saturate (they lie past any
// file's end).
std::optional<ByteRange> ParseByteRange(std::string_view value) noexcept;

// The bytes of a body of `size` bytes that a range selects: [start, end],
// both inclusive. An end at or past the size means the last byte; a suffix
// longer than the body selects all of it. Nothing when the range is not
// satisfiable: a start at or past the size, a suffix of length 0, or any
// range of an empty body (the answer is then 416 with
// "Content-Range: bytes */SIZE").
struct ByteSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t length() const noexcept { return end - start + 1; }
  bool operator==(const ByteSpan&) const = default;
};
std::optional<ByteSpan> SelectBytes(const ByteRange& range, std::int64_t size) noexcept;

}  // namespace http
