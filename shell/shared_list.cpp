/*
 * Stores the shared-folder list as a small binary file and works out the folders to share when
 * that file gives none. Reading hands entries to the caller's callback one at a time, in file
 * order, so those before a damaged entry have already taken effect when reading stops. Writing
 * builds the whole content in memory before it replaces the file. Integers are put together byte
 * by byte, so the format does not depend on the machine's byte order.
 */
#include "shell/shared_list.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "platform/fs.h"
#include "shell/app_folder.h"

namespace shell {
namespace {

bool ReadExact(const platform::File& file, std::span<char> bytes) { return file.ReadFull(bytes) == bytes.size(); }

bool ReadInt(const platform::File& file, std::int32_t& out) {
  std::array<char, 4> b{};
  if (!ReadExact(file, b)) return false;
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over the higher
  // bytes; 00 10 00 00 gives 4096.
  auto byte = [&b](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  out = static_cast<std::int32_t>(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24);
  return true;
}

void PutInt(std::string& out, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

SharedListRead ReadSharedList(const std::string& file, const ShowFolderFn& show) {
  std::optional<platform::File> in = platform::File::OpenForReading(file.c_str());
  std::int32_t magic = 0, count = 0;
  // The empty file written for an empty list fails at the first ReadInt, so it leads to the
  // defaults too.
  if (!in || !ReadInt(*in, magic) || !ReadInt(*in, count) || magic != kSharedListMagic || count < 1)
    return SharedListRead::UseDefaults;
  for (std::int32_t i = 0; i < count; ++i) {
    std::int32_t stamp = 0, length = 0;
    // The length is checked before it sizes the buffer. After a bad one the next entry's start is
    // unknown, so reading ends instead of skipping.
    if (!ReadInt(*in, stamp) || !ReadInt(*in, length) || length < 0 || length >= kMaxSharedPath) break;
    std::string path(static_cast<std::size_t>(length), '\0');
    if (!ReadExact(*in, path)) break;
    path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
    // A folder missing now (storage not mounted yet) stays in the list.
    if (!path.empty()) show(path, stamp);
  }
  return SharedListRead::Read;
}

int WriteSharedList(const std::string& file, const std::vector<core::MediaFolder>& folders) {
  std::string bytes;
  std::int32_t count = 0;
  // Built apart because the count precedes the entries in the file and is known only once overlong
  // paths are left out.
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
  if (!platform::WriteFileAtomically(file, bytes)) return -1;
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
    // The loop runs to the end of the file, so a later valid assignment replaces an earlier one.
    if (!text.starts_with("XDG_MUSIC_DIR=")) continue;
    std::string_view value = text.substr(14);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME/") && value.size() > 6) {
      // Offset 5 keeps the slash: with home /home/u, "$HOME/Music" becomes /home/u/Music.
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
