// ZanthMediaLauncher's flow: make the application folder, read whether to
// look for updates, ask the update service, offer a newer version with its
// history, and on the user's word download, verify and unpack the package
// and start the server program; without an update start the server at once.
//
// The flow talks to its window through LauncherView, so the same flow
// drives the Qt window and the headless form.
//
// Threads. The window thread (the one that calls Start) runs the start
// sequence, the loop and the update button. The package download, the
// unpacking and the start of the server after an update run on the HTTP
// client's download thread, which reports to the view from there.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "launcher/progress.h"
#include "shell/language_xml.h"
#include "update/ftp_update.h"

namespace launcher {

// What the flow needs of its window.
class LauncherView {
 public:
  virtual ~LauncherView() = default;
  // Window thread. Makes the (hidden) window. 0, or -1 when it cannot be made.
  virtual int Create() = 0;
  // Window thread. Shows the offer: the two version lines, the history and
  // the update button, which calls `onUpdate` when pressed.
  virtual void ShowOffer(const std::string& installedLine, const std::string& offeredLine, const std::string& history,
                         std::function<void()> onUpdate) = 0;
  // Window thread. Runs until the window closes; the exit code.
  virtual int Run() = 0;
  // Window thread. The package download started (the button goes, the
  // progress bar comes) or could not start (the button says so).
  virtual void DownloadStarted(bool started) = 0;
  // Any thread. A progress event and its text (empty: the text stays).
  virtual void ShowProgress(const Progress& progress, const std::string& text) = 0;
  // Any thread. The download thread's work is over, whatever its outcome.
  virtual void DownloadEnded() = 0;
  // Any thread. The server program was started.
  virtual void ServerStarted(const std::string& program, pid_t pid) = 0;
  // Any thread. Closes the window; the loop ends.
  virtual void Close() = 0;
};

struct LauncherOptions {
  // The language code from the command line; empty means "en".
  std::string languageCode;
  // The update service's address in place of the "UpdateURL" setting.
  std::optional<std::string> updateUrl;
  // The application folder; nothing when it is unknown.
  std::optional<std::string> appFolder;
  // The launcher's own folder: the server program beside it, and the
  // publisher's key "update_key.pem".
  std::string installFolder;
  // Where the language files are; the publisher's key when the install
  // folder has none (an installed package keeps it with the resources).
  std::string resourceFolder;
  update::HttpLimits limits;
};

// The publisher's key file: "update_key.pem" in the install folder when
// there is one, else the one in the resource folder (which need not exist:
// then no package is unpacked).
std::string PublicKeyPath(const LauncherOptions& options);

// The installed version as the window shows it: a final double quote
// removed.
std::string ShownInstalledVersion(const std::string& version);

// The history as the history box shows it: a CR before every LF that has
// none.
std::string HistoryText(std::string_view text);

// The longest history that is shown; the rest is cut.
inline constexpr std::size_t kMaxHistoryBytes = 1 << 20;

class Launcher {
 public:
  Launcher(LauncherView& view, LauncherOptions options);
  // Stops and waits for a download that still runs.
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The start sequence, and with an offer the view's loop. The exit code:
  // 0 when the server program started or the user closed the window, 1
  // when the launcher ended on a failure (its message was shown), or what
  // the view's loop returned.
  int Start();

  // Window thread: the update button. Starts the package download.
  void OnUpdateButton();

  // Starts the server program with the locale's language code: the one an
  // update put into the application folder, else the one beside the
  // launcher. 0, or 1 after the message "text_administrator_access".
  int StartServer();

 private:
  void OnDownloadProgress(const update::DownloadProgress& progress);
  void Report(const Progress& progress);
  std::string FetchHistory();
  std::string ServerProgram() const;

  LauncherView& view_;
  LauncherOptions options_;
  std::unique_ptr<shell::LanguageXML> language_;
  update::CFtpUpdate updater_;
  std::string packageName_;
};

}  // namespace launcher
