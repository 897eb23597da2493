// The server program's command line: the options, their parsing and the
// --help text.
//
//   ZanthMediaServer [LANG] [--headless] [--tray] [--quiet] [--share DIR]...
//                    [--port N] [--name NAME] [--library DIR]
//                    [--update-url URL] [--check-update] [--verbose] [--help] [--version]
//
// Parsing never touches the file system or the environment; main acts on
// the result. A value-taking option takes the next argument whatever it
// looks like ("--name --x" names the server "--x"), so a folder or a name
// that starts with "-" can still be given.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace shell {

struct ServerCommandLine {
  // LANG: the first two characters of the first plain argument; empty when
  // none was given.
  std::string language;
  bool headless = false;
  // Start with the main window hidden in the tray (the autostart entry's
  // form); without a tray the window shows as usual.
  bool tray = false;
  // Headless scan progress: only the start and end lines when standard
  // error is not a terminal.
  bool quiet = false;
  std::vector<std::string> shares;
  std::optional<int> port;
  std::optional<std::string> name;
  // The folder that holds the library (files.db); the working folder when
  // absent.
  std::optional<std::string> library;
  std::optional<std::string> updateUrl;
  bool checkUpdate = false;
  // Log at debug level at least, and every record to standard error too.
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// Parses `args` (without the program name) into `out`. Nothing when the
// line is good; else one line (no line end) naming the bad argument, for
// standard error, after which the program ends with kBadCommandLine.
std::optional<std::string> ParseServerCommandLine(const std::vector<std::string>& args, ServerCommandLine& out);

// The exit status for a command line that does not parse.
inline constexpr int kBadCommandLine = 2;

// Where the program keeps its files, for the --help text; an empty entry
// is shown as unknown.
struct FilePlaces {
  std::string appFolder;
  std::string resourceFolder;
  std::string libraryFolder;
};

// The --help text: usage, every option, where files live, and the exit
// statuses. Ends with a line end.
std::string ServerHelpText(const FilePlaces& places);

// "ZanthMediaServer VERSION" with its line end, for --version.
std::string ServerVersionText(const std::string& version);

}  // namespace shell
