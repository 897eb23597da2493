// The server's settings and shared-folder list in the application folder.
//
// SettingsStore owns the loaded ProfileListFile.dat and the settings block
// read from it. Each operation is guarded: an exception inside it (also one
// thrown by a callback) is reported as crash_report.h describes and the
// operation returns its failure result. It lives on the window thread: LoadSettings and
// LoadSharedFolders run at start-up, SaveSettings at exit and
// SaveSharedFolders after folder jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/server.h"
#include "shell/firewall.h"
#include "shell/profile_file.h"
#include "shell/shared_list.h"

namespace shell {

// Settings keys, written in this order.
inline constexpr const char* kKeyLastOpenFolder = "LastOpenFolder";
inline constexpr const char* kKeyStartProgram = "StartProgram";
inline constexpr const char* kKeyStartLibraryRebuild = "StartLibraryRebuild";
inline constexpr const char* kKeyStartUpdateCheck = "StartUpdateCheck";
inline constexpr const char* kKeyServerName = "ServerName";
inline constexpr const char* kKeyServerPort = "ServerPort";
// Read only: the address of the update service (set by administrators).
inline constexpr const char* kKeyUpdateUrl = "UpdateURL";
// Read only: how much the log file records, a level name ("off", "fatal",
// "error", "warn", "info", "debug", "maxdebug") or its number 0 to 6.
inline constexpr const char* kKeyLogLevel = "LogLevel";

// Read only: minutes between full rescans while running (0: none).
inline constexpr const char* kKeyRescanMinutes = "RescanMinutes";
// Read only: 1 lets the scan follow symbolic links to folders outside every
// shared folder; otherwise (the default, 0) they are skipped.
inline constexpr const char* kKeyFollowExternalLinks = "FollowExternalLinks";

// Said at start-up when there is no folder list, no default folder and no
// folder given on the command line.
inline constexpr const char* kNoMusicFolderText =
    "No folder to share: there is no shared-folder list, and neither the XDG music folder (~/Music) nor "
    "/srv/music exists. Share a folder with --share DIR or the folder button.";

inline constexpr int kDefaultServerPort = 5500;
// The program the firewall rules are made for, in the application folder.
inline constexpr const char* kServerProgramName = "ZanthMediaServer";

struct Settings {
  std::string lastOpenFolder;
  int startProgram = 0;                             // remembered for its check box only
  int startLibraryRebuild = 0;                      // rebuild the library at every start
  int startUpdateCheck = 1;                         // the launcher looks for updates first
  std::string serverName;                           // friendly name; empty takes the host name
  int serverPort = 0;                               // HTTP port
  std::string updateUrl;                            // empty: no update source
  core::LogLevel logLevel = core::LogLevel::Error;  // of every log facility
  // Minutes between rescans of every shared folder while the program runs,
  // for network mounts whose remote changes the change watcher cannot see;
  // 0 (the default), or a negative value, turns them off. Read only: set by
  // hand in the profile.
  int rescanMinutes = 0;
  // 1: the scan follows links out of the shared folders. Read only.
  int followExternalLinks = 0;
};

// The port the server starts on for a stored port: 1024 or less, or above
// 65534, gives 5500.
int StartPort(int storedPort) noexcept;

// The host name, or empty when it cannot be read.
std::string ComputerName();

class SettingsStore {
 public:
  // `appFolder` empty means the folder is unknown: every operation then
  // reports "text_access_denied" and fails. `defaultFolders` are the
  // folders shared when there is no usable list, in order.
  SettingsStore(std::optional<std::string> appFolder, FirewallBackend& firewall,
                std::vector<std::string> defaultFolders = DefaultMusicFolders());

  // Fills the settings from the profile (defaults for absent keys), fixes
  // the server name and port, and opens the firewall for the port (TCP)
  // and 1900 (UDP), showing the message of each failing result. 0, or -1
  // without an application folder.
  int LoadSettings();

  // Writes the six keys from settings(), saves the profile, then
  // SaveSharedFolders(folders).
  void SaveSettings(const std::vector<core::MediaFolder>& folders);

  // Shows the folders of SharedListFile.dat, or the default folders (stamp
  // -1) that exist when the file is missing or damaged. 0; -1 without an
  // application folder; -2, without a message, when no default folder
  // exists (the caller says kNoMusicFolderText when nothing else will be
  // shared either).
  int LoadSharedFolders(const ShowFolderFn& show);

  // Writes `folders` (the core's list). 0, or -1 for an empty list (the
  // file is left empty), a write failure or no application folder.
  int SaveSharedFolders(const std::vector<core::MediaFolder>& folders);

  Settings& settings() noexcept { return settings_; }
  const std::optional<std::string>& folder() const noexcept { return folder_; }
  // Null without an application folder.
  ProfileList* profile() noexcept { return profile_ ? &*profile_ : nullptr; }

 private:
  bool HaveFolder() const;
  int LoadSettingsUnguarded();
  void SaveSettingsUnguarded(const std::vector<core::MediaFolder>& folders);
  int LoadSharedFoldersUnguarded(const ShowFolderFn& show);

  std::optional<std::string> folder_;
  FirewallBackend& firewall_;
  std::vector<std::string> defaultFolders_;
  std::optional<ProfileList> profile_;
  Settings settings_;
};

}  // namespace shell
