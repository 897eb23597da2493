// The log: levels as users write them, the level check, and records going
// to the file and to a mirror stream.
#include "core/log_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace {

using core::LogLevel;

// Names are accepted in either letter case and with blanks around them, numbers from 0 to 6. The
// whole text must fit: "44" starts with a valid digit and "inf" with part of a name, and both give
// no level.
TEST(ParseLogLevel, NamesAndNumbers) {
  struct Case {
    const char* text;
    std::optional<LogLevel> level;
  };
  const Case cases[] = {
      {"off", LogLevel::Off},
      {"fatal", LogLevel::Fatal},
      {"error", LogLevel::Error},
      {"warn", LogLevel::Warn},
      {"info", LogLevel::Info},
      {"debug", LogLevel::Debug},
      {"maxdebug", LogLevel::MaxDebug},
      {"Info", LogLevel::Info},
      {" DEBUG ", LogLevel::Debug},
      {"0", LogLevel::Off},
      {"4", LogLevel::Info},
      {"6", LogLevel::MaxDebug},
      {"7", std::nullopt},
      {"-1", std::nullopt},
      {"44", std::nullopt},
      {"", std::nullopt},
      {"verbose", std::nullopt},
      {"inf", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(core::ParseLogLevel(c.text), c.level) << '"' << c.text << '"';
}

// Reads a stream from its start, whatever its position. The flush comes first because the stream
// may just have been written to, and its pending output must be there to read. The caller keeps
// ownership.
std::string ReadStream(std::FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, stream)) out.append(buffer, n);
  return out;
}

// A file that cannot be opened reads as empty, so the searches for kept records then fail. The
// deleter is not called for a null pointer.
std::string ReadFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
  return in ? ReadStream(in.get()) : std::string();
}

// Each record reaches the file and the mirror alike, and only when its
// facility's level admits it.
TEST(Log, RecordsGoToTheFileAndTheMirrorByLevel) {
  testing_support::TempDir dir;
  const std::string path = dir.File("log.txt");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> mirror(std::tmpfile(), &std::fclose);
  ASSERT_TRUE(mirror);
  ASSERT_TRUE(core::OpenLogFile(path));
  core::SetLogMirror(mirror.get());
  core::SetAllLogLevels(LogLevel::Warn);
  // Must follow the call for all facilities, which would otherwise overwrite this level with Warn.
  core::SetLogLevel(core::Facility::Http, LogLevel::Debug);

  core::Log(core::Facility::General, LogLevel::Warn, "kept %d", 1);
  core::Log(core::Facility::General, LogLevel::Info, "dropped %d", 2);
  core::Log(core::Facility::Http, LogLevel::Debug, "kept %d", 3);
  core::Log(core::Facility::Http, LogLevel::MaxDebug, "dropped %d", 4);
  // Off serves as a threshold, not as a severity: a record carrying it is dropped even though
  // Scanner admits Warn.
  core::Log(core::Facility::Scanner, LogLevel::Off, "dropped %d", 5);
  // Detached while the file stays open, so the next record must reach the file alone.
  core::SetLogMirror(nullptr);
  core::Log(core::Facility::General, LogLevel::Error, "file only %d", 6);
  core::CloseLogFile();
  // The levels are shared by the whole process, so they are set again here for the tests that
  // follow.
  core::SetAllLogLevels(LogLevel::Error);

  const std::string file = ReadFile(path);
  const std::string mirrored = ReadStream(mirror.get());
  // Searches for the end of a line, from the facility name to the newline, and leaves open what
  // the log writes before it.
  for (const char* text : {"general warn: kept 1\n", "http debug: kept 3\n"}) {
    EXPECT_NE(file.find(text), std::string::npos) << file;
    EXPECT_NE(mirrored.find(text), std::string::npos) << mirrored;
  }
  EXPECT_EQ(file.find("dropped"), std::string::npos) << file;
  EXPECT_EQ(mirrored.find("dropped"), std::string::npos) << mirrored;
  EXPECT_NE(file.find("general error: file only 6\n"), std::string::npos) << file;
  EXPECT_EQ(mirrored.find("file only"), std::string::npos) << mirrored;
}

}  // namespace
