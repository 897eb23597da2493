// The server program's command line (see command_line.h).
#include "shell/command_line.h"

#include <cstdlib>

namespace shell {
namespace {

// The range is also spelled out in the --port error message below, so both must change together.
constexpr int kLowestPort = 1;
constexpr int kHighestPort = 65535;

// The port text as a number in range, or nothing.
std::optional<int> ReadPort(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtol stops at the first character that is no digit, so "80x" leaves end on the x and is
  // refused. A number too large for long comes back as the largest or smallest long, which the
  // range check refuses.
  long port = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || port < kLowestPort || port > kHighestPort) return std::nullopt;
  return static_cast<int>(port);
}

}  // namespace

// Walks the arguments once from left to right and stops at the first bad one; options read before
// it stay in out. Repeated --share options add up, while for the other options that take a value
// the last one wins.
std::optional<std::string> ParseServerCommandLine(const std::vector<std::string>& args, ServerCommandLine& out) {
  const std::string program = "ZanthMediaServer: ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    // This reference stays on the option when value() moves i on to the option's value, so the
    // messages still name the option: "--port 0" reports that --port needs a port number from 1 to
    // 65535.
    const std::string& arg = args[i];
    // The value after an option, or nothing at the end of the line.
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    auto missing = [&](const char* what) { return program + arg + " needs " + what + " (see --help)"; };
    if (arg == "--headless") {
      out.headless = true;
    } else if (arg == "--tray") {
      out.tray = true;
    } else if (arg == "--quiet") {
      out.quiet = true;
    } else if (arg == "--check-update") {
      out.checkUpdate = true;
    } else if (arg == "--verbose") {
      out.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      // Parsing goes on after --help and --version, so a bad argument later in the line is still
      // reported as an error.
      out.help = true;
    } else if (arg == "--version") {
      out.version = true;
    } else if (arg == "--share" || arg == "--library") {
      const std::string* v = value();
      // An empty folder is refused like a missing one, whereas --name and --update-url accept an
      // empty value and set the field to it.
      if (!v || v->empty()) return missing("a folder");
      if (arg == "--share")
        out.shares.push_back(*v);
      else
        out.library = *v;
    } else if (arg == "--port") {
      const std::string* v = value();
      // A missing value and an unreadable one both become nothing here and share one message.
      std::optional<int> port = v ? ReadPort(*v) : std::nullopt;
      if (!port) return missing("a port number from 1 to 65535");
      out.port = port;
    } else if (arg == "--name") {
      const std::string* v = value();
      if (!v) return missing("a name");
      out.name = *v;
    } else if (arg == "--update-url") {
      const std::string* v = value();
      if (!v) return missing("an address");
      out.updateUrl = *v;
    } else if (!arg.empty() && arg[0] == '-') {
      return program + "unknown option " + arg + " (see --help)";
    } else if (out.language.empty() && !arg.empty()) {
      out.language = arg.substr(0, 2);
    } else {
      return program + "unexpected argument \"" + arg + "\" (see --help)";
    }
  }
  return std::nullopt;
}

// The default port and the exit statuses are typed into the text, not taken from constants. A
// change to kBadCommandLine or kExitCannotServe has to be repeated here.
std::string ServerHelpText(const FilePlaces& places) {
  auto shown = [](const std::string& place) { return place.empty() ? std::string("(unknown)") : place; };
  std::string text =
      "Usage: ZanthMediaServer [LANG] [OPTION]...\n"
      "A UPnP AV / DLNA music server for the home network.\n"
      "\n"
      "  LANG              language of the texts (its first two letters; en by default)\n"
      "  --headless        no windows: messages and scan progress go to standard error\n"
      "                    (chosen by itself when there is no display)\n"
      "  --tray            start with the window hidden in the tray\n"
      "  --quiet           headless, not on a terminal: only the start and end of a scan\n"
      "  --share DIR       share DIR, as if picked in the folder dialog (repeatable)\n"
      "  --port N          the HTTP port (5500 by default)\n"
      "  --name NAME       the server name players show (the host name by default)\n"
      "  --library DIR     keep the library (files.db) in DIR instead of the working folder\n"
      "  --update-url URL  the update service for this run, in place of the UpdateURL setting\n"
      "  --check-update    only ask the update service and print the answer\n"
      "  --verbose         log at debug level, and every log record to standard error too\n"
      "  --help            show this text and end\n"
      "  --version         show the program's version and end\n"
      "\n"
      "Files:\n"
      "  settings, shared folders, language files, skin, log:\n"
      "    " +
      shown(places.appFolder) +
      "\n"
      "  default language files and skin:\n"
      "    " +
      shown(places.resourceFolder) +
      "\n"
      "  library:\n"
      "    " +
      shown(places.libraryFolder) +
      "\n"
      "\n"
      "Network: players find the server on UDP port 1900 (SSDP multicast) and\n"
      "fetch from the HTTP port; both must be open in a firewall.\n"
      "\n"
      "Exit status: 0 after an orderly end, 2 for a bad command line, 3 when the\n"
      "server cannot serve (its port is taken, the library file cannot be made;\n"
      "the reason comes first); with --check-update 0 (no newer version), 100 (a\n"
      "newer one) or 1 (the check failed).\n";
  return text;
}

std::string ServerVersionText(const std::string& version) { return "ZanthMediaServer " + version + "\n"; }

}  // namespace shell
