/*
 * Works out the per-user data folder from the environment, creates it and fills it with default
 * files. Locating only builds a path string, while creating and copying touch the disk; copying
 * needs its target folder to exist already. The located path is kept for the whole process, and
 * disk errors come back as return values.
 */
#include "shell/app_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace shell {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  // sysconf gives -1 when the system names no limit, hence the fallback size. The entry's strings
  // lie inside buffer, so the home path is copied into the returned string before buffer goes
  // away.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

std::optional<std::string> LocateApplicationFolder() {
  std::string base;
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') {
    base = data;
  } else {
    std::string home = HomeFolder();
    if (home.empty()) return std::nullopt;
    base = home + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Tolvan/Lumo Streaming Server";
}

const std::optional<std::string>& ApplicationFolder() {
  static std::once_flag once;
  static std::optional<std::string> folder;
  // A result of nothing is kept too, so a later change of the environment has no effect on this
  // function.
  std::call_once(once, [] { folder = LocateApplicationFolder(); });
  return folder;
}

bool CreateFolderPrivate(const std::string& path) {
  if (path.empty()) return false;
  // Starting at 1 steps over a leading slash: "/a/b" makes "/a", then the whole path once find
  // returns npos. EEXIST passes because another process may have made the part meanwhile; the
  // closing IsFolder check decides.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string part = path.substr(0, at);
    if (!part.empty() && !IsFolder(part) && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) break;
  }
  return IsFolder(path);
}

int CopyMissingFiles(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!IsFolder(to)) return -1;
  fs::directory_iterator it(from, ec);
  if (ec) return -1;
  int copied = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    if (!entry.is_regular_file(ec)) continue;
    fs::path target = fs::path(to) / entry.path().filename();
    // symlink_status looks at the link itself, so even a dangling link counts as present and is
    // left alone.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) continue;
    if (!fs::copy_file(entry.path(), target, fs::copy_options::skip_existing, ec) || ec) continue;
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, ec);
    ++copied;
  }
  return copied;
}

}  // namespace shell
