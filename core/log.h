// The server's log: one file, nine facilities, each with its own level.
//
// A record is written only when its facility's level admits it; the check is
// one relaxed atomic load, so disabled logging costs nothing worth measuring.
// Records never carry file contents, request bodies or anything secret.
#pragma once

#include <string>

namespace core {

enum class Facility { General, Artwork, Database, Inotify, Scanner, Metadata, Http, Ssdp, Tivo };
inline constexpr int kFacilityCount = 9;

enum class LogLevel { Off = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, MaxDebug = 6 };

const char* FacilityName(Facility facility) noexcept;
const char* LogLevelName(LogLevel level) noexcept;

// Sets one facility's level, or every facility's level.
void SetLogLevel(Facility facility, LogLevel level) noexcept;
void SetAllLogLevels(LogLevel level) noexcept;
LogLevel GetLogLevel(Facility facility) noexcept;

// Opens `path` for appending; on failure the log stays closed (not an error).
// Returns true when a file is open afterwards.
bool OpenLogFile(const std::string& path);
void CloseLogFile() noexcept;

bool LogEnabled(Facility facility, LogLevel level) noexcept;

// Writes one record "date facility level: text" when enabled. Thread-safe.
void Log(Facility facility, LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace core
