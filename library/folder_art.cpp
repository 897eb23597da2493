#include "library/folder_art.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "library/details_store.h"
#include "metadata/embedded_pictures.h"
#include "platform/fs.h"

namespace library {
namespace {

constexpr std::string_view kNames[] = {"cover", "folder", "front", "album", "albumart"};
constexpr std::string_view kExtensions[] = {".jpg", ".jpeg", ".png"};
constexpr std::size_t kCandidates = std::size(kNames) * std::size(kExtensions);
constexpr std::size_t kSignatureBytes = 8;  // enough to tell a JPEG or PNG start

// The place of a file name in the order of preference, or kCandidates when
// it is no folder picture's name.
std::size_t Rank(std::string_view name) noexcept {
  for (std::size_t n = 0; n < std::size(kNames); ++n) {
    if (name.size() <= kNames[n].size() || !core::EqualsNoCase(name.substr(0, kNames[n].size()), kNames[n])) continue;
    const std::string_view extension = name.substr(kNames[n].size());
    for (std::size_t e = 0; e < std::size(kExtensions); ++e) {
      if (core::EqualsNoCase(extension, kExtensions[e])) return n * std::size(kExtensions) + e;
    }
  }
  return kCandidates;
}

// True when `path` is a regular file of a usable size that begins as a JPEG
// or PNG picture.
bool IsUsablePicture(const std::string& path) {
  const std::optional<platform::FileStatus> status = platform::StatusOf(path.c_str());
  if (!status || status->type != platform::FileType::Regular || status->size == 0 || status->size > kMaxFolderArtBytes)
    return false;
  std::optional<platform::File> file = platform::File::OpenForReading(path.c_str());
  if (!file) return false;
  std::array<std::uint8_t, kSignatureBytes> head{};
  const std::size_t read = file->ReadAt(0, head);
  return metadata::SniffPicture(std::span(head.data(), read)).format != metadata::PictureFormat::Other;
}

// What tells one state of a folder from another: its identity and its
// modification time to the nanosecond (a picture added within the same
// second as the last look must still be seen).
struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t seconds = 0;
  long nanoseconds = 0;
  friend bool operator==(const FolderStamp&, const FolderStamp&) = default;
};

std::optional<FolderStamp> StampOf(const std::string& folder) noexcept {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderStamp{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

// The answer for the folder asked about last.
struct KeptAnswer {
  std::string folder;
  FolderStamp stamp;
  std::optional<std::string> picture;
};

std::mutex gKeptMutex;
KeptAnswer gKept;

std::optional<std::string> ListFolderArt(const std::string& folder) {
  std::optional<platform::DirectoryReader> reader = platform::DirectoryReader::Open(folder.c_str());
  if (!reader) return std::nullopt;
  // Names of each rank as listed; two names may differ only in letter case.
  std::array<std::vector<std::string>, kCandidates> found;
  while (std::optional<std::string_view> name = reader->Next()) {
    const std::size_t rank = Rank(*name);
    if (rank < kCandidates) found[rank].emplace_back(*name);
  }
  for (std::vector<std::string>& names : found) {
    std::sort(names.begin(), names.end());  // the same choice whatever the listing order
    for (const std::string& name : names) {
      std::string path = folder + "/" + name;
      if (IsUsablePicture(path)) return path;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FindFolderArt(const std::string& folder) {
  const std::optional<FolderStamp> stamp = StampOf(folder);
  if (!stamp) return std::nullopt;
  {
    std::lock_guard lock(gKeptMutex);
    if (gKept.folder == folder && gKept.stamp == *stamp) return gKept.picture;
  }
  std::optional<std::string> picture = ListFolderArt(folder);
  std::lock_guard lock(gKeptMutex);
  gKept = KeptAnswer{folder, *stamp, picture};
  return picture;
}

std::int64_t FolderAlbumArt(const std::string& mediaPath) {
  const std::size_t slash = mediaPath.rfind('/');
  if (slash == std::string::npos || slash == 0) return 0;
  const std::optional<std::string> picture = FindFolderArt(mediaPath.substr(0, slash));
  if (!picture) return 0;
  if (const std::int64_t stored = StoredAlbumArt(*picture); stored > 0) return stored;
  std::optional<platform::File> file = platform::File::OpenForReading(picture->c_str());
  std::optional<std::string> bytes = file ? file->ReadAllFromStart() : std::nullopt;
  if (!bytes || bytes->empty() || bytes->size() > kMaxFolderArtBytes) {
    core::Log(core::Facility::Artwork, core::LogLevel::Warn, "cannot read folder picture %s", picture->c_str());
    return 0;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  return InsertAlbumArt(*picture, std::span(data, bytes->size()));
}

}  // namespace library
