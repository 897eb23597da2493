// ServerControl: the application's control of the server core. It starts,
// stops and restarts the network service, starts library rebuilds and
// resets, follows the server name and port the user types, keeps the
// status lamp and text, and counts open connections for the lamp.
//
// The core's control operations keep no lock of their own, and they are
// reached from several threads, so every call into them made by the shell
// runs under one lock, the core lock, which this object owns. It is
// recursive: an operation here may call another, and the folder
// operations (shared_folders.h) hold it around a whole addition or
// removal through Serialise.
//
// Threads. The window thread runs the commands (start, restart, rebuild,
// reset, name and port changes), the core's start and its shutdown.
// ResetCommand asks a question and belongs to the window thread alone.
// The address watcher runs OnNetworkChange; the batch worker stops the
// network and starts library jobs; HTTP workers call OnConnectionEvent,
// which touches only an atomic count and the lamp. Everything else here
// is safe from those threads because it runs under the core lock.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "core/server.h"
#include "shell/firewall.h"
#include "shell/settings.h"
#include "shell/window.h"

namespace shell {

class ServerControl {
 public:
  // `programPath`: the server program the firewall rules name.
  // `serving`: called after each successful network start with the port,
  // on the thread that started it; may be empty.
  // `libraryCleared`: called under the core lock after a reset emptied
  // the library, before the server starts again; may be empty.
  // `cannotServe`: called, after the start's message, when the network
  // service fails to start before it ever served for a reason other than
  // a missing network interface (the ports); may be empty.
  ServerControl(WindowLayer& window, SettingsStore& store, FirewallBackend& firewall, std::string programPath,
                std::function<void(int port)> serving, std::function<void()> libraryCleared,
                std::function<void()> cannotServe = {});
  ServerControl(const ServerControl&) = delete;
  ServerControl& operator=(const ServerControl&) = delete;

  // Holds the core lock for the caller's scope.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> Serialise() const;

  // InitServer with `config`; true when the core came up (the status is
  // left to the caller).
  bool InitCore(const core::ServerConfig& config);
  // The core's part of the exit: connections forgotten, a running library
  // job aborted, the network service stopped, then ShutdownServer when
  // InitCore succeeded. Harmless when the core never came up.
  void ShutdownCore();

  // Starts the network service on the port typed into the port box (5500
  // when the box is missing, empty or outside 1024..65535) with the
  // server name of the settings. 0, or the negative result of
  // StartNetworkService with its message shown. The status follows.
  int StartServer();
  // Connections forgotten, a running library job aborted, the status
  // grey, the network service stopped. 0.
  int StopServer();
  // StopServer, then StartServer, then "server_restart" or
  // "server_restart_failed". 0.
  int RestartServer();
  // Stops the network, saves the folder list and starts a full rebuild;
  // "db_check_failed" when it cannot start. 0, or -1 with
  // "db_already_used" while a library job runs.
  int RebuildCommand();
  // Asks "db_clear_all"; any answer but No empties the library and the
  // folder list, with the network stopped meanwhile. 1 when reset; 0 when
  // refused ("db_already_used" while a library job runs), answered No or
  // failed ("db_clean_failed"). Window thread only.
  int ResetCommand();

  // Starts the scan-all job (RebuildLibrary); its result.
  int RebuildLibrary();
  // Before a library job that changes the folders: connections forgotten,
  // the status grey, the network service stopped when it runs.
  void StopNetworkForJob();
  // StartServer unless the network service runs; when it runs on another
  // port than the port box names (typed while a job ran), it is restarted
  // on the box's port, silently.
  void StartServerIfStopped();
  // The port the port box names: 5500 when the box is missing, empty or
  // outside 1024..65535.
  int BoxPort() const;
  // Stops the running library job, if any; returns once it has stopped.
  void AbortLibraryJob();
  // The job thread reports a job's end a moment before it is free for the
  // next one: waits (a few seconds at most) until it is.
  void WaitForJobExit() const;
  // StartLibraryJob; the result is the core's (1 started, -1 refused). A
  // background job of the library (core::kBackgroundJobArgument) does not
  // refuse: the new job is queued to run after it (1).
  int StartLibraryJob(const std::string& first, core::JobType type, const std::string& second, int argument);
  // True while a library job runs that is not a background job: a job the
  // user started (add or remove a folder, rebuild), which the user's other
  // library commands wait for. Any thread.
  static bool UserJobRuns();
  // True while a library job of `type` started here runs.
  bool JobOfTypeRuns(core::JobType type) const;

  // The lamp (grey when stopped; green, or yellow with open connections,
  // when running) and the status text "name - on/off".
  void ShowStatus(bool running);

  // The name box (202) and the port box (204) lost the focus: a changed
  // name or port is taken into the settings (a port also opens the
  // firewall) and the server restarts unless a library job runs.
  void OnNameChange();
  void OnPortChange();
  // Asks the firewall to let `port` in over TCP for the server program.
  // A refusal is not reported: the server still serves where nothing
  // blocks it.
  void OpenFirewallPort(int port);

  // A connection opened (kind 0) or closed (kind 1); other kinds are
  // ignored. The count never goes below 0. Any thread.
  void OnConnectionEvent(int kind);
  int ConnectionCount() const noexcept { return connections_.load(); }
  // The machine's addresses changed: stop and start again, silently.
  void OnNetworkChange();

 private:
  Settings& settings() noexcept { return store_.settings(); }

  WindowLayer& window_;
  SettingsStore& store_;
  FirewallBackend& firewall_;
  std::string programPath_;
  std::function<void(int)> serving_;
  std::function<void()> libraryCleared_;
  std::function<void()> cannotServe_;
  bool served_ = false;  // a network start succeeded once

  mutable std::recursive_mutex lock_;
  std::atomic<int> connections_{0};
  // The type of the library job started here last.
  std::atomic<int> lastJobType_{0};
  bool coreReady_ = false;
};

}  // namespace shell
