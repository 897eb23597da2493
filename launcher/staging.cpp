// The staging folder (see staging.h).
#include "launcher/staging.h"

#include <cerrno>
#include <filesystem>
#include <optional>

#include "core/log.h"

namespace launcher {
namespace {

// RemoveLeftovers recognises old folders by the same prefix that Create gives to new ones, so the
// two must agree.
constexpr char kStagingPrefix[] = ".update-";

enum class Kind { Missing, Folder, Other };

Kind KindAt(const platform::Folder& folder, const std::string& name) {
  std::optional<platform::FileType> type = folder.TypeOf(name.c_str());
  if (!type) return Kind::Missing;
  return *type == platform::FileType::Directory ? Kind::Folder : Kind::Other;
}

// "<prefix><index>". Built by appending: GCC 12 warns falsely (-Wrestrict)
// about "n" + std::to_string(index) in optimised builds.
std::string Numbered(char prefix, std::size_t index) {
  std::string name(1, prefix);
  name += std::to_string(index);
  return name;
}
// The index is the position in staged_. "n3" holds the new content of staged_[3] and "o3" is a
// second name of the file it replaces. Numbers keep "bin/a" and "lib/a" apart in the one flat
// folder.
std::string NewName(std::size_t index) { return Numbered('n', index); }
std::string OldName(std::size_t index) { return Numbered('o', index); }

// Staging folders of runs that never finished.
void RemoveLeftovers(const std::string& appFolder) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::directory_iterator it(appFolder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    // is_directory follows links, so the second test is what leaves out a link to a folder.
    if (name.starts_with(kStagingPrefix) && it->is_directory(error) && !it->is_symlink(error))
      fs::remove_all(it->path(), error);
  }
}

}  // namespace

// Leftovers go before the new folder is made, as it carries the same prefix and would be removed
// with them.
std::optional<Staging> Staging::Create(const std::string& appFolder) {
  std::optional<platform::Folder> app = platform::Folder::Open(appFolder.c_str());
  if (!app) return std::nullopt;
  RemoveLeftovers(appFolder);
  std::optional<std::string> path = platform::MakeUniqueFolder(appFolder + "/" + kStagingPrefix);
  if (!path) return std::nullopt;
  std::optional<platform::Folder> folder = platform::Folder::Open(path->c_str());
  if (!folder) {
    // No Staging exists yet whose destructor could remove the folder just made.
    platform::RemoveEmptyFolder(path->c_str());
    return std::nullopt;
  }
  return Staging(std::move(*app), std::move(*folder), std::move(*path));
}

Staging::Staging(platform::Folder appFolder, platform::Folder folder, std::string path)
    : appFolder_(std::move(appFolder)), folder_(std::move(folder)), path_(std::move(path)) {}

Staging::Staging(Staging&& other) noexcept
    : appFolder_(std::move(other.appFolder_)),
      folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      folders_(std::move(other.folders_)),
      staged_(std::move(other.staged_)) {
  // An empty path marks an object that owns no folder. Clearing it keeps the moved-from destructor
  // from deleting the folder that the new object uses.
  other.path_.clear();
}

Staging::~Staging() {
  if (path_.empty()) return;
  std::error_code error;
  // After a Commit this also drops the "o" names, and with them the replaced files.
  std::filesystem::remove_all(path_, error);
}

// Opens a path one part at a time: "a/b" first asks for "a", then opens "b" inside it. Each opened
// folder is kept in folders_, and inserting into a std::map does not move its elements, so
// returned pointers stay valid.
const platform::Folder* Staging::Folder(const std::string& relative) {
  if (relative.empty()) return &appFolder_;
  if (auto found = folders_.find(relative); found != folders_.end()) return &found->second;
  std::size_t slash = relative.rfind('/');
  const platform::Folder* parent = Folder(slash == std::string::npos ? std::string() : relative.substr(0, slash));
  if (!parent) return nullptr;
  std::optional<platform::Folder> folder =
      parent->OpenSubfolder((slash == std::string::npos ? relative : relative.substr(slash + 1)).c_str());
  if (!folder) return nullptr;
  return &folders_.emplace(relative, std::move(*folder)).first->second;
}

std::optional<platform::File> Staging::Add(std::string_view relative) {
  if (relative.empty() || relative.back() == '/') return std::nullopt;
  std::size_t slash = relative.rfind('/');
  // "bin/tool" splits into "bin" and "tool"; "tool" alone gets the parent "", which Folder takes
  // as the application folder.
  Staged staged{slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash)),
                std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1))};
  const platform::Folder* parent = Folder(staged.parent);
  if (!parent || KindAt(*parent, staged.name) == Kind::Folder) return std::nullopt;
  for (const Staged& other : staged_)
    if (other.parent == staged.parent && other.name == staged.name) return std::nullopt;
  // staged_.size() is the index the entry gets from the push_back below. Adding it only once the
  // file exists keeps "n" names and staged_ in step.
  std::optional<platform::File> file = folder_.CreateNewFile(NewName(staged_.size()).c_str(), 0600);
  if (!file) return std::nullopt;
  staged_.push_back(std::move(staged));
  return file;
}

bool Staging::Finish(platform::File file, unsigned unixMode) {
  // Only the executable bits of the archive's mode count: 0755 becomes 0700 and 0644 becomes 0600.
  unsigned mode = (unixMode & 0111) ? 0700 : 0600;
  bool ok = file.SetMode(mode) && file.Sync();
  // Close stands first so that it also runs when setting the mode or syncing failed.
  return file.Close() && ok;
}

bool Staging::Commit() {
  // Keep a second name for every file about to be replaced, so each can be
  // put back.
  std::vector<bool> hadOld(staged_.size(), false);
  // This pass only adds names in the staging folder. The application folder is unchanged, so a
  // failure here can return without a rollback.
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    const platform::Folder* parent = Folder(staged_[i].parent);
    if (!parent) return false;
    Kind kind = KindAt(*parent, staged_[i].name);
    if (kind == Kind::Folder) return false;
    if (kind == Kind::Missing) continue;
    if (!parent->Link(staged_[i].name.c_str(), folder_, OldName(i).c_str())) return false;
    hadOld[i] = true;
  }
  for (std::size_t i = 0; i < staged_.size(); ++i) {
    const platform::Folder* parent = Folder(staged_[i].parent);
    if (!parent || !folder_.Rename(NewName(i).c_str(), *parent, staged_[i].name.c_str())) {
      core::Log(core::Facility::General, core::LogLevel::Error, "update: %s cannot be put in place (error %d)",
                staged_[i].name.c_str(), errno);
      // Only the entries before i were moved; entry i still has its staged name.
      RollBack(i, hadOld);
      return false;
    }
  }
  appFolder_.Sync();
  return true;
}

// With moved = 2, entries 0 and 1 are undone. One that replaced a file gets the old file renamed
// over it, and one that was new is removed. A parent that cannot be opened is skipped so that the
// rest are still restored.
void Staging::RollBack(std::size_t moved, const std::vector<bool>& hadOld) {
  for (std::size_t i = 0; i < moved; ++i) {
    const platform::Folder* parent = Folder(staged_[i].parent);
    if (!parent) continue;
    if (hadOld[i])
      folder_.Rename(OldName(i).c_str(), *parent, staged_[i].name.c_str());
    else
      parent->RemoveFile(staged_[i].name.c_str());
  }
}

}  // namespace launcher
