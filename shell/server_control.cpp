// ServerControl (see server_control.h): the calls into the server core's
// control operations, each under the core lock, and the status display
// that follows them.
#include "shell/server_control.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "library/library_control.h"
#include "shell/control_text.h"
#include "shell/language_xml.h"

namespace shell {
namespace {

// The job thread reports the end of a job a moment before it is free for
// the next one; this is how long the window thread waits for that.
constexpr auto kJobExitWait = std::chrono::seconds(5);

}  // namespace

ServerControl::ServerControl(WindowLayer& window, SettingsStore& store, FirewallBackend& firewall,
                             std::string programPath, std::function<void(int port)> serving,
                             std::function<void()> libraryCleared, std::function<void()> cannotServe)
    : window_(window),
      store_(store),
      firewall_(firewall),
      programPath_(std::move(programPath)),
      serving_(std::move(serving)),
      libraryCleared_(std::move(libraryCleared)),
      cannotServe_(std::move(cannotServe)) {}

std::unique_lock<std::recursive_mutex> ServerControl::Serialise() const { return std::unique_lock(lock_); }

bool ServerControl::InitCore(const core::ServerConfig& config) {
  std::lock_guard lock(lock_);
  if (core::InitServer(&config) <= 0) return false;
  coreReady_ = true;
  return true;
}

void ServerControl::ShutdownCore() {
  std::lock_guard lock(lock_);
  connections_ = 0;
  if (core::LibraryJobBusy()) core::AbortLibraryJob();
  if (core::NetworkRunning()) core::StopNetworkService();
  if (coreReady_) core::ShutdownServer();
  coreReady_ = false;
}

// --- Start, stop, restart ----------------------------------------------------

int ServerControl::StartServer() {
  std::lock_guard lock(lock_);
  if (core::CountInterfaces() < 0) ShowLanguageMessage("server_start_failed1");
  int port = BoxPort();
  core::SetHttpPort(port);
  core::Identity().friendlyName.Set(settings().serverName);
  int result = core::StartNetworkService();
  if (result >= 1) {
    served_ = true;
    ShowStatus(true);
    if (serving_) serving_(port);
    return 0;
  }
  if (result == -1)
    ShowLanguageMessage("server_start_failed1");
  else if (result == -2)
    ShowLanguageMessage("server_start_failed2");
  else if (result == -3)
    ShowLanguageMessage("server_start_failed3");
  ShowStatus(false);
  // A server that never came up would sit there serving nothing; once it
  // served, a failed restart (a port typed in, an address change) leaves
  // the user to act. Without a network interface yet (a start before the
  // network is up) the address watcher starts it when one comes.
  if (!served_ && result != -1 && cannotServe_) cannotServe_();
  return result;
}

int ServerControl::StopServer() {
  std::lock_guard lock(lock_);
  connections_ = 0;
  // Background jobs (rescans, changes found on disk) do not depend on the
  // network and go on.
  if (UserJobRuns()) core::AbortLibraryJob();
  ShowStatus(false);
  if (core::NetworkRunning()) core::StopNetworkService();
  return 0;
}

int ServerControl::RestartServer() {
  std::lock_guard lock(lock_);
  StopServer();
  if (core::CountInterfaces() < 0) ShowLanguageMessage("server_start_failed1");
  int result = StartServer();
  ShowLanguageMessage(result >= 0 ? "server_restart" : "server_restart_failed");
  return 0;
}

void ServerControl::StopNetworkForJob() {
  std::lock_guard lock(lock_);
  connections_ = 0;
  ShowStatus(false);
  if (core::NetworkRunning()) core::StopNetworkService();
}

int ServerControl::BoxPort() const {
  int port = kDefaultServerPort;
  if (std::optional<std::string> box = window_.GetText(control::kServerPort)) {
    std::optional<int> typed = ReadDecimal(*box);
    if (typed && *typed >= 1024 && *typed <= 65535) port = *typed;
  }
  return port;
}

void ServerControl::StartServerIfStopped() {
  std::lock_guard lock(lock_);
  if (!core::NetworkRunning()) {
    StartServer();
  } else if (BoxPort() != core::HttpPort()) {
    // The server kept serving through the job; a port typed meanwhile
    // takes effect now that the job has ended.
    StopServer();
    StartServer();
  }
}

void ServerControl::OnNetworkChange() {
  std::lock_guard lock(lock_);
  StopServer();
  StartServer();
}

// --- Library commands and jobs -------------------------------------------------

int ServerControl::RebuildCommand() {
  std::lock_guard lock(lock_);
  if (UserJobRuns()) {
    ShowLanguageMessage("db_already_used");
    return -1;
  }
  StopNetworkForJob();
  store_.SaveSharedFolders(core::MediaFolders());
  if (RebuildLibrary() < 0) ShowLanguageMessage("db_check_failed");
  return 0;
}

int ServerControl::ResetCommand() {
  if (UserJobRuns()) {
    ShowLanguageMessage("db_already_used");
    return 0;
  }
  if (window_.AskYesNo(Lookup("server_title"), Lookup("db_clear_all")) == Answer::No) return 0;
  std::lock_guard lock(lock_);
  // The library file is recreated: no network thread may read it meanwhile.
  bool wasRunning = core::NetworkRunning();
  connections_ = 0;
  if (wasRunning) core::StopNetworkService();
  int result = library::ResetLibrary();
  if (result >= 0) {
    window_.ClearFolderRows();
    if (libraryCleared_) libraryCleared_();
  } else {
    ShowLanguageMessage("db_clean_failed");
  }
  if (wasRunning) StartServer();
  return result >= 0 ? 1 : 0;
}

int ServerControl::RebuildLibrary() {
  std::lock_guard lock(lock_);
  lastJobType_ = static_cast<int>(core::JobType::ScanAll);
  return library::RebuildLibrary();
}

void ServerControl::AbortLibraryJob() {
  std::lock_guard lock(lock_);
  core::AbortLibraryJob();
}

void ServerControl::WaitForJobExit() const {
  auto until = std::chrono::steady_clock::now() + kJobExitWait;
  while (UserJobRuns() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

int ServerControl::StartLibraryJob(const std::string& first, core::JobType type, const std::string& second,
                                   int argument) {
  std::lock_guard lock(lock_);
  int result;
  if (core::LibraryJobBusy() && !UserJobRuns()) {
    // After the background job: it is not the user's, and ends on its own.
    result = core::QueueLibraryJob(first.c_str(), static_cast<int>(type), second.c_str(), argument) >= 0 ? 1 : -1;
  } else {
    result = core::StartLibraryJob(first.c_str(), static_cast<int>(type), second.c_str(), argument);
  }
  if (result == 1) lastJobType_ = static_cast<int>(type);
  return result;
}

bool ServerControl::UserJobRuns() {
  return core::LibraryJobBusy() && core::LibraryJobArgument() != core::kBackgroundJobArgument;
}

bool ServerControl::JobOfTypeRuns(core::JobType type) const {
  return UserJobRuns() && lastJobType_.load() == static_cast<int>(type);
}

// --- Status ------------------------------------------------------------------

void ServerControl::ShowStatus(bool running) {
  window_.SetBackColour(control::kStatusLamp, !running                  ? kLampStopped
                                              : connections_.load() > 0 ? kLampBusy
                                                                        : kLampRunning);
  char text[2 * kMaxText + 4];
  std::snprintf(text, sizeof text, "%s - %s", DoubleAmpersands(settings().serverName).c_str(),
                Lookup(running ? "server_status_on" : "server_status_off"));
  window_.SetText(control::kStatusText, CutText(text));
}

void ServerControl::OnConnectionEvent(int kind) {
  if (kind == 0) {
    ++connections_;
  } else if (kind == 1) {
    // A close reported after a stop reset the count must not make it negative.
    int count = connections_.load();
    while (count > 0 && !connections_.compare_exchange_weak(count, count - 1)) {
    }
  } else {
    return;
  }
  if (core::NetworkRunning())
    window_.SetBackColour(control::kStatusLamp, connections_.load() > 0 ? kLampBusy : kLampRunning);
}

// --- Name and port -----------------------------------------------------------

void ServerControl::OnNameChange() {
  std::optional<std::string> text = window_.GetText(control::kServerName);
  {
    // The address watcher's restart reads the name under the same lock.
    std::lock_guard lock(lock_);
    if (!text || *text == settings().serverName) return;
    settings().serverName = *text;
  }
  if (!UserJobRuns()) RestartServer();
}

void ServerControl::OnPortChange() {
  std::optional<std::string> text = window_.GetText(control::kServerPort);
  if (!text) return;
  std::optional<int> port = ReadDecimal(*text);
  if (!port || *port == settings().serverPort) return;
  settings().serverPort = *port;
  OpenFirewallPort(*port);
  if (!UserJobRuns()) RestartServer();
}

void ServerControl::OpenFirewallPort(int port) { SetFirewallRule(firewall_, programPath_, port, true); }

}  // namespace shell
