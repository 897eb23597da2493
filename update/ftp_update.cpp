// CFtpUpdate (see ftp_update.h).
#include "update/ftp_update.h"

#include <sys/utsname.h>
#include <unistd.h>

#include "shell/message_box.h"
#include "update/elf_version.h"
#include "update/file_io.h"

namespace update {

std::string UpdateBaseUrl(std::string_view updateUrl) {
  while (!updateUrl.empty() && updateUrl.back() == '/') updateUrl.remove_suffix(1);
  // Tested after the slashes are gone, so a setting of only "/" also counts as no update source.
  if (updateUrl.empty()) return {};
  return std::string(updateUrl) + kUpdatePath;
}

std::string DescriptorName() {
  struct utsname names {};
  // A failed uname gives an empty string, which IsPlainFileName refuses, so the result is
  // "firmware_unknown.inf".
  std::string machine = uname(&names) == 0 ? names.machine : "";
  // The machine name comes from the kernel, but it becomes part of a file
  // name: keep it plain.
  if (!IsPlainFileName(machine)) machine = "unknown";
  return "firmware_" + machine + ".inf";
}

CFtpUpdate::CFtpUpdate(HttpLimits limits) : client_(limits) {}

int CFtpUpdate::PrepareUpdate(const std::optional<std::string>& appFolder) {
  if (!appFolder || appFolder->empty()) {
    shell::ShowLanguageMessage("text_access_denied");
    return 0;
  }
  appFolder_ = *appFolder;
  applicationName_ = kUserAgent;
  return 1;
}

InstalledVersion CFtpUpdate::ReadInstalledVersion(const std::string& installFolder) const {
  for (const std::string& folder : {appFolder_, installFolder}) {
    if (folder.empty()) continue;
    std::string program = folder + "/" + kServerProgram;
    // The first program file found decides, even when it has no version section; fileVersion is
    // then empty and IsNewer answers 0 for it.
    if (IsRegularFile(program)) return InstalledVersion{ReadEmbeddedVersion(program)};
  }
  // Reads as four zeros, so any offered version above that counts as newer.
  return InstalledVersion{std::string(kNoVersion)};
}

int CFtpUpdate::CheckDescriptor(const std::optional<std::string>& installedVersion) {
  client_.CloseSession();
  // The session is opened before the base URL is looked at, so -1 can come back even without an
  // update source.
  if (client_.OpenSession(applicationName_) == 0) return -1;
  // Without an update source there is nothing to ask, and no network
  // access happens.
  if (baseUrl_.empty()) return 0;
  const std::string name = DescriptorName();
  const std::string local = LocalPath(name);
  progressMode_ = ProgressMode::Plain;
  if (client_.Download(local, RemoteUrl(name), ProgressFn{}) == 0) return -1;
  std::optional<std::string> text = ReadFileHead(local, kMaxDescriptorBytes);
  if (!text) return -2;
  // Replaces the earlier descriptor as a whole; the returns above leave it as it was.
  descriptor_ = ParseDescriptor(*text);
  unlink(local.c_str());
  return IsNewer(installedVersion, descriptor_.version);
}

// The application folder, base URL and progress mode stay set, so CheckDescriptor can run again
// without another PrepareUpdate.
void CFtpUpdate::ResetUpdate() {
  client_.CloseSession();
  descriptor_ = Descriptor{};
}

std::string CFtpUpdate::RemoteUrl(std::string_view name) const { return baseUrl_ + "/" + std::string(name); }

std::string CFtpUpdate::LocalPath(std::string_view name) const { return appFolder_ + "/" + std::string(name); }

}  // namespace update
