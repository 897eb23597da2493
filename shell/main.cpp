// ZanthMediaServer: the media server program.
//
//   ZanthMediaServer [LANG] [--headless] [--tray] [--quiet] [--share DIR]...
//                    [--port N] [--name NAME] [--library DIR]
//                    [--update-url URL] [--check-update] [--verbose] [--help] [--version]
//
// The options are described in command_line.h and by --help. LANG is the
// language of the texts (its first two characters; "en" when absent). With
// a display the program shows its skinned window (Qt, from the module
// beside the program, desktop_module.h; when that cannot be loaded it
// says so and runs without windows); --headless runs
// without windows: messages go to standard error as "server_title: text"
// and questions take the answer No; it is chosen by itself when there is no
// display. Each --share DIR is added as if picked in the folder dialog, one
// after the other once the server is idle; --port and --name act as if
// typed into the port and name boxes. --library makes DIR the working
// folder, where the library lives. --tray hides the window in the tray once
// it is made. Headless, library jobs report their progress on standard
// error (scan_progress.h; --quiet keeps only their start and end lines
// when it is not a terminal). --update-url takes the place of the "UpdateURL" setting for
// this run. --check-update only asks the update service and prints the
// answer; the exit status is 0 for no newer version, 100 for a newer one
// and 1 when the check failed. --verbose logs at debug level at least (in
// place of the "LogLevel" setting's level when that is lower) and writes
// every log record to standard error as well. A command line that does not parse ends the
// program with one line on standard error and status 2.
//
// A second start while one runs asks the running one to show its window
// (when it sat in the tray it is shown and this start ends) or reports
// "server_already_running". SIGINT, SIGTERM and SIGHUP end the loop; the exit
// sequence then saves the settings and the folder list, sends byebye and
// closes the library. A server that cannot serve (ports, library file)
// shows why and ends the same way with status 3.
#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/readiness.h"
#include "platform/unique_fd.h"
#include "shell/app.h"
#include "shell/app_folder.h"
#include "shell/autostart.h"
#include "shell/command_line.h"
#include "shell/crash_report.h"
#include "shell/desktop_module.h"
#include "shell/environment.h"
#include "shell/headless_window.h"
#include "shell/language_xml.h"
#include "shell/single_instance.h"
#include "update/build_version.h"
#include "update/elf_version.h"
#include "update/update.h"

namespace {

// The folder as the dialog would return it: absolute, so the working
// folder (the library folder) does not change its meaning.
std::string AbsoluteFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// --check-update: the update check's answer on standard output; the
// server is not started.
int CheckUpdate(const shell::ServerCommandLine& cmd, const std::optional<std::string>& folder) {
  std::string code = shell::IsValidLanguageCode(cmd.language) ? cmd.language : "en";
  shell::LanguageXML language;
  if (folder && shell::CreateFolderPrivate(*folder)) shell::CopyMissingFiles(shell::ResourceFolder(), *folder);
  if (!folder || language.LoadLanguage(*folder, code) != 0) language.LoadLanguage(shell::ResourceFolder(), code);
  update::CFtpUpdate updater;
  int result = update::CheckForUpdate(updater, folder, shell::ProgramFolder(),
                                      cmd.updateUrl ? *cmd.updateUrl : update::ReadUpdateUrl(folder));
  if (result == 1) {
    std::string offered = update::ShownVersion(updater.descriptor().version.value_or(""));
    std::printf("%s : %s\n", shell::Lookup("server_update_firmware"), offered.c_str());
    return 100;
  }
  if (result == 0) {
    std::printf("%s\n", shell::Lookup("firmware_recently_version"));
    return 0;
  }
  return 1;
}

// --library: makes the folder (and its parents) when missing and works
// from it, so the library "." is there. False, with a line on standard
// error, when it cannot be made or entered.
bool EnterLibraryFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (!error) std::filesystem::current_path(path, error);
  if (error) {
    std::fprintf(stderr, "ZanthMediaServer: cannot use the library folder %s: %s\n", path.c_str(),
                 error.message().c_str());
    return false;
  }
  return true;
}

// The window backend: the desktop module (Qt) on a display, none with
// --headless or without one. A module that cannot be loaded is reported
// in `failure` (one line), and the program runs without windows.
std::unique_ptr<shell::WindowLayer> MakeWindow(bool& headless, int& argc, char** argv, std::string& failure) {
  if (!headless) {
    shell::DesktopModule desktop = shell::LoadDesktopWindow(shell::ProgramFolder(), argc, argv);
    if (desktop.window) return std::move(desktop.window);
    failure = "The desktop window cannot be loaded (" + desktop.error + "): running without windows.";
    std::fprintf(stderr, "%s\n", failure.c_str());
    headless = true;
  }
  return std::make_unique<shell::HeadlessWindow>();
}

// Ends the window's loop when a stop signal comes, from a thread of its
// own. It watches from the start-up on: a message box shown there (no
// network interface, say) runs a loop of its own, which the signal closes.
class StopSignalWatcher {
 public:
  StopSignalWatcher(const sigset_t& signals, shell::WindowLayer& window)
      : signals_(signalfd(-1, &signals, SFD_CLOEXEC)), thread_([this, &window] {
          platform::PollItem fds[2] = {{signals_.get(), platform::kReadable, 0}, {ended_.fd(), platform::kReadable, 0}};
          if (platform::Poll(fds, platform::kNoTimeout) < 0) return;
          if (fds[0].revents) window.Quit(0);
        }) {}
  ~StopSignalWatcher() {
    ended_.Signal();
    thread_.join();
  }
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  platform::UniqueFd signals_;
  platform::WakeEvent ended_;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace

int main(int argc, char** argv) {
  // The server's threads (HTTP workers, the scan and its readers, watchers)
  // each allocate little; an allocator arena per thread kept the memory each
  // had freed. Two arenas keep the resident size near what is in use.
  mallopt(M_ARENA_MAX, 2);
  shell::ServerCommandLine cmd;
  if (std::optional<std::string> error = shell::ParseServerCommandLine({argv + 1, argv + argc}, cmd)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return shell::kBadCommandLine;
  }

  const std::optional<std::string>& folder = shell::ApplicationFolder();
  if (cmd.help) {
    std::string library = AbsoluteFolder(cmd.library.value_or("."));
    std::fputs(shell::ServerHelpText({folder.value_or(""), shell::ResourceFolder(), library}).c_str(), stdout);
    return 0;
  }
  if (cmd.version) {
    std::optional<std::string> embedded = update::ReadEmbeddedVersion("/proc/self/exe");
    std::fputs(shell::ServerVersionText(embedded.value_or(update::kBuildVersion)).c_str(), stdout);
    return 0;
  }
  shell::InstallCrashHandler(folder);
  if (cmd.checkUpdate) return CheckUpdate(cmd, folder);

  // Shared folders are named from the folder the program was started in,
  // before --library moves the working folder (the library folder).
  for (std::string& share : cmd.shares) share = AbsoluteFolder(share);
  if (cmd.library && !EnterLibraryFolder(*cmd.library)) return 1;

  // Only the signal thread takes the stop signals; every thread started
  // later inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A closed terminal or a service manager's hang-up ends the program
  // the same orderly way.
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  bool headless = cmd.headless || shell::NoDisplay();
  if (headless && !cmd.headless) std::fprintf(stderr, "No display: running without windows.\n");

  // A running instance hidden in the tray is shown again, and this start ends.
  if (folder && shell::AskRunningInstanceToShow(*folder) == shell::ShowRequest::Restored) return -1;

  std::string windowFailure;
  std::unique_ptr<shell::WindowLayer> window = MakeWindow(headless, argc, argv, windowFailure);
  shell::AppOptions options;
  options.appFolder = folder;
  options.resourceFolder = shell::ResourceFolder();
  options.serverName = cmd.name;
  options.serverPort = cmd.port;
  options.updateUrl = cmd.updateUrl;
  options.foldersFollow = !cmd.shares.empty();
  options.verbose = cmd.verbose;
  options.autostartEntry = shell::AutostartEntryPath();
  // Without windows, library jobs report their progress on standard error.
  std::optional<shell::ScanProgress> progress;
  if (headless) {
    progress.emplace(shell::ScanProgress::ModeFor(isatty(STDERR_FILENO) == 1, cmd.quiet),
                     [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); });
    options.scanProgress = &*progress;
  }
  options.serving = [](int port) {
    std::fprintf(stderr, "%s serving on port %d\n", core::Identity().friendlyName.c_str(), port);
  };
  // Declared after the window it quits, so it ends first.
  StopSignalWatcher signalWatcher(stopSignals, *window);
  shell::ZanthMediaServerApp app(*window, options);
  for (const std::string& share : cmd.shares) {
    window->QueueFolderChoice(share);
    window->QueueCommand(shell::control::kAddFolder);
  }

  if (int started = app.Initialize(cmd.language.empty() ? "en" : cmd.language); started < 0)
    return started == shell::ZanthMediaServerApp::kNewerLibrary ? 1 : 0;
  // The log is open only now.
  if (!windowFailure.empty()) core::Log(core::Facility::General, core::LogLevel::Error, "%s", windowFailure.c_str());
  if (cmd.tray) window->ToTray();

  int result = window->Run(app);
  app.Exit();
  return result;
}
