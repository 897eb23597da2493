// The staging folder (see staging.h).
#include "launcher/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/log.h"

namespace launcher {
namespace {

constexpr char kStagingPrefix[] = ".update-";

// --- File system calls, kept small so they can move to the platform layer.

platform::UniqueFd OpenFolder(const std::string& path) {
  return platform::UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

platform::UniqueFd OpenSubfolder(int parent, const std::string& name) {
  return platform::UniqueFd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

enum class Kind { Missing, Folder, Other };

Kind KindAt(int folder, const std::string& name) {
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Missing;
  return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

// "<prefix><index>". Built by appending: GCC 12 warns falsely (-Wrestrict)
// about "n" + std::to_string(index) in optimised builds.
std::string Numbered(char prefix, std::size_t index) {
  std::string name(1, prefix);
  name += std::to_string(index);
  return name;
}
std::string NewName(std::size_t index) { return Numbered('n', index); }
std::string OldName(std::size_t index) { return Numbered('o', index); }

// Staging folders of runs that never finished.
void RemoveLeftovers(const std::string& appFolder) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::directory_iterator it(appFolder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kStagingPrefix) && it->is_directory(error) && !it->is_symlink(error))
      fs::remove_all(it->path(), error);
  }
}

}  // namespace

std::optional<Staging> Staging::Create(const std::string& appFolder) {
  platform::UniqueFd app = OpenFolder(appFolder);
  if (!app.valid()) return std::nullopt;
  RemoveLeftovers(appFolder);
  std::string path = appFolder + "/" + kStagingPrefix + "XXXXXX";
  if (!mkdtemp(path.data())) return std::nullopt;
  platform::UniqueFd folder = OpenFolder(path);
  if (!folder.valid()) {
    rmdir(path.c_str());
    return std::nullopt;
  }
  return Staging(std::move(app), std::move(folder), std::move(path));
}

Staging::Staging(platform::UniqueFd appFolder, platform::UniqueFd folder, std::string path)
    : appFolder_(std::move(appFolder)), folder_(std::move(folder)), path_(std::move(path)) {}

Staging::Staging(Staging&& other) noexcept
    : appFolder_(std::move(other.appFolder_)),
      folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      folders_(std::move(other.folders_)),
      staged_(std::move(other.staged_)) {
  other.path_.clear();
}

Staging::~Staging() {
  if (path_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

int Staging::Folder(const std::string& relative) {
  if (relative.empty()) return appFolder_.get();
  if (auto found = folders_.find(relative); found != folders_.end()) return found->second.get();
  std::size_t slash = relative.rfind('/');
  int parent = Folder(slash == std::string::npos ? std::string() : relative.substr(0, slash));
  if (parent < 0) return -1;
  platform::UniqueFd folder = OpenSubfolder(parent, slash == std::string::npos ? relative : relative.substr(slash + 1));
  if (!folder.valid()) return -1;
  int fd = folder.get();
  folders_.emplace(relative, std::move(folder));
  return fd;
}

std::optional<platform::UniqueFd> Staging::Add(std::string_view relative) {
  if (relative.empty() || relative.back() == '/') return std::nullopt;
  std::size_t slash = relative.rfind('/');
  Staged staged{slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash)),
                std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1))};
  int parent = Folder(staged.parent);
  if (parent < 0 || KindAt(parent, staged.name) == Kind::Folder) return std::nullopt;
  for (const Staged& other : staged_)
    if (other.parent == staged.parent && other.name == staged.name) return std::nullopt;
  std::string name = NewName(staged_.size());
  platform::UniqueFd file(
      openat(folder_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return std::nullopt;
  staged_.push_back(std::move(staged));
  return file;
}

bool Staging::Finish(platform::UniqueFd file, unsigned unixMode) {
  mode_t mode = (unixMode & 0111) ? 0700 : 0600;
  bool ok = fchmod(file.get(), mode) == 0 && fsync(file.get()) == 0;
  return close(file.release()) == 0 && ok;
}

bool Staging::Commit() {
  // Keep a second name for every file about to be replaced, so each can be
  // put back.
  std::vector<bool> hadOld(staged_.size(), false);
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    int parent = Folder(staged_[i].parent);
    if (parent < 0) return false;
    Kind kind = KindAt(parent, staged_[i].name);
    if (kind == Kind::Folder) return false;
    if (kind == Kind::Missing) continue;
    if (linkat(parent, staged_[i].name.c_str(), folder_.get(), OldName(i).c_str(), 0) != 0) return false;
    hadOld[i] = true;
  }
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    int parent = Folder(staged_[i].parent);
    if (renameat(folder_.get(), NewName(i).c_str(), parent, staged_[i].name.c_str()) != 0) {
      core::Log(core::Facility::General, core::LogLevel::Error, "update: %s cannot be put in place (error %d)",
                staged_[i].name.c_str(), errno);
      RollBack(i, hadOld);
      return false;
    }
  }
  fsync(appFolder_.get());
  return true;
}

void Staging::RollBack(std::size_t moved, const std::vector<bool>& hadOld) {
  for (std::size_t i = 0; i < moved; ++i) {
    int parent = Folder(staged_[i].parent);
    if (hadOld[i])
      renameat(folder_.get(), OldName(i).c_str(), parent, staged_[i].name.c_str());
    else
      unlinkat(parent, staged_[i].name.c_str(), 0);
  }
}

}  // namespace launcher
