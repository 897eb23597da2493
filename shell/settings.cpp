/*
 * Moves the server's settings and shared-folder list between the application folder and memory.
 * Loading resets the settings block, overlays the profile's values, repairs an empty name or
 * unusable port, then sets the firewall rules from the result. Saving writes back the six
 * changeable keys and then the folder list. The public operations go through Guarded or
 * GuardedVoid and check HaveFolder before they touch profile_, which exists only when the folder
 * is known.
 */
#include "shell/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "core/log_settings.h"
#include "shell/crash_report.h"
#include "shell/language_xml.h"
#include "shell/message_box.h"

namespace shell {

// The port has to lie in 1025..65534 to be kept: 8080 stays, while 0, the value left when the key
// is absent, becomes 5500.
int StartPort(int storedPort) noexcept {
  return storedPort <= 1024 || storedPort > 65534 ? kDefaultServerPort : storedPort;
}

std::string ComputerName() {
  // The array starts zeroed and the call gets one byte less than its size, so even a name cut
  // short still ends in a null.
  std::array<char, 1024> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return {};
  return std::string(name.data());
}

SettingsStore::SettingsStore(std::optional<std::string> appFolder, FirewallBackend& firewall,
                             std::vector<std::string> defaultFolders)
    : folder_(std::move(appFolder)), firewall_(firewall), defaultFolders_(std::move(defaultFolders)) {
  // An empty path counts as unknown, so folder_ and profile_ are either both set or both empty.
  if (folder_ && folder_->empty()) folder_.reset();
  if (folder_) profile_.emplace(*folder_ + "/" + kProfileFileName);
}

bool SettingsStore::HaveFolder() const {
  if (folder_) return true;
  ShowLanguageMessage("text_access_denied");
  return false;
}

int SettingsStore::LoadSettings() {
  return Guarded("LoadSettings", -1, [&] { return LoadSettingsUnguarded(); });
}

int SettingsStore::LoadSettingsUnguarded() {
  if (!HaveFolder()) return -1;
  // Starting from fresh defaults means a key missing from the profile cannot keep a value from an
  // earlier load.
  settings_ = Settings{};
  profile_->LoadProfile();
  profile_->GetText(kKeyLastOpenFolder, settings_.lastOpenFolder);
  profile_->GetNumber(kKeyStartProgram, settings_.startProgram);
  profile_->GetNumber(kKeyStartLibraryRebuild, settings_.startLibraryRebuild);
  profile_->GetNumber(kKeyStartUpdateCheck, settings_.startUpdateCheck);
  profile_->GetText(kKeyServerName, settings_.serverName);
  profile_->GetNumber(kKeyServerPort, settings_.serverPort);
  profile_->GetText(kKeyUpdateUrl, settings_.updateUrl);
  std::string logLevel;
  profile_->GetText(kKeyLogLevel, logLevel);
  // Text that does not parse as a level leaves the default, Error.
  if (std::optional<core::LogLevel> level = core::ParseLogLevel(logLevel)) settings_.logLevel = *level;
  profile_->GetNumber(kKeyRescanMinutes, settings_.rescanMinutes);
  profile_->GetNumber(kKeyFollowExternalLinks, settings_.followExternalLinks);
  if (settings_.serverName.empty()) {
    settings_.serverName = ComputerName();
    if (settings_.serverName.empty()) settings_.serverName = Lookup("server_title");
  }
  // Must come before the firewall loop, which opens the corrected port and not the stored one.
  settings_.serverPort = StartPort(settings_.serverPort);

  std::string program = *folder_ + "/" + kServerProgramName;
  // A rule that fails shows its message but stops neither the other rule nor the load, which still
  // returns 0.
  for (auto [port, tcp] : {std::pair{settings_.serverPort, true}, std::pair{kDiscoveryPort, false}}) {
    if (const char* message = FirewallMessage(SetFirewallRule(firewall_, program, port, tcp)))
      ShowTitledMessage(message);
  }
  return 0;
}

void SettingsStore::SaveSettings(const std::vector<core::MediaFolder>& folders) {
  GuardedVoid("SaveSettings", [&] { SaveSettingsUnguarded(folders); });
}

void SettingsStore::SaveSettingsUnguarded(const std::vector<core::MediaFolder>& folders) {
  if (!HaveFolder()) return;
  profile_->LoadProfile();  // nothing when loaded already
  profile_->SetText(kKeyLastOpenFolder, settings_.lastOpenFolder);
  profile_->SetNumber(kKeyStartProgram, settings_.startProgram);
  profile_->SetNumber(kKeyStartLibraryRebuild, settings_.startLibraryRebuild);
  profile_->SetNumber(kKeyStartUpdateCheck, settings_.startUpdateCheck);
  profile_->SetText(kKeyServerName, settings_.serverName);
  profile_->SetNumber(kKeyServerPort, settings_.serverPort);
  profile_->SaveProfile();
  SaveSharedFolders(folders);
}

int SettingsStore::LoadSharedFolders(const ShowFolderFn& show) {
  return Guarded("LoadSharedFolders", -1, [&] { return LoadSharedFoldersUnguarded(show); });
}

int SettingsStore::LoadSharedFoldersUnguarded(const ShowFolderFn& show) {
  if (!HaveFolder()) return -1;
  if (ReadSharedList(*folder_ + "/" + kSharedListFileName, show) == SharedListRead::Read) return 0;
  bool any = false;
  for (const std::string& path : defaultFolders_) {
    // An entry that is empty, missing or not a directory is passed over without a message.
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    show(path, -1);
    any = true;
  }
  return any ? 0 : -2;
}

int SettingsStore::SaveSharedFolders(const std::vector<core::MediaFolder>& folders) {
  return Guarded("SaveSharedFolders", -1, [&] {
    if (!HaveFolder()) return -1;
    return WriteSharedList(*folder_ + "/" + kSharedListFileName, folders);
  });
}

}  // namespace shell
