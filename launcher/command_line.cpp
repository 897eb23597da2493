/*
 * Turns the launcher's arguments into a CommandLine in one pass from left to right, and holds the
 * help text that describes them. The first argument that does not fit ends the pass with a reason
 * in `error` and no result, so a caller gets either a complete CommandLine or none.
 */
#include "launcher/command_line.h"

namespace launcher {

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string_view>& arguments, std::string& error) {
  CommandLine out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view arg = arguments[i];
    if (arg == "--help" || arg == "-h") {
      // The scan goes on after this, so a later bad argument still fails the whole line, and of
      // --help and --version the last one given wins.
      out.action = CommandLine::Action::Help;
    } else if (arg == "--version") {
      out.action = CommandLine::Action::Version;
    } else if (arg == "--headless") {
      out.headless = true;
    } else if (arg == "--yes") {
      out.yes = true;
    } else if (arg == "--update-url") {
      if (i + 1 >= arguments.size()) {
        error = "--update-url needs a URL";
        return std::nullopt;
      }
      // The increment steps over the URL, so the loop does not take it for another argument.
      out.updateUrl = std::string(arguments[++i]);
    } else if (!arg.empty() && arg.front() != '-' && out.language.empty()) {
      // With "ko de", "ko" is stored here; "de" then finds the language set and ends as an unknown
      // argument.
      out.language = std::string(arg);
    } else {
      error = "unknown argument: " + std::string(arg);
      return std::nullopt;
    }
  }
  return out;
}

std::string UsageText() {
  return "Usage: ZanthMediaLauncher [LANG] [--headless] [--yes] [--update-url URL]\n"
         "\n"
         "Looks for a newer version of the media server, installs it when asked, and\n"
         "starts the server.\n"
         "\n"
         "  LANG              language of the texts (its first two letters; en by default)\n"
         "  --headless        no window: the offer and the progress go to standard output\n"
         "                    (chosen by itself when there is no display)\n"
         "  --yes             headless: accept an offered update\n"
         "  --update-url URL  the update service for this run, in place of the UpdateURL setting\n"
         "  --help            show this text and end\n"
         "  --version         show the launcher's version and end\n"
         "\n"
         "Exit status: 0 when the server was started (or the window closed), 1 on a\n"
         "failure, 2 for a bad command line, 3 when an offer was not accepted (headless).\n";
}

}  // namespace launcher
