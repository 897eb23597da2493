/*
 * Formats SQL text into memory that SqlText releases through sqlite3_free, reads signed numbers
 * from text values, and tests paths for regular files.
 */
#include "http/media_query.h"

#include <sys/stat.h>

#include <cstdarg>
#include <string_view>

#include "http/streaming.h"

namespace http::media {

SqlText FormatSql(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = sqlite3_vmprintf(format, args);
  va_end(args);
  return SqlText(text);
}

std::int64_t NumberOf(const char* value) noexcept {
  if (value == nullptr) return 0;
  std::string_view text(value);
  // LeadingId gets the text without its sign, so "-12" is read as 12 and then negated.
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::int64_t number = LeadingId(text);
  return negative ? -number : number;
}

bool IsRegularFile(const std::string& path) noexcept {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace http::media
