/*
 * Checks how the launcher's arguments become a CommandLine. ParseCommandLine gets the arguments
 * and an error string; on success it returns a value and leaves the error empty, on refusal it
 * returns nothing and the error names the cause. A table drives the first test, one row per
 * argument list with the state expected after it. The second test looks for a list of option names
 * in the usage text.
 */
#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using launcher::CommandLine;

TEST(LauncherCommandLine, TakesItsOptionsAndRefusesTheRest) {
  struct Case {
    std::vector<std::string_view> arguments;
    bool ok;
    CommandLine::Action action;
    const char* language;
    bool headless, yes;
    const char* updateUrl;  // nullptr: none given
    const char* error;
  } cases[] = {
      {{}, true, CommandLine::Action::Run, "", false, false, nullptr, ""},
      {{"de", "--headless", "--yes"}, true, CommandLine::Action::Run, "de", true, true, nullptr, ""},
      {{"--update-url", "http://10.0.0.1/u", "fr"},
       true,
       CommandLine::Action::Run,
       "fr",
       false,
       false,
       "http://10.0.0.1/u",
       ""},
      {{"--update-url", ""}, true, CommandLine::Action::Run, "", false, false, "", ""},
      {{"--help"}, true, CommandLine::Action::Help, "", false, false, nullptr, ""},
      {{"de", "-h"}, true, CommandLine::Action::Help, "de", false, false, nullptr, ""},
      {{"--version", "--headless"}, true, CommandLine::Action::Version, "", true, false, nullptr, ""},
      {{"--update-url"}, false, CommandLine::Action::Run, "", false, false, nullptr, "--update-url needs a URL"},
      {{"--share", "/x"}, false, CommandLine::Action::Run, "", false, false, nullptr, "unknown argument: --share"},
      {{"de", "en"}, false, CommandLine::Action::Run, "", false, false, nullptr, "unknown argument: en"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (std::string_view a : c.arguments) joined.append(a).append(" ");
    SCOPED_TRACE(joined);
    std::string error;
    std::optional<CommandLine> parsed = launcher::ParseCommandLine(c.arguments, error);
    ASSERT_EQ(parsed.has_value(), c.ok);
    EXPECT_EQ(error, c.error);
    // A refused list has no CommandLine to compare; its action, language and flag columns are just
    // placeholders.
    if (!parsed) continue;
    EXPECT_EQ(parsed->action, c.action);
    EXPECT_EQ(parsed->language, c.language);
    EXPECT_EQ(parsed->headless, c.headless);
    EXPECT_EQ(parsed->yes, c.yes);
    // Presence is checked apart from the text, because an empty URL after --update-url still
    // counts as given.
    EXPECT_EQ(parsed->updateUrl.has_value(), c.updateUrl != nullptr);
    if (c.updateUrl) {
      EXPECT_EQ(*parsed->updateUrl, c.updateUrl);
    }
  }
}

TEST(LauncherCommandLine, UsageNamesEveryOption) {
  const std::string usage = launcher::UsageText();
  // The search is for plain substrings, so a word changed in the usage text has to be changed here
  // too.
  for (const char* option : {"LANG", "--headless", "--yes", "--update-url URL", "--help", "--version", "Exit status"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
}

}  // namespace
