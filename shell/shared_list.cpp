#include "shell/shared_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "platform/unique_fd.h"
#include "shell/app_folder.h"

namespace shell {
namespace {

bool ReadExact(int fd, void* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, static_cast<char*>(data) + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool ReadInt(int fd, std::int32_t& out) {
  std::array<unsigned char, 4> b{};
  if (!ReadExact(fd, b.data(), b.size())) return false;
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                  static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24);
  return true;
}

void PutInt(std::string& out, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteFileReplacing(const std::string& file, const std::string& bytes) {
  std::string temporary = file + ".new";
  platform::UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    ssize_t put = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(put);
  }
  ok = ok && fsync(fd.get()) == 0;
  fd.reset();
  if (!ok || std::rename(temporary.c_str(), file.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

SharedListRead ReadSharedList(const std::string& file, const ShowFolderFn& show) {
  platform::UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::int32_t magic = 0, count = 0;
  if (!fd.valid() || !ReadInt(fd.get(), magic) || !ReadInt(fd.get(), count) || magic != kSharedListMagic || count < 1)
    return SharedListRead::UseDefaults;
  for (std::int32_t i = 0; i < count; ++i) {
    std::int32_t stamp = 0, length = 0;
    if (!ReadInt(fd.get(), stamp) || !ReadInt(fd.get(), length) || length < 0 || length >= kMaxSharedPath) break;
    std::string path(static_cast<std::size_t>(length), '\0');
    if (!ReadExact(fd.get(), path.data(), path.size())) break;
    path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
    if (IsFolder(path)) show(path, stamp);
  }
  return SharedListRead::Read;
}

int WriteSharedList(const std::string& file, const std::vector<core::MediaFolder>& folders) {
  std::string bytes;
  std::int32_t count = 0;
  std::string entries;
  for (const core::MediaFolder& folder : folders) {
    if (folder.path.size() >= static_cast<std::size_t>(kMaxSharedPath)) continue;
    PutInt(entries, folder.addedStamp);
    PutInt(entries, static_cast<std::int32_t>(folder.path.size()));
    entries += folder.path;
    ++count;
  }
  if (count > 0) {
    PutInt(bytes, kSharedListMagic);
    PutInt(bytes, count);
    bytes += entries;
  }
  if (!WriteFileReplacing(file, bytes)) return -1;
  return count > 0 ? 0 : -1;
}

std::string XdgMusicFolder() {
  std::string home = HomeFolder();
  if (home.empty()) return {};
  std::string fallback = home + "/Music";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string dirs = (config && config[0] == '/' ? std::string(config) : home + "/.config") + "/user-dirs.dirs";
  std::ifstream in(dirs);
  if (!in) return fallback;
  std::string found;
  std::string line;
  // Lines read XDG_MUSIC_DIR="$HOME/Music" or an absolute path in quotes;
  // the value is taken as text, never expanded by a shell.
  while (std::getline(in, line)) {
    std::string_view text = core::TrimSpaces(line);
    if (!text.starts_with("XDG_MUSIC_DIR=")) continue;
    std::string_view value = text.substr(14);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME/") && value.size() > 6) {
      found = home + std::string(value.substr(5));
    } else if (value.starts_with("/")) {
      found = std::string(value);
    } else {
      found.clear();  // "$HOME" alone turns the folder off
    }
  }
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  return found.empty() || found == home ? fallback : found;
}

std::vector<std::string> DefaultMusicFolders() {
  std::vector<std::string> out;
  std::string music = XdgMusicFolder();
  if (!music.empty()) out.push_back(music);
  out.emplace_back("/srv/music");
  return out;
}

std::int32_t FolderStampAt(std::time_t when) noexcept {
  std::tm local{};
  localtime_r(&when, &local);
  return core::FolderStamp(local);
}

std::int32_t CurrentFolderStamp() noexcept { return FolderStampAt(std::time(nullptr)); }

}  // namespace shell
