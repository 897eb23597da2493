// What users choose about the log (core/log.h): the level as they write it
// in a setting, and a second stream that shows every record as it is
// written (standard error for --verbose).
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

#include "core/log.h"

namespace core {

// A level as a user writes it: its name ("info", any case) or its number
// ("0" to "6"), blanks around it allowed. Nothing for anything else.
std::optional<LogLevel> ParseLogLevel(std::string_view text) noexcept;

// A second stream that gets every record written, or nullptr for none.
// Records go there whether or not a log file is open. The stream is not
// owned and must outlive its use here.
void SetLogMirror(std::FILE* stream) noexcept;

}  // namespace core
