// CFtpUpdate: the update state both programs share — the HTTP session, the
// application folder where downloads land, the update service's base URL,
// the parsed descriptor — and the version check.
//
// The update service lives under "<UpdateURL>/update/server/linux" and
// publishes:
//   firmware_<machine>.inf   the descriptor (descriptor.h), per CPU as
//                            uname reports it ("firmware_x86_64.inf")
//   history.txt              the release history the launcher shows
//   <url_name>               the package (a ZIP archive)
//   <url_name>.sig           its detached Ed25519 signature
// Each is fetched into the application folder under the same name.
//
// Threads: an instance belongs to the window thread of its program; the
// launcher's package download runs on the client's own thread (see
// http_client.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "update/descriptor.h"
#include "update/http_client.h"

namespace update {

inline constexpr char kUserAgent[] = "ZanthMediaLauncher";
inline constexpr char kUpdatePath[] = "/update/server/linux";
inline constexpr char kHistoryName[] = "history.txt";
inline constexpr char kSignatureSuffix[] = ".sig";
// The programs, under these names both in their install folder and in the
// application folder.
inline constexpr char kServerProgram[] = "ZanthMediaServer";
inline constexpr char kLauncherProgram[] = "ZanthMediaLauncher";
// What a missing server program counts as.
inline constexpr char kNoVersion[] = "0.0.0.0";
// The part of a downloaded descriptor that is read; a real one is far
// smaller.
inline constexpr std::size_t kMaxDescriptorBytes = 1 << 20;

// The update service's base URL for the "UpdateURL" setting: the setting
// without trailing "/" and with kUpdatePath added; empty (no update source)
// for an empty setting.
std::string UpdateBaseUrl(std::string_view updateUrl);

// "firmware_<machine>.inf" for this machine.
std::string DescriptorName();

// The installed version record. The version resource of other systems has
// eight strings; a Linux program carries only its FileVersion.
struct InstalledVersion {
  std::optional<std::string> fileVersion;
};

enum class ProgressMode {
  Plain = 0,    // a download on its own: 0 to 100 percent
  Package = 1,  // a package download followed by unpacking: 0 to 50 percent
};

class CFtpUpdate {
 public:
  explicit CFtpUpdate(HttpLimits limits = {});

  // Takes the application folder and the application name (the user
  // agent). 1; 0 after the message "text_access_denied" without a folder.
  int PrepareUpdate(const std::optional<std::string>& appFolder);

  // The version of the installed server program: the one in the
  // application folder when there is one, else the one in
  // `installFolder`; "0.0.0.0" when neither exists. A program file without
  // the version section gives no FileVersion.
  InstalledVersion ReadInstalledVersion(const std::string& installFolder) const;

  // Fetches the descriptor, parses it, deletes the local copy and compares
  // its version with `installedVersion`.
  //   1   the descriptor offers a newer version
  //   0   it does not, or no update source is set (no network access then),
  //       or the descriptor could not be fetched ("firmware_failed_connect"
  //       was shown and the empty copy parses to no version)
  //  -1   no session could be opened or the download could not start
  //  -2   the local copy cannot be read (its download showed
  //       "text_write_file_access_denied")
  int CheckDescriptor(const std::optional<std::string>& installedVersion);

  // Closes the HTTP session and forgets the descriptor.
  void ResetUpdate();

  void SetBaseUrl(std::string baseUrl) { baseUrl_ = std::move(baseUrl); }
  const std::string& baseUrl() const noexcept { return baseUrl_; }
  const std::string& appFolder() const noexcept { return appFolder_; }
  const Descriptor& descriptor() const noexcept { return descriptor_; }
  CHttpClient& client() noexcept { return client_; }
  const std::string& applicationName() const noexcept { return applicationName_; }
  ProgressMode progressMode() const noexcept { return progressMode_; }
  void SetProgressMode(ProgressMode mode) noexcept { progressMode_ = mode; }

  // "<base URL>/<name>" and "<application folder>/<name>".
  std::string RemoteUrl(std::string_view name) const;
  std::string LocalPath(std::string_view name) const;

 private:
  CHttpClient client_;
  std::string applicationName_;
  std::string appFolder_;
  std::string baseUrl_;
  ProgressMode progressMode_ = ProgressMode::Plain;
  Descriptor descriptor_;
};

}  // namespace update
