// Range values read and settled against a body size, as pure functions.
#include "http/byte_range.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace {

using http::ByteRange;
using http::ByteSpan;
using Kind = http::ByteRange::Kind;

// The 20-digit numbers in the tables exceed this value, 9223372036854775807, and are expected to
// be read as it instead of wrapping or being refused.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Flattens a range into one string so that a single comparison covers presence, kind and all three
// numbers, and a failure prints both sides. Fields a kind does not use are included, so they must
// keep their default values.
std::string Describe(const std::optional<ByteRange>& r) {
  if (!r) return "none";
  return std::to_string(static_cast<int>(r->kind)) + ":" + std::to_string(r->first) + ".." + std::to_string(r->last) +
         "/" + std::to_string(r->length);
}

TEST(ParseByteRange, SingleRangesAndWhatIsNotOne) {
  struct Case {
    const char* value;
    std::optional<ByteRange> expected;
  };
  // A row that leaves out a field expects its default. Matching ignores the case of the first
  // letter and the outer blanks, but a sign, a trailing comma or a letter after the number makes
  // the whole value no range at all.
  const Case cases[] = {
      {"bytes=0-499", ByteRange{.kind = Kind::FromTo, .first = 0, .last = 499}},
      {"bytes=0-0", ByteRange{.kind = Kind::FromTo, .first = 0, .last = 0}},
      {"bytes=500-", ByteRange{.kind = Kind::From, .first = 500}},
      {"bytes=-500", ByteRange{.kind = Kind::Suffix, .length = 500}},
      {"bytes=-0", ByteRange{.kind = Kind::Suffix, .length = 0}},
      {"Bytes=7-7", ByteRange{.kind = Kind::FromTo, .first = 7, .last = 7}},
      {" bytes= 3-4 ", ByteRange{.kind = Kind::FromTo, .first = 3, .last = 4}},
      {"bytes=0-99999999999999999999", ByteRange{.kind = Kind::FromTo, .first = 0, .last = kMax}},
      {"bytes=99999999999999999999-", ByteRange{.kind = Kind::From, .first = kMax}},
      {"bytes=500-499", std::nullopt},  // last below first
      {"bytes=0-1,4-5", std::nullopt},  // several ranges
      {"bytes=0-1,", std::nullopt},
      {"bytes=", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=5", std::nullopt},
      {"bytes=a-b", std::nullopt},
      {"bytes=1-2x", std::nullopt},
      {"bytes=--5", std::nullopt},
      {"bytes=+1-2", std::nullopt},
      {"bytes 0-1", std::nullopt},
      {"items=0-1", std::nullopt},
      {"", std::nullopt},
  };
  // The input text is appended to the message because the described ranges alone would not tell
  // which row failed.
  for (const Case& c : cases) EXPECT_EQ(Describe(http::ParseByteRange(c.value)), Describe(c.expected)) << c.value;
}

// Parsing and selection run together here, so the clamped numbers from ParseByteRange are also
// proved usable by SelectBytes without overflow.
TEST(SelectBytes, EndsPastTheSizeSuffixesAndUnsatisfiableRanges) {
  struct Case {
    const char* value;
    std::int64_t size;
    std::optional<ByteSpan> expected;
  };
  // Above 2147483647, so a size or offset held in a signed 32-bit number would give wrong spans in
  // the rows that use it.
  constexpr std::int64_t kBig = 3221225472;  // 3 GiB
  // Spans include both ends. With 1000 bytes, 768-1023 is cut to 768-999, the suffix 1001 is
  // longer than the body and gives 0-999, and a start of 1000 is already one past the last byte,
  // so nothing is selected.
  const Case cases[] = {
      {"bytes=0-0", 1000, ByteSpan{0, 0}},
      {"bytes=0-", 1000, ByteSpan{0, 999}},
      {"bytes=0-999", 1000, ByteSpan{0, 999}},
      {"bytes=0-1000", 1000, ByteSpan{0, 999}},
      {"bytes=768-1023", 1000, ByteSpan{768, 999}},
      {"bytes=0-99999999999999999999", 1000, ByteSpan{0, 999}},
      {"bytes=999-", 1000, ByteSpan{999, 999}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=1000-1000", 1000, std::nullopt},
      {"bytes=99999999999999999999-", 1000, std::nullopt},
      {"bytes=-1", 1000, ByteSpan{999, 999}},
      {"bytes=-1000", 1000, ByteSpan{0, 999}},
      {"bytes=-1001", 1000, ByteSpan{0, 999}},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=0-", 0, std::nullopt},  // nothing of an empty body can be selected
      {"bytes=-5", 0, std::nullopt},
      {"bytes=0-0", 1, ByteSpan{0, 0}},
      {"bytes=-100", kBig, ByteSpan{kBig - 100, kBig - 1}},
      {"bytes=2147483648-", kBig, ByteSpan{2147483648, kBig - 1}},
      {"bytes=3221225471-9999999999", kBig, ByteSpan{kBig - 1, kBig - 1}},
      {"bytes=3221225472-", kBig, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " of " + std::to_string(c.size));
    const std::optional<ByteRange> range = http::ParseByteRange(c.value);
    // Every value in this table must parse; an expected nullopt means that the range is well
    // formed but selects nothing from this size.
    ASSERT_TRUE(range.has_value());
    const std::optional<ByteSpan> span = http::SelectBytes(*range, c.size);
    ASSERT_EQ(span.has_value(), c.expected.has_value());
    // Both sides are known to be empty here, since the assertion above compared them, so there is
    // nothing to dereference.
    if (!span) continue;
    EXPECT_EQ(span->start, c.expected->start);
    EXPECT_EQ(span->end, c.expected->end);
    // The end is the last byte itself, hence the added one: 999-999 has length 1, and 0-999 has
    // length 1000.
    EXPECT_EQ(span->length(), c.expected->end - c.expected->start + 1);
  }
}

}  // namespace
