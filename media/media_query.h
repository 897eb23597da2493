// Small helpers the media and picture handlers share: library statements
// formatted with SQLite's own formatter, the id at the start of a URL path,
// and numbers and paths read from library values.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace media {

struct SqliteFree {
  void operator()(char* text) const noexcept { sqlite3_free(text); }
};
using SqlText = std::unique_ptr<char, SqliteFree>;

// A statement text made by SQLite's formatter (%lld, %q, %Q ...); null
// only when memory runs out.
SqlText FormatSql(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The decimal number at the start of `text` (0 when there is none;
// saturates rather than overflowing).
std::int64_t LeadingId(std::string_view text) noexcept;

// A text value of the library read as a number: the decimal digits at its
// start, 0 when there are none or the value is null.
std::int64_t NumberOf(const char* value) noexcept;

// True when the path names an existing regular file.
bool IsRegularFile(const std::string& path) noexcept;

}  // namespace media
