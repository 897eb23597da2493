// The staging folder of an update: unpacked files land there first and
// move into the application folder all together once every one of them was
// written, or not at all, so a failure halfway (a full disk, a damaged
// entry) leaves the installed programs as they were.
//
// The folder is ".update-XXXXXX" inside the application folder, so every
// move is a rename within one file system. Files are placed only into
// folders that already exist in the application folder and are real
// folders: every part of a path is opened without following symbolic
// links, so nothing can be written outside the application folder through
// a link planted there.
//
// A Staging belongs to one thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace launcher {

class Staging {
 public:
  // A new staging folder in `appFolder` (staging folders left behind by an
  // earlier run are removed first). Nothing when it cannot be made.
  static std::optional<Staging> Create(const std::string& appFolder);
  // Removes the staging folder and what is still in it.
  ~Staging();
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Creates the staged file that will become `relative` (a name that passed
  // IsSafeEntryName) and returns it open for writing. Nothing when the
  // target cannot be written: a folder entry (a name ending in "/"), a
  // parent folder that does not exist in the application folder or is not
  // a real folder, a target that is a folder, a name staged before, or a
  // file that cannot be created.
  std::optional<platform::File> Add(std::string_view relative);

  // Completes the file Add returned: its mode (0600, or 0700 when `unixMode`
  // has an executable bit) and its data on disk. False when that fails.
  bool Finish(platform::File file, unsigned unixMode);

  // Moves every staged file into place, replacing what is there. All or
  // nothing: when one move fails, the ones before it are undone and the
  // replaced files restored. True when all moved.
  bool Commit();

  const std::string& path() const noexcept { return path_; }

 private:
  struct Staged {
    std::string parent;  // the folder, relative to the application folder ("" for itself)
    std::string name;    // the file name in that folder
  };
  Staging(platform::Folder appFolder, platform::Folder folder, std::string path);
  // The folder `relative` (no trailing "/") inside the application folder,
  // opened without following links; null when it is not there.
  const platform::Folder* Folder(const std::string& relative);
  void RollBack(std::size_t moved, const std::vector<bool>& hadOld);

  platform::Folder appFolder_;
  platform::Folder folder_;
  std::string path_;
  std::map<std::string, platform::Folder> folders_;
  std::vector<Staged> staged_;
};

}  // namespace launcher
