// The XDG autostart entry (see autostart.h).
#include "shell/autostart.h"

#include <filesystem>
#include <string_view>

#include "platform/fs.h"
#include "shell/app_folder.h"

namespace shell {
namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters escaped with a backslash inside the quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

}  // namespace

std::optional<std::string> AutostartEntryPath() {
  std::string base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative value is ignored, as for XDG_DATA_HOME, and the home folder is used instead.
  if (config && config[0] == '/') {
    base = config;
  } else {
    std::string home = HomeFolder();
    if (home.empty()) return std::nullopt;
    base = home + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/autostart/" + kAutostartEntryName;
}

// Escapes in two passes, first for the quoted argument and then for the key's value. For a$b the
// first pass gives a\$b, the second a\\$b, and the result is "a\\$b" with its quotes.
std::string QuoteExecArgument(const std::string& argument) {
  const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
  std::string quoted;
  for (char c : argument) {
    if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) quoted += '\\';
    // Percent is doubled with or without quotes, since a single one starts a field code in an Exec
    // key: 100% becomes 100%%.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  // The key's value escapes, applied over the quoting.
  std::string value;
  // This must run after the quoting pass, so that the backslashes added there are doubled as well;
  // one backslash in the argument ends up as four.
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c; break;
    }
  }
  return quote ? "\"" + value + "\"" : value;
}

std::string AutostartEntryText(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zanth Media Server\n"
         "Comment=Starts the music server in the tray\n"
         "Exec=" +
         QuoteExecArgument(program) +
         " --tray\n"
         "Icon=zanth-media-server\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool SetAutostart(bool on, const std::string& entryPath, const std::string& program) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!on) {
    // Missing (also below something that is no folder): as asked.
    if (fs::symlink_status(entryPath, error).type() == fs::file_type::not_found) return true;
    // Removes a symbolic link itself, not its target. If the entry vanished since the check above,
    // remove reports no error and the result is still true.
    fs::remove(entryPath, error);
    return !error;
  }
  // An existing folder is no error here, so switching on twice simply rewrites the entry.
  fs::create_directories(fs::path(entryPath).parent_path(), error);
  if (error) return false;
  return platform::WriteFileAtomically(entryPath, AutostartEntryText(program));
}

}  // namespace shell
