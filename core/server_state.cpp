// Process-wide configuration of the core: identity, settings, hooks, the
// shared-folder list, and InitServer / ShutdownServer.
#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/server.h"
#include "core/services_internal.h"
#include "platform/fs.h"
#include "platform/net_interfaces.h"

namespace core {
namespace {

DeviceIdentity gIdentity;
Hooks gHooks;
// Each setting stands alone and publishes no other data, so the relaxed loads and stores of the
// accessors below are enough.
std::atomic<int> gHttpPort{5500};
std::atomic<int> gNotifyInterval{300};
std::atomic<bool> gFollowExternalLinks{false};
std::string gLibraryFolder = ".";
std::unique_ptr<char[]> gQueryBuffer;

std::mutex gFoldersMutex;
std::vector<MediaFolder> gFolders;  // guarded by gFoldersMutex

// The slash count serves as the depth of a path; PathsOverlap uses it to decide which of two paths
// could contain the other.
int CountSlashes(std::string_view path) noexcept {
  int n = 0;
  for (char c : path) n += (c == '/');
  return n;
}

}  // namespace

DeviceIdentity& Identity() noexcept { return gIdentity; }
Hooks& ServerHooks() noexcept { return gHooks; }

int HttpPort() noexcept { return gHttpPort.load(std::memory_order_relaxed); }
void SetHttpPort(int port) noexcept { gHttpPort.store(port, std::memory_order_relaxed); }
int NotifyInterval() noexcept { return gNotifyInterval.load(std::memory_order_relaxed); }
const std::string& LibraryFolder() noexcept { return gLibraryFolder; }
void SetLibraryFolder(std::string folder) { gLibraryFolder = std::move(folder); }
bool FollowExternalLinks() noexcept { return gFollowExternalLinks.load(std::memory_order_relaxed); }
void SetFollowExternalLinks(bool follow) noexcept { gFollowExternalLinks.store(follow, std::memory_order_relaxed); }
char* SharedQueryBuffer() noexcept { return gQueryBuffer.get(); }

// Formats the two constants as four hex digits each and appends the address as twelve, so
// 02:00:00:00:00:0a ends the UDN in "02000000000a". The same adapter gives the same UDN after a
// restart. Without an address a fixed text of the same length takes its place.
std::string MakeUdn(const std::optional<std::array<std::uint8_t, 6>>& hw) {
  std::string hex =
      hw ? FormatNew("%02x%02x%02x%02x%02x%02x", (*hw)[0], (*hw)[1], (*hw)[2], (*hw)[3], (*hw)[4], (*hw)[5])
         : std::string("554e4b4e4f57");
  return "uuid:" + FormatNew("7c3e91a5-838f-%04x-%04x-", 0x2003, 0x1006) + hex.substr(0, 12);
}

// Returns 1 on success and 0 for a null config, before any setting has changed.
int InitServer(const ServerConfig* config) {
  if (!config) return 0;
  SetHttpPort(config->port);
  gNotifyInterval.store(config->notifyInterval, std::memory_order_relaxed);
  SetFollowExternalLinks(config->followExternalLinks);

  // Warn holds only while the start-up steps run; the configured level replaces it once the UDN is
  // set.
  SetAllLogLevels(LogLevel::Warn);
  if (!config->logPath.empty()) OpenLogFile(config->logPath);

  // The locale set here also decides which legacy code page AnsiToUtf8 assumes. setlocale and
  // setenv change state of the whole process, so this belongs before other threads start.
  if (!config->language.empty()) {
    // Prefer the UTF-8 variant of the locale; the bare name may name a
    // legacy-charset locale or none at all.
    if (!std::setlocale(LC_ALL, (config->language + ".UTF-8").c_str()))
      std::setlocale(LC_ALL, config->language.c_str());
    setenv("LANG", config->language.c_str(), 1);
  }

  std::optional<platform::HardwareAddress> first;
  // The first adapter with a non-zero hardware address wins. All-zero addresses, such as Linux
  // gives its loopback interface, are passed over because they do not tell one host from another.
  for (const auto& adapter : platform::ListAdapters()) {
    bool zero = true;
    for (auto b : adapter.address) zero = zero && b == 0;
    if (!zero) {
      first = adapter.address;
      break;
    }
  }
  gIdentity.udn.Set(MakeUdn(first));

  // Clamped to 0..6 before the cast: -2 becomes 0 and 9 becomes 6.
  int level = config->logLevel < 0 ? 0 : config->logLevel > 6 ? 6 : config->logLevel;
  SetAllLogLevels(static_cast<LogLevel>(level));

  // A repeated InitServer keeps the existing buffer, so pointers handed out by SharedQueryBuffer
  // stay valid until ShutdownServer.
  if (!gQueryBuffer) gQueryBuffer = std::make_unique<char[]>(kSharedQueryBufferSize);

  // A peer that closes while we send must cost an error code, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  Log(Facility::General, LogLevel::Info, "server initialised, port %d, %s", config->port, gIdentity.udn.c_str());
  return 1;
}

// The order matters: the library job is aborted before the library it works on is closed, and the
// log file closes after the services so that they can still write to it. Once the buffer is
// released, SharedQueryBuffer returns null until the next InitServer.
int ShutdownServer() {
  AbortLibraryJob();
  if (LibraryService* library = RegisteredLibraryService()) library->Close();
  if (NotificationService* notify = RegisteredNotificationService()) notify->RemoveAll();
  CloseLogFile();
  gQueryBuffer.reset();
  return 0;
}

// Adds a folder only if the file system knows it, stamped with the current local time. A path
// already listed keeps its old stamp. The status check runs before the lock is taken, so a slow
// disk does not hold up other users of the list.
void AddMediaFolder(const char* path) {
  if (!path) return;
  if (!platform::StatusOf(path)) return;
  std::lock_guard lock(gFoldersMutex);
  for (const auto& f : gFolders)
    if (f.path == path) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  gFolders.push_back(MediaFolder{path, FolderStamp(local), 1});
}

// Unlike AddMediaFolder this does not look at the disk and takes the caller's stamp, so a folder
// that is absent at the moment can still be listed.
void KeepMediaFolder(const char* path, std::int32_t stamp) {
  if (!path || !*path) return;
  std::lock_guard lock(gFoldersMutex);
  for (const auto& f : gFolders)
    if (f.path == path) return;
  gFolders.push_back(MediaFolder{path, stamp, 1});
}

void RemoveMediaFolder(const char* path) {
  if (!path) return;
  std::lock_guard lock(gFoldersMutex);
  for (auto it = gFolders.begin(); it != gFolders.end(); ++it) {
    if (it->path == path) {
      gFolders.erase(it);
      return;
    }
  }
}

void ClearMediaFolders() {
  std::lock_guard lock(gFoldersMutex);
  gFolders.clear();
}

bool SetMediaFolderStamp(const char* path, std::int32_t stamp) {
  if (!path) return false;
  std::lock_guard lock(gFoldersMutex);
  for (auto& f : gFolders) {
    if (f.path == path) {
      f.addedStamp = stamp;
      return true;
    }
  }
  return false;
}

// Returns a copy made under the lock, so callers can walk it without blocking others; later
// changes to the list do not show in it.
std::vector<MediaFolder> MediaFolders() {
  std::lock_guard lock(gFoldersMutex);
  return gFolders;
}

// Counts every year as 365 days from 1900, so a stamp is not a Unix time. Midnight on 1 January
// 2025 gives 125 * 31536000 = 3942000000, which is stored as -352967296.
std::int32_t FolderStamp(const std::tm& t) noexcept {
  // Unsigned arithmetic wraps the way the stored stamps always have.
  std::uint32_t v = static_cast<std::uint32_t>(t.tm_sec) + 60u * static_cast<std::uint32_t>(t.tm_min) +
                    3600u * static_cast<std::uint32_t>(t.tm_hour) + 86400u * static_cast<std::uint32_t>(t.tm_yday) +
                    31536000u * static_cast<std::uint32_t>(t.tm_year);
  return static_cast<std::int32_t>(v);
}

// Returns 0 for a match and 1 for none, so the result must not be read as a yes/no flag. For
// "/media" and "/media/music" the depths are 1 and 2, the deeper path starts with the shallower
// one, and the result is 0.
int PathsOverlap(std::string_view a, std::string_view b) noexcept {
  int da = CountSlashes(a), db = CountSlashes(b);
  if (da != db) {
    std::string_view shallow = da < db ? a : b;
    std::string_view deep = da < db ? b : a;
    return deep.substr(0, shallow.size()) == shallow ? 0 : 1;
  }
  return LastPathComponent(a) == LastPathComponent(b) ? 0 : 1;
}

}  // namespace core
