// Small helpers the media and picture handlers share: library statements
// formatted with SQLite's own formatter, and the DLNA header pieces common
// to their responses.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http::media {

struct SqliteFree {
  void operator()(char* text) const noexcept { sqlite3_free(text); }
};
using SqlText = std::unique_ptr<char, SqliteFree>;

// A statement text made by SQLite's formatter (%lld, %q, %Q ...); null
// only when memory runs out.
SqlText FormatSql(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A text value of the library read as a number: the decimal digits at its
// start, 0 when there are none or the value is null.
std::int64_t NumberOf(const char* value) noexcept;

// True when the path names an existing regular file.
bool IsRegularFile(const std::string& path) noexcept;

}  // namespace http::media
