/*
 * Checks where the autostart entry goes, how a program path is quoted for its Exec line, and how
 * the entry is made and removed. The first two tests compare tables of inputs and results. The
 * file tests hand SetAutostart a path inside a temporary folder, so the user's own autostart
 * folder is left alone.
 */
#include "shell/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/shell/shell_test_helpers.h"
#include "tests/support/test_support.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using testing_helpers::ReadAll;
using testing_helpers::ScopedEnv;

TEST(AutostartTest, EntryPathFromXdgConfigHomeOrHome) {
  struct {
    const char* configHome;
    const char* home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/autostart/zanth-media-server.desktop"},
      {"/cfg//", "/home/u", "/cfg/autostart/zanth-media-server.desktop"},
      {nullptr, "/home/u", "/home/u/.config/autostart/zanth-media-server.desktop"},
      {"", "/home/u", "/home/u/.config/autostart/zanth-media-server.desktop"},
      {"relative", "/home/u", "/home/u/.config/autostart/zanth-media-server.desktop"},
  };
  // Unset, empty and relative values of XDG_CONFIG_HOME all fall back to .config under HOME, and
  // /cfg// gives the same path as /cfg.
  for (const auto& c : cases) {
    ScopedEnv config("XDG_CONFIG_HOME", c.configHome);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(AutostartEntryPath(), c.expected) << (c.configHome ? c.configHome : "(unset)");
  }
}

TEST(AutostartTest, ExecArgumentsQuotedAndEscaped) {
  // Two layers of escaping add up: quoting puts a backslash before the dollar sign, then that
  // backslash is doubled, so a$b gets two. A backslash in the path becomes two, then four. A
  // percent sign is doubled without needing quotes.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/ZanthMediaServer", "/usr/bin/ZanthMediaServer"},
      {"/opt/My Apps/ZanthMediaServer", "\"/opt/My Apps/ZanthMediaServer\""},
      {"/opt/100%/Z", "/opt/100%%/Z"},
      {"/opt/a$b/Z", "\"/opt/a\\\\$b/Z\""},
      {"/opt/say \"hi\"/Z", "\"/opt/say \\\\\"hi\\\\\"/Z\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/it's", "\"/opt/it's\""},
      {"/opt/line\nbreak", "\"/opt/line\\nbreak\""},
      {"", "\"\""},
  };
  for (const auto& [argument, expected] : cases) EXPECT_EQ(QuoteExecArgument(argument), expected) << argument;
}

TEST(AutostartTest, WrittenAndRemovedWithTheBox) {
  testing_support::TempDir config;
  const std::string entry = config.File("autostart/zanth-media-server.desktop");
  const std::string program = "/opt/Zanth Media/bin/ZanthMediaServer";
  struct {
    bool on;
    bool exists;
  } steps[] = {{false, false}, {true, true}, {true, true}, {false, false}, {true, true}};
  // Switching off with no entry and switching on twice must both succeed. The last step is on
  // because the checks below read the entry.
  for (const auto& step : steps) {
    EXPECT_TRUE(SetAutostart(step.on, entry, program)) << step.on;
    EXPECT_EQ(fs::exists(entry), step.exists) << step.on;
  }
  const std::string text = ReadAll(entry);
  EXPECT_NE(text.find("\nExec=\"/opt/Zanth Media/bin/ZanthMediaServer\" --tray\n"), std::string::npos) << text;
  // No temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(config.File("autostart")), fs::directory_iterator()), 1);
  testing_support::RunResult valid = testing_support::RunCaptureAll({"desktop-file-validate", entry});
  EXPECT_EQ(valid.status, 0);
  EXPECT_EQ(valid.out + valid.err, "");
}

TEST(AutostartTest, AFolderThatCannotBeMadeFails) {
  testing_support::TempDir config;
  // A plain file takes the folder's name, so making the folder fails whatever rights the test runs
  // with.
  testing_helpers::WriteAll(config.File("autostart"), "a file where the folder should be");
  EXPECT_FALSE(SetAutostart(true, config.File("autostart/zanth-media-server.desktop"), "/usr/bin/ZanthMediaServer"));
  // Removing from a path that is no folder: nothing is there, which is what
  // was asked.
  EXPECT_TRUE(SetAutostart(false, config.File("autostart/zanth-media-server.desktop"), "/usr/bin/ZanthMediaServer"));
}

}  // namespace
}  // namespace shell
