/*
 * Filters, formats and writes log records. Each facility's threshold is an atomic read without a
 * lock, while the two output streams share one mutex. A record passes the threshold check, is
 * formatted and stamped with local time, and only then takes the mutex to reach the file and the
 * mirror. Either stream may be null and is then skipped.
 */
#include "core/log.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/log_settings.h"
#include "core/text.h"

namespace core {
namespace {

// Zero is LogLevel::Off, so every facility stays silent until its level is set.
std::array<std::atomic<int>, kFacilityCount> gLevels{};
std::mutex gFileMutex;
std::FILE* gFile = nullptr;    // guarded by gFileMutex
std::FILE* gMirror = nullptr;  // guarded by gFileMutex

// Indexed by the enum value without a bounds check, so the order must match Facility.
constexpr std::array<const char*, kFacilityCount> kFacilityNames = {
    "general", "artwork", "database", "inotify", "scanner", "metadata", "http", "ssdp", "tivo"};
constexpr std::array<const char*, 7> kLevelNames = {"off", "fatal", "error", "warn", "info", "debug", "maxdebug"};

}  // namespace

const char* FacilityName(Facility facility) noexcept { return kFacilityNames[static_cast<int>(facility)]; }
const char* LogLevelName(LogLevel level) noexcept { return kLevelNames[static_cast<int>(level)]; }

std::optional<LogLevel> ParseLogLevel(std::string_view text) noexcept {
  text = TrimSpaces(text);
  // "4" gives 4, Info; "7" or "12" matches no name below either and ends as nullopt.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '6') return static_cast<LogLevel>(text[0] - '0');
  for (std::size_t i = 0; i < kLevelNames.size(); ++i)
    if (EqualsNoCase(text, kLevelNames[i])) return static_cast<LogLevel>(i);
  return std::nullopt;
}

void SetLogLevel(Facility facility, LogLevel level) noexcept {
  gLevels[static_cast<int>(facility)].store(static_cast<int>(level), std::memory_order_relaxed);
}

void SetAllLogLevels(LogLevel level) noexcept {
  for (auto& l : gLevels) l.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel GetLogLevel(Facility facility) noexcept {
  return static_cast<LogLevel>(gLevels[static_cast<int>(facility)].load(std::memory_order_relaxed));
}

bool OpenLogFile(const std::string& path) {
  std::lock_guard lock(gFileMutex);
  // The old file goes first, so a failed open leaves gFile null, not the earlier log.
  if (gFile) std::fclose(gFile);
  gFile = std::fopen(path.c_str(), "a");
  return gFile != nullptr;
}

void CloseLogFile() noexcept {
  std::lock_guard lock(gFileMutex);
  if (gFile) std::fclose(gFile);
  gFile = nullptr;
}

void SetLogMirror(std::FILE* stream) noexcept {
  std::lock_guard lock(gFileMutex);
  gMirror = stream;
}

bool LogEnabled(Facility facility, LogLevel level) noexcept {
  // Off is 0 and would pass against any threshold, so it is ruled out first. At threshold Warn
  // (3), Error (2) passes and Info (4) does not.
  return level != LogLevel::Off &&
         static_cast<int>(level) <= gLevels[static_cast<int>(facility)].load(std::memory_order_relaxed);
}

void Log(Facility facility, LogLevel level, const char* format, ...) {
  if (!LogEnabled(facility, level)) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatNewV(format, args);
  va_end(args);

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);

  // Held across both streams, so concurrent records appear in the same order in each.
  std::lock_guard lock(gFileMutex);
  for (std::FILE* stream : {gFile, gMirror}) {
    if (!stream) continue;
    std::fprintf(stream, "%s %s %s: %s\n", stamp, FacilityName(facility), LogLevelName(level), text.c_str());
    // Moves the record out of the stdio buffer, so a later crash of the process does not lose it.
    std::fflush(stream);
  }
}

}  // namespace core
