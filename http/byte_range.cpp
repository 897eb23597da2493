/*
 * Turns a Range header value into the inclusive span of bytes to send. Parsing knows nothing of
 * the body's size and only settles the form of the range; selection then clamps it to the size or
 * finds it unsatisfiable. Both steps return an empty optional on failure, but the meanings differ:
 * the first says to ignore the header, the second calls for a 416 answer.
 */
#include "http/byte_range.h"

#include <limits>

#include "core/text.h"

namespace http {
namespace {

constexpr std::int64_t kMaxPosition = std::numeric_limits<std::int64_t>::max();

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// One or more decimal digits at `i`, saturating at kMaxPosition; `i` moves
// past them. Nothing when there is no digit.
std::optional<std::int64_t> Number(std::string_view s, std::size_t& i) noexcept {
  if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    const int d = s[i] - '0';
    // The limit is tested before multiplying, so the sum cannot overflow. Once v is kMaxPosition
    // it stays there, while further digits are still consumed.
    v = v > (kMaxPosition - d) / 10 ? kMaxPosition : v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<ByteRange> ParseByteRange(std::string_view value) noexcept {
  constexpr std::string_view kUnit = "bytes=";
  value = core::TrimSpaces(value);
  if (!core::StartsWithNoCase(value, kUnit)) return std::nullopt;
  const std::string_view text = core::TrimSpaces(value.substr(kUnit.size()));
  std::size_t i = 0;
  ByteRange range;
  if (!text.empty() && text[0] == '-') {
    ++i;
    std::optional<std::int64_t> length = Number(text, i);
    if (!length) return std::nullopt;
    range.kind = ByteRange::Kind::Suffix;
    range.length = *length;
  } else {
    std::optional<std::int64_t> first = Number(text, i);
    if (!first || i >= text.size() || text[i] != '-') return std::nullopt;
    ++i;
    range.first = *first;
    // With nothing after the dash the range keeps its default kind, From.
    if (i < text.size()) {
      std::optional<std::int64_t> last = Number(text, i);
      if (!last || *last < *first) return std::nullopt;
      range.kind = ByteRange::Kind::FromTo;
      range.last = *last;
    }
  }
  if (i != text.size()) return std::nullopt;  // a second range, or trailing text
  return range;
}

std::optional<ByteSpan> SelectBytes(const ByteRange& range, std::int64_t size) noexcept {
  if (size <= 0) return std::nullopt;
  switch (range.kind) {
    case ByteRange::Kind::Suffix:
      if (range.length <= 0) return std::nullopt;
      // For "-500", a body of 1000 bytes gives 500..999 and one of 200 bytes gives 0..199.
      return ByteSpan{range.length >= size ? 0 : size - range.length, size - 1};
    case ByteRange::Kind::From:
      if (range.first >= size) return std::nullopt;
      return ByteSpan{range.first, size - 1};
    case ByteRange::Kind::FromTo:
      if (range.first >= size) return std::nullopt;
      return ByteSpan{range.first, range.last >= size ? size - 1 : range.last};
  }
  return std::nullopt;
}

}  // namespace http
