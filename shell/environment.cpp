// What both programs learn from their environment (see environment.h).
#include "shell/environment.h"

#include <cstdlib>
#include <filesystem>

namespace shell {

std::string ProgramFolder() {
  std::error_code error;
  // The link names the program file itself, so its parent is the folder. The overload with an
  // error code reports failure without throwing.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

std::string ResourceFolderFor(const std::string& programFolder) {
  if (programFolder.empty()) return {};
  const std::filesystem::path program(programFolder);
  for (const std::filesystem::path& candidate : {program / "resources", program / ZMS_INSTALLED_RESOURCES}) {
    std::error_code error;
    // A candidate that does not exist simply counts as no folder. Normalizing folds the "..", so
    // /opt/bin/../share/x becomes /opt/share/x.
    if (std::filesystem::is_directory(candidate, error)) return candidate.lexically_normal().string();
  }
  return {};
}

std::string ResourceFolder() {
  std::string found = ResourceFolderFor(ProgramFolder());
  if (!found.empty()) return found;
#ifdef ZMS_RESOURCE_DIR
  return ZMS_RESOURCE_DIR;
#else
  return {};
#endif
}

bool NoDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable set to empty text counts as not set.
  return (!x || !*x) && (!wayland || !*wayland);
}

std::string LocaleText() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string text(value);
    text = text.substr(0, text.find_first_of(".@"));
    // Tested after the cut, so "C.UTF-8" becomes "C" and the next variable is asked, while
    // "ko_KR.UTF-8" gives "ko_KR".
    if (text.empty() || text == "C" || text == "POSIX") continue;
    // The longest locale name the server passes on.
    if (text.size() > 19) text.resize(19);
    return text;
  }
  return "en_US";
}

}  // namespace shell
