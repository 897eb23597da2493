// Small helpers the media and picture handlers share: the id at the start of
// a URL path, and numbers and paths read from library values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace media {

// The decimal number at the start of `text` (0 when there is none;
// saturates rather than overflowing).
std::int64_t LeadingId(std::string_view text) noexcept;

// A text value of the library read as a number: the decimal digits at its
// start, 0 when there are none or the value is null.
std::int64_t NumberOf(const char* value) noexcept;

// True when the path names an existing regular file.
bool IsRegularFile(const std::string& path) noexcept;

}  // namespace media
