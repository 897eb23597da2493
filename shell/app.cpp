// ZanthMediaServerApp (see app.h): construction and the hook table, the
// start-up and exit sequences, and the hook targets.
#include "shell/app.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/log_settings.h"
#include "core/text.h"
#include "library/changes.h"
#include "library/library.h"
#include "library/library_control.h"
#include "library/scan.h"
#include "shell/app_folder.h"
#include "shell/control_text.h"
#include "shell/environment.h"
#include "upnp/media_server.h"

namespace shell {
namespace {

// The hook tables hold plain function pointers with no object argument, so the forwarders below
// reach the app through this pointer. It is null until a constructor reaches its last statement,
// and again once Exit or the destructor has cleared it; a hook called then does nothing.
std::atomic<ZanthMediaServerApp*> gApp{nullptr};

// --- Forwarders of the hook tables ----------------------------------------

int ForwardScanEntry(const char* path, int value) {
  // Loaded once into a local, so the test and the call use the same pointer even if Exit clears
  // gApp in between. With no app the caller gets 0, which is also OnScanEntry's answer for an
  // audio file.
  ZanthMediaServerApp* app = gApp.load();
  return app ? app->OnScanEntry(path, value) : 0;
}

void ForwardJobStatus(const char* path, int status, int value) {
  if (ZanthMediaServerApp* app = gApp.load()) app->OnJobStatus(path, status, value);
}

void ForwardConnectionEvent(const char* address, int kind, int tag) {
  if (ZanthMediaServerApp* app = gApp.load()) app->OnConnectionEvent(address, kind, tag);
}

void ForwardNetworkChange() {
  if (ZanthMediaServerApp* app = gApp.load()) app->OnNetworkChange();
}

void ForwardFileChange(int action, const char* path, const char* otherPath, int value) {
  if (ZanthMediaServerApp* app = gApp.load()) app->OnFileChange(action, path, otherPath, value);
}

void ForwardFolderChange(int action, const char* path, const char* otherPath, int value) {
  if (ZanthMediaServerApp* app = gApp.load()) app->OnFolderChange(action, path, otherPath, value);
}

// Given to the change notifier in place of ForwardFileChange itself: the target is looked up on
// each call, so a replaced or cleared table entry takes effect at once. The usual path runs from
// here through ForwardFileChange and OnFileChange to library::ApplyFileChange.
void ForwardFileHook(int action, const char* path, const char* otherPath, int value) {
  if (FileChangeHookFn hook = ShellHooks().fileChange.load()) hook(action, path, otherPath, value);
}

void ForwardFolderHook(int action, const char* path, const char* otherPath, int value) {
  if (FolderChangeHookFn hook = ShellHooks().folderChange.load()) hook(action, path, otherPath, value);
}

// Called from the constructor's initialiser list, before the table is filled. That works because
// the options name the two lookups above, not the table's present contents.
library::FileBrowserChangeNotifier::Options NotifierOptions() {
  library::FileBrowserChangeNotifier::Options options;
  options.fileChange = ForwardFileHook;
  options.folderChange = ForwardFolderHook;
  return options;
}

void ForwardDriveChange(int kind, const char* mountPoint) {
  if (ZanthMediaServerApp* app = gApp.load()) app->OnDriveChange(kind, mountPoint);
}

FirewallBackend& FirewallOf(const AppOptions& options) {
  return options.firewall ? *options.firewall : SystemFirewall();
}

}  // namespace

// The function-local static is built on first use, so the table can be reached whatever the order
// in which globals are initialised.
ShellHookTable& ShellHooks() noexcept {
  static ShellHookTable table;
  return table;
}

// --- Construction ------------------------------------------------------------

ZanthMediaServerApp::ZanthMediaServerApp(WindowLayer& window, AppOptions options)
    : window_(window),
      options_(std::move(options)),
      store_(options_.appFolder, FirewallOf(options_), options_.defaultFolders),
      addresses_(std::make_unique<core::NetworkChangeNotifier>()),
      changes_(std::make_unique<library::FileBrowserChangeNotifier>(NotifierOptions())),
      server_(
          window_, store_, FirewallOf(options_), options_.appFolder.value_or("") + "/" + kServerProgramName,
          options_.serving, [this] { folders_.ForgetParkedFolders(); }, [this] { window_.Quit(kExitCannotServe); }),
      folders_(window_, store_, server_, changes_.get()),
      commands_(window_, store_.settings(), server_, folders_, UpdateSource{options_.appFolder, options_.updateUrl},
                options_.autostartEntry) {
  // Both tables are shared by the whole process: a second app would overwrite these entries, and
  // either destructor would clear them for both. One app object may exist at a time.
  core::Hooks& hooks = core::ServerHooks();
  hooks.scanProgress = ForwardScanEntry;
  hooks.jobStatus = ForwardJobStatus;
  hooks.connectionEvent = ForwardConnectionEvent;
  hooks.networkChange = ForwardNetworkChange;
  ShellHookTable& shellHooks = ShellHooks();
  shellHooks.fileChange = ForwardFileChange;
  shellHooks.folderChange = ForwardFolderChange;
  shellHooks.driveChange = ForwardDriveChange;
  SetMessageSink(&window_);
  // Set last: until then the forwarders find null and drop their events, so none reaches an object
  // still under construction.
  gApp = this;
}

ZanthMediaServerApp::~ZanthMediaServerApp() {
  // A failed compare_exchange_strong writes the current value into its first argument, hence the
  // local copy of `this`. The pointer is cleared only while it still names this object.
  ZanthMediaServerApp* self = this;
  gApp.compare_exchange_strong(self, nullptr);
  if (!exited_) {
    // Initialisation ended early: stop what was started, save nothing.
    folders_.Close();
    Shutdown();
    instance_.Release();
    // The windows hold the skin's records, which go with this object.
    window_.Release();
  }
  core::ServerHooks() = core::Hooks{};
  ShellHooks().fileChange = nullptr;
  ShellHooks().folderChange = nullptr;
  ShellHooks().driveChange = nullptr;
  SetMessageSink(nullptr);
}

// --- Start-up ----------------------------------------------------------------

int ZanthMediaServerApp::Initialize(std::string_view languageCode) {
  const std::optional<std::string>& folder = options_.appFolder;
  // Done before BuildEnvironment, which is handed the same folder.
  if (folder && CreateFolderPrivate(*folder) && !options_.resourceFolder.empty())
    CopyMissingFiles(options_.resourceFolder, *folder);

  // The missing folder must be ruled out first, because the second operand dereferences it. Past
  // this block `folder` holds a value, and the Acquire call below relies on that.
  if (!folder || environment_.BuildEnvironment(languageCode, *folder, window_.UsesSkin()) != 0) {
    // Without a language table the caption cannot be looked up.
    ShowMessage(environment_.HasLanguage() ? Lookup("server_title") : kServerTitle, "Error Occurred 2");
    return -1;
  }
  if (window_.CreateWindows(environment_.skin()) != 0) {
    ShowTitledMessage("Error Occurred 3");
    return -1;
  }
  if (!window_.HasMainWindow()) {
    ShowTitledMessage("Error Occurred 4");
    return -1;
  }
  // The callback answers true only when the main window was hidden, after posting a request to
  // show it. With the window already visible it posts nothing and answers false.
  bool held = instance_.Acquire(*folder, [this] {
    bool hidden = !window_.MainWindowVisible();
    if (hidden) window_.Post(PostedMessage{WindowMessage::ShowWindow, std::nullopt, 0});
    return hidden;
  });
  if (!held) {
    ShowLanguageMessage("server_already_running");
    return -1;
  }
  // The program never raises its rights: the administrator test passes and
  // there is no second start with raised rights.
  if (int result = LoadSettings(); result < 0) return result;
  // Fills the controls from the settings, so it comes after LoadSettings. It also comes before the
  // overrides below, whose text in the window it would otherwise replace with the stored values.
  if (int result = BindControls(); result < 0) return result;
  // An override goes into the setting and the control alike: SaveSettings reads the name and port
  // back from the controls, so one placed in the settings alone would be lost at exit.
  if (options_.serverName) {
    settings().serverName = *options_.serverName;
    window_.SetText(control::kServerName, *options_.serverName);
  }
  if (options_.serverPort) {
    settings().serverPort = *options_.serverPort;
    window_.SetText(control::kServerPort, std::to_string(*options_.serverPort));
    server_.OpenFirewallPort(*options_.serverPort);
  }
  return StartUp();
}

int ZanthMediaServerApp::LoadSettings() {
  int result = store_.LoadSettings();
  // Exit saves only when this is true, so a start that failed before or during the load does not
  // replace the stored settings with values never read from them.
  settingsLoaded_ = result == 0;
  return result;
}

int ZanthMediaServerApp::BindControls() {
  // The whole list is checked before the first control is written, so a skin that lacks one fails
  // with its id named and nothing half filled.
  for (int id : kRequiredControls) {
    if (window_.HasControl(id)) continue;
    std::fprintf(stderr, "The main window of the skin has no control with id %d: the program cannot run.\n", id);
    core::Log(core::Facility::General, core::LogLevel::Error, "the skin has no control %d", id);
    return -1;
  }
  const Settings& s = settings();
  window_.SetBackColour(control::kStatusLamp, kLampStopped);
  char text[kMaxText + 1];
  // snprintf cuts a text that is too long to kMaxText bytes and still ends it with a null.
  std::snprintf(text, sizeof text, "%s - %s", Lookup("serverName"), Lookup("server_status_off"));
  window_.SetText(control::kStatusText, text);
  window_.SetText(control::kServerName, s.serverName);
  window_.SetText(control::kServerPort, std::to_string(s.serverPort));
  std::snprintf(text, sizeof text, "v%s", kProgramVersion);
  window_.SetText(control::kVersion, text);
  window_.SetCheck(control::kStartProgram, s.startProgram);
  window_.SetCheck(control::kStartLibraryRebuild, s.startLibraryRebuild);
  window_.SetCheck(control::kStartUpdateCheck, s.startUpdateCheck);
  window_.ShowControl(control::kStopScan, false);
  return 0;
}

// Expects the window made and the settings loaded. Starts the watchers, loads the shared folders,
// configures the core, then serves the library or rebuilds it. Initialize passes the result on
// unchanged: -1 means no main window, -2 no usable folders, -3 that changes cannot be watched.
int ZanthMediaServerApp::StartUp() {
  if (!window_.HasMainWindow()) return -1;
  if (options_.watchMounts) {
    bool watching = drives_.Start(
        [this](DriveEvent event, const std::string& mountPoint) {
          // The callback only posts. The change is dealt with when OnWindowMessage receives the
          // message and sends it through the driveChange hook to OnDriveChange.
          window_.Post(PostedMessage{WindowMessage::DriveChange, mountPoint, static_cast<int>(event)});
        },
        options_.mountInfoPath);
    if (!watching) core::Log(core::Facility::General, core::LogLevel::Warn, "the mount table cannot be watched");
  }
  if (options_.watchAddresses && !addresses_->Running()) addresses_->StartAddressWatcher();
  if (options_.watchChanges && changes_->StartWatching(0) == 0) return -3;

  // Held until StartUp returns, so other work that takes this lock waits until the folders,
  // identity and configuration are in place.
  auto lock = server_.Serialise();
  int loaded = store_.LoadSharedFolders(
      [this](const std::string& path, std::int32_t stamp) { folders_.ShowSharedFolder(path, stamp); });
  // With foldersFollow set, a nonzero result is accepted, because folders are still to come.
  // Without it, any nonzero result ends the start with -2, though the message is shown only when
  // the load itself gave -2.
  if (loaded != 0 && !options_.foldersFollow) {
    // Nothing is shared and the command line adds nothing.
    if (loaded == -2) ShowTitledMessage(kNoMusicFolderText);
    return -2;
  }

  Settings& s = settings();
  core::DeviceIdentity& id = core::Identity();
  id.friendlyName.Set(s.serverName);
  id.manufacturer.Set("Tolvan Ltd");
  id.modelName.Set(kServerTitle);
  id.modelDescription.Set(kServerTitle);
  id.modelNumber.Set(kProgramVersion);
  id.serialNumber.Set("00000000000000");
  core::SetLibraryFolder(".");

  core::ServerConfig config;
  config.port = s.serverPort;
  config.notifyInterval = 300;
  config.language = LocaleText();
  // Verbose raises the level to at least Debug; a stored level already above that is kept.
  config.logLevel = static_cast<int>(options_.verbose ? std::max(s.logLevel, core::LogLevel::Debug) : s.logLevel);
  if (options_.appFolder) config.logPath = *options_.appFolder + "/log.txt";
  config.followExternalLinks = s.followExternalLinks == 1;
  // Accepts 1025 to 65534; 80 or 65535, for example, becomes kDefaultServerPort. The control is
  // rewritten as well, because SaveSettings would otherwise read the refused number back from it.
  if (config.port < 1025 || config.port > 65534) {
    config.port = kDefaultServerPort;
    s.serverPort = kDefaultServerPort;
    window_.SetText(control::kServerPort, std::to_string(kDefaultServerPort));
  }
  // With --verbose every record shows on standard error from the start.
  core::SetLogMirror(options_.verbose ? stderr : nullptr);
  if (!server_.InitCore(config)) {
    ShowLanguageMessage("server_initialize_failed");
    return 0;
  }
  upnp::InstallMediaServer();
  library::InstallLibraryService();

  // Zero or less leaves periodic rescans off. The thread waits a full period first, so a value of
  // 30 queues nothing until 30 minutes from here.
  if (s.rescanMinutes > 0) StartPeriodicRescan(s.rescanMinutes);
  const bool usable = library::LibraryCheck() == 1;
  // Returning here keeps a library with a newer schema away from RebuildLibrary below.
  if (!usable && library::LastLibraryFault() == library::LibraryFault::NewerSchema) {
    ShowTitledMessage(
        "The library (files.db) was written by a newer version of the program and is left as it is. Start that "
        "version, or move files.db away to make a new library.");
    return kNewerLibrary;
  }
  if (usable && s.startLibraryRebuild == 0) {
    server_.StartServer();
    // What changed on disk while the program was not running: every shared
    // folder is walked again while the library is served (unchanged files
    // cost a look at their time).
    if (!core::MediaFolders().empty())
      core::QueueLibraryJob("", static_cast<int>(core::JobType::ScanAll), "", core::kBackgroundJobArgument);
    return 0;
  }
  // A library that did not exist yet is made new and empty: players may
  // browse it while the first scan fills it. Only replacing a library that
  // held something (a rebuild asked for, a file that failed its check)
  // keeps the server stopped until the scan has ended.
  const library::LibraryFault fault = library::LastLibraryFault();
  const bool firstLibrary = fault == library::LibraryFault::Missing || fault == library::LibraryFault::Empty;
  server_.ShowStatus(false);
  int rebuilt = server_.RebuildLibrary();
  // A negative result other than kLibraryCannotBeMade still starts the server for a first library:
  // with no shared folder yet, it is merely empty.
  if (firstLibrary && rebuilt != library::kLibraryCannotBeMade) server_.StartServer();
  if (rebuilt == library::kLibraryCannotBeMade) {
    // Nothing could be listed or served: say where, and end.
    std::error_code error;
    std::filesystem::path file = std::filesystem::absolute(core::LibraryFolder() + "/files.db", error);
    // Normalising tidies the "." set as library folder above: /data/./files.db is shown as
    // /data/files.db.
    ShowTitledMessage(std::string(Lookup("db_check_failed")) + " (" + file.lexically_normal().string() + ")");
    window_.Quit(kExitCannotServe);
    return 0;
  }
  if (rebuilt < 0) {
    // With no folder yet (the command line adds them next) the new, empty
    // library is all there is to make.
    if (!(options_.foldersFollow && core::MediaFolders().empty())) ShowLanguageMessage("db_check_failed");
  }
  return 0;
}

// --- Exit --------------------------------------------------------------------

void ZanthMediaServerApp::Exit() {
  // Makes a second call harmless and tells the destructor that the stopping has been done.
  if (exited_) return;
  exited_ = true;
  ZanthMediaServerApp* self = this;
  gApp.compare_exchange_strong(self, nullptr);

  // A batch worker waiting for its next job ends; one inside a job finishes
  // it first (the library job it starts is aborted below).
  folders_.Close();
  // Must come before the window is released, since SaveSettings reads the controls.
  if (settingsLoaded_) SaveSettings();
  Shutdown();
  window_.Release();
  folders_.ForgetParkedFolders();
  instance_.Release();
}

void ZanthMediaServerApp::SaveSettings() {
  // The address watcher still runs and reads the server name.
  auto lock = server_.Serialise();
  Settings& s = settings();
  // A control that yields no usable value leaves its setting as it was: a negative check state, no
  // text, or a port that is not a decimal number. The port's range is not tested here; StartUp
  // does that at the next start.
  if (int check = window_.GetCheck(control::kStartProgram); check >= 0) s.startProgram = check;
  if (int check = window_.GetCheck(control::kStartLibraryRebuild); check >= 0) s.startLibraryRebuild = check;
  if (int check = window_.GetCheck(control::kStartUpdateCheck); check >= 0) s.startUpdateCheck = check;
  if (std::optional<std::string> name = window_.GetText(control::kServerName)) s.serverName = *name;
  if (std::optional<std::string> port = window_.GetText(control::kServerPort))
    if (std::optional<int> value = ReadDecimal(*port)) s.serverPort = *value;
  store_.SaveSettings(folders_.FoldersToSave());
}

// Shared by Exit and the destructor. The sources of new work are stopped first and the core last,
// because the rescan thread and the change notifier call into what ShutdownCore closes.
void ZanthMediaServerApp::Shutdown() {
  drives_.Stop();
  StopPeriodicRescan();
  // Its thread calls into the library, which the core's shutdown closes.
  changes_->Stop();
  // The watcher's thread may be waiting for the core lock: it is stopped
  // without holding it.
  addresses_->Stop();
  server_.ShutdownCore();
}

// --- Slots -------------------------------------------------------------------

int ZanthMediaServerApp::OnWindowMessage(const PostedMessage& message) {
  switch (message.code) {
    case WindowMessage::DriveChange:
      // A drive change counts as handled, with 1, even when the hook is cleared or the message
      // carries no path.
      if (DriveChangeHookFn hook = ShellHooks().driveChange.load(); hook && message.path)
        hook(message.value, message.path->c_str());
      return 1;
    default: return commands_.OnWindowMessage(message);
  }
}

// Returns 1 only for a file that is not audio. Audio files give 0, and so does whatever
// ClassifyPath does not call a file, which is noted as a folder.
int ZanthMediaServerApp::OnScanEntry(const char* path, int) {
  std::string_view text = path ? path : "";
  PathKind kind = ClassifyPath(text);
  if (kind == PathKind::File) {
    const bool audio = library::IsAudioFile(text);
    if (audio) {
      core::NoteScanFile();
      if (options_.scanProgress) options_.scanProgress->File(text);
    }
    return audio ? 0 : 1;
  }
  core::NoteScanFolder(text);
  if (options_.scanProgress) options_.scanProgress->Folder(text);
  // Posted for folders, not for single files. The path is copied because the message is handled
  // after this call has returned.
  window_.Post(PostedMessage{WindowMessage::JobProgress, std::string(text), 0});
  return 0;
}

void ZanthMediaServerApp::OnJobStatus(const char* path, int status, int value) {
  // The library's own jobs (rescans, changes found on disk) run beside the
  // user's and leave the window's job state alone.
  if (value == core::kBackgroundJobArgument) return;
  // The progress object is told directly, during this call, while the window learns of the same
  // step through a posted message.
  if (ScanProgress* progress = options_.scanProgress) {
    std::string_view text = path ? path : "";
    if (status == 1) {
      // Copies the paths, so the progress object gets a list of its own as it stood when the job
      // started.
      std::vector<std::string> shared;
      for (const core::MediaFolder& folder : core::MediaFolders()) shared.push_back(folder.path);
      progress->JobStarted(text, std::move(shared));
    } else if (status == 2) {
      progress->NextSharedFolder(text);
    } else if (status == 3) {
      progress->JobEnded();
    }
  }
  WindowMessage code;
  // Statuses 1, 2 and 3 become started, progress and ended; any other number posts nothing.
  switch (status) {
    case 1: code = WindowMessage::JobStarted; break;
    case 2: code = WindowMessage::JobProgress; break;
    case 3: code = WindowMessage::JobEnded; break;
    default: return;
  }
  // A null path stays an absent value, distinct from an empty string.
  std::optional<std::string> copy;
  if (path) copy = path;
  window_.Post(PostedMessage{code, std::move(copy), value});
}

void ZanthMediaServerApp::OnConnectionEvent(const char*, int kind, int) { server_.OnConnectionEvent(kind); }

void ZanthMediaServerApp::OnFileChange(int action, const char* path, const char* otherPath, int value) {
  library::ApplyFileChange(action, path, otherPath, value);
}

void ZanthMediaServerApp::OnFolderChange(int action, const char* path, const char* otherPath, int value) {
  library::ApplyFolderChange(action, path, otherPath, value);
}

void ZanthMediaServerApp::StartPeriodicRescan(int minutes) {
  // An earlier thread is joined first: assigning to a std::thread that is still joinable
  // terminates the process.
  StopPeriodicRescan();
  {
    std::lock_guard lock(rescanMutex_);
    // StopPeriodicRescan left the flag true; without this reset the new thread would end at its
    // first test.
    rescanStop_ = false;
  }
  rescanThread_ = std::thread([this, minutes] {
    std::unique_lock lock(rescanMutex_);
    // wait_for gives false when the period passes with no stop, which runs the body, and true once
    // rescanStop_ is set, which ends the thread. Spurious wake-ups are absorbed by the predicate.
    // The mutex is free during the wait but held in the body, so a stop requested there waits
    // until the job is queued.
    while (!rescanWake_.wait_for(lock, std::chrono::minutes(minutes), [this] { return rescanStop_; })) {
      // A rescan still running (or any job) is not doubled.
      if (!core::LibraryJobBusy() && !core::MediaFolders().empty())
        core::QueueLibraryJob("", static_cast<int>(core::JobType::ScanAll), "", core::kBackgroundJobArgument);
    }
  });
}

void ZanthMediaServerApp::StopPeriodicRescan() {
  {
    std::lock_guard lock(rescanMutex_);
    // Changed under the mutex: otherwise the thread could test the flag, miss the change and then
    // sleep through the notification for a whole period.
    rescanStop_ = true;
  }
  rescanWake_.notify_all();
  // The mutex is free again by now, as the thread needs it to leave its wait. A thread never
  // started or already joined is not joinable, so this method can be called repeatedly.
  if (rescanThread_.joinable()) rescanThread_.join();
}

void ZanthMediaServerApp::OnDriveChange(int kind, const char* mountPoint) { folders_.OnDriveChange(kind, mountPoint); }

void ZanthMediaServerApp::OnNetworkChange() { server_.OnNetworkChange(); }

}  // namespace shell
