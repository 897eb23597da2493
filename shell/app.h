// ZanthMediaServerApp: the application object of the media server program.
//
// It owns the pieces of the running program and puts them together: the
// language table, the settings, the single-instance lock, the drive and
// address watchers, the server control (server_control.h), the
// shared-folder list with its job batches (shared_folders.h) and the
// window commands (window_commands.h). It runs the start-up sequence
// (Initialize: windows, single instance, LoadSettings, BindControls,
// StartUp) and the exit sequence, and it is the target of the process-wide
// hooks. It reaches the windows only through the window layer (window.h).
//
// Threads. The window thread constructs the object, runs Initialize, the
// loop (WindowLayer::Run with this object as its events) and Exit. Other
// threads call in through the hooks: the library job thread
// (OnScanEntry, OnJobStatus), the HTTP workers (OnConnectionEvent), the
// address watcher (OnNetworkChange), and the batch worker runs folder
// jobs. Every report that touches the window is posted to the window
// thread with its own copy of the path; every call into the core's control
// operations runs under the core lock of ServerControl, so calls from the
// window thread, the address watcher and the batch worker never overlap.
//
// Hooks. The constructor fills the core's hook table and the shell's
// (ShellHooks) with forwarders to the slots of the object named by the
// process-wide application pointer; Exit and the destructor clear that
// pointer first, after which every hook does nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/server.h"
#include "library/change_notifier.h"
#include "shell/drive_notifier.h"
#include "shell/enviroment_xml.h"
#include "shell/firewall.h"
#include "shell/language_xml.h"
#include "shell/scan_progress.h"
#include "shell/server_control.h"
#include "shell/settings.h"
#include "shell/shared_folders.h"
#include "shell/single_instance.h"
#include "shell/window.h"
#include "shell/window_commands.h"
#include "update/build_version.h"

namespace shell {

// Version shown in control 303 and written into the device identity: the
// build's version, the one embedded in the program file.
inline constexpr const char* kProgramVersion = update::kBuildVersion;
inline constexpr const char* kServerTitle = kWindowTitle;
// The exit status of a program that cannot serve: its ports cannot be
// opened, or the library file cannot be made. The reason was shown first.
inline constexpr int kExitCannotServe = 3;

// Hooks of the notifiers that live in the shell (the folder watcher's file
// and folder changes, the drive notifier). Each may be null and is then
// skipped; each runs on the thread that reports.
using FileChangeHookFn = void (*)(int action, const char* path, const char* otherPath, int value);
using FolderChangeHookFn = void (*)(int action, const char* path, const char* otherPath, int value);
// kind 0: the storage at `mountPoint` went away; 1: it arrived.
using DriveChangeHookFn = void (*)(int kind, const char* mountPoint);

struct ShellHookTable {
  std::atomic<FileChangeHookFn> fileChange{nullptr};
  std::atomic<FolderChangeHookFn> folderChange{nullptr};
  std::atomic<DriveChangeHookFn> driveChange{nullptr};
};
ShellHookTable& ShellHooks() noexcept;

// What the program entry hands the application.
struct AppOptions {
  // The application folder; nothing when it is unknown.
  std::optional<std::string> appFolder;
  // Default files (language files, skin) copied into the application
  // folder when it lacks them; empty: none.
  std::string resourceFolder;
  // Null: the machine's firewall.
  FirewallBackend* firewall = nullptr;
  // Folders shared when there is no usable folder list.
  std::vector<std::string> defaultFolders = DefaultMusicFolders();
  // Command-line values, as if typed into the name and port boxes.
  std::optional<std::string> serverName;
  std::optional<int> serverPort;
  // True when the command line adds folders after start-up: a missing
  // default folder then does not end the program.
  bool foldersFollow = false;
  // Watch the machine's addresses and mount table (tests may turn the
  // watchers off).
  bool watchAddresses = true;
  bool watchMounts = true;
  // Follow the changes inside the shared folders (inotify).
  bool watchChanges = true;
  std::string mountInfoPath = "/proc/self/mountinfo";
  // Called after each successful network start with the port (window
  // thread or a hook's thread).
  std::function<void(int port)> serving;
  // The command line's --verbose: the log records at least debug level and
  // every record also goes to standard error.
  bool verbose = false;
  // The update service's address in place of the "UpdateURL" setting.
  std::optional<std::string> updateUrl;
  // Where library jobs report their progress (headless, on standard
  // error); null: nowhere. Called on the library job thread.
  ScanProgress* scanProgress = nullptr;
  // The autostart entry the "start program" box writes and removes;
  // nothing: the box only keeps its check.
  std::optional<std::string> autostartEntry;
};

class ZanthMediaServerApp : public WindowEvents {
 public:
  ZanthMediaServerApp(WindowLayer& window, AppOptions options);
  ~ZanthMediaServerApp() override;
  ZanthMediaServerApp(const ZanthMediaServerApp&) = delete;
  ZanthMediaServerApp& operator=(const ZanthMediaServerApp&) = delete;

  // Copies the default files, builds the environment (the language table
  // and, for a backend with windows, the skin), creates the windows, takes
  // the single instance, then LoadSettings, BindControls and StartUp. 0,
  // or negative to end the program (its message is shown).
  int Initialize(std::string_view languageCode);
  // What Initialize returns when files.db was written by a newer version:
  // the program ends with a failure status and leaves the file alone.
  static constexpr int kNewerLibrary = -4;
  // The settings (defaults, port rule) and the firewall rules. 0 / -1.
  int LoadSettings();
  // Checks the 19 controls and writes their first contents. 0, or -1
  // when one is missing (no message box; a line on standard error names
  // the id).
  int BindControls();
  // First start of the core: watchers, folder list, identity,
  // InitServer, then the network or a rebuild. A usable library is served
  // at once and rescanned in the background (what changed on disk while
  // the program was not running). 0; -1 without a main window; -2 when the
  // folder list cannot be loaded; -3 when the change watcher cannot start;
  // kNewerLibrary when the library is of a newer schema.
  int StartUp();

  // The exit sequence after the loop has ended: hooks fall silent, the
  // settings and folder list are saved, the core is shut down, the windows
  // released. Runs once; the destructor runs it when it has not run.
  void Exit();
  // The stopping part of Exit: drops the drive watch, stops the address
  // and change watchers and the periodic rescan, aborts a library job,
  // stops the network service and shuts the core down.
  void Shutdown();

  // --- Server control and folder operations (server_control.h,
  // shared_folders.h) -----------------------------------------------------
  int RestartServer() { return server_.RestartServer(); }
  int RebuildCommand() { return server_.RebuildCommand(); }
  int ResetCommand() { return server_.ResetCommand(); }
  void OnNameChange() { server_.OnNameChange(); }
  void OnPortChange() { server_.OnPortChange(); }
  int AddSharedFolder(std::string_view path) { return folders_.AddSharedFolder(path); }

  // --- Slots (window_commands.h for the window's) -------------------------
  void OnCommand(int id) override { commands_.OnCommand(id); }
  // Drive changes go to DriveChangeHook, everything else to the window
  // commands.
  int OnWindowMessage(const PostedMessage& message) override;
  bool Busy() const override { return commands_.Busy(); }
  void OnDropFiles(const std::vector<std::string>& paths) override { commands_.OnDropFiles(paths); }
  void OnEditFinished(int id) override { commands_.OnEditFinished(id); }
  void OnListClick(int row, int column) override { commands_.OnListClick(row, column); }
  void OnSelectionChange(int id, int index) override { commands_.OnSelectionChange(id, index); }
  // 1 asks the scan to skip `path` (a file that is not audio).
  virtual int OnScanEntry(const char* path, int value);
  virtual void OnJobStatus(const char* path, int status, int value);
  virtual void OnConnectionEvent(const char* address, int kind, int tag);
  // File and folder changes inside the shared folders, from the change
  // watcher's thread. A file event is taken only for an audio file: added
  // (1) is added or read again, removed (2) leaves the library, renamed (5)
  // keeps its objects under the new path (`otherPath`). A folder added (1)
  // or removed (2) queues a background scan or removal job (run after a
  // job that runs; the server keeps serving); renamed (5) is renamed in
  // the library.
  virtual void OnFileChange(int action, const char* path, const char* otherPath, int value);
  virtual void OnFolderChange(int action, const char* path, const char* otherPath, int value);
  virtual void OnDriveChange(int kind, const char* mountPoint);
  virtual void OnNetworkChange();

  // --- Inspection -------------------------------------------------------
  Settings& settings() noexcept { return store_.settings(); }
  int ConnectionCount() const noexcept { return server_.ConnectionCount(); }
  bool BatchRunning() const noexcept { return folders_.BatchRunning(); }
  std::vector<std::string> ParkedFolders() const { return folders_.ParkedFolders(); }
  std::vector<std::string> UnavailableFolders() const { return folders_.UnavailableFolders(); }
  std::vector<core::MediaFolder> FoldersToSave() const { return folders_.FoldersToSave(); }
  library::FileBrowserChangeNotifier& ChangeNotifier() noexcept { return *changes_; }

 private:
  void SaveSettings();
  void StartPeriodicRescan(int minutes);
  void StopPeriodicRescan();

  WindowLayer& window_;
  AppOptions options_;
  // Declared before the parts that reach the window, so that the skin's
  // records outlive them.
  EnviromentXML environment_;
  SettingsStore store_;
  SingleInstance instance_;
  DriveNotifier drives_;
  std::unique_ptr<core::NetworkChangeNotifier> addresses_;
  std::unique_ptr<library::FileBrowserChangeNotifier> changes_;
  ServerControl server_;
  SharedFolders folders_;
  WindowCommands commands_;
  bool settingsLoaded_ = false;
  bool exited_ = false;

  // The periodic rescan (setting RescanMinutes).
  std::mutex rescanMutex_;
  std::condition_variable rescanWake_;
  bool rescanStop_ = false;  // guarded by rescanMutex_
  std::thread rescanThread_;
};

}  // namespace shell
