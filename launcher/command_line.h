// The launcher's command line:
//
//   ZanthMediaLauncher [LANG] [--headless] [--yes] [--update-url URL]
//                      [--help] [--version]
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct CommandLine {
  enum class Action { Run, Help, Version };
  Action action = Action::Run;
  std::string language;  // empty: English
  bool headless = false;
  bool yes = false;
  std::optional<std::string> updateUrl;
};

// The command line of `arguments` (without the program name); nothing when
// it is not one the launcher takes, with the reason in `error`.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string_view>& arguments, std::string& error);

// What --help prints.
std::string UsageText();

}  // namespace launcher
