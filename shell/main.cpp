// ZanthMediaServer: the media server program.
//
//   ZanthMediaServer [LANG] [--headless] [--share DIR]... [--port N] [--name NAME]
//                    [--update-url URL] [--check-update]
//
// LANG is the language of the texts (its first two characters; "en" when
// absent). With a display the program shows its skinned window (Qt);
// --headless runs without windows: messages go to standard error as
// "server_title: text" and questions take the answer No; it is chosen by
// itself when there is no display. Each --share DIR is added as if
// picked in the folder dialog, one after the other once the server is idle;
// --port and --name act as if typed into the port and name boxes.
// --update-url takes the place of the "UpdateURL" setting for this run.
// --check-update only asks the update service and prints the answer; the
// exit status is 0 for no newer version, 100 for a newer one and 1 when
// the check failed.
//
// A second start while one runs asks the running one to show its window
// (when it sat in the tray it is shown and this start ends) or reports
// "server_already_running". SIGINT and SIGTERM end the loop; the exit
// sequence then saves the settings and the folder list, sends byebye and
// closes the library.
#include <signal.h>
#include <sys/signalfd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/readiness.h"
#include "platform/unique_fd.h"
#include "shell/app.h"
#include "shell/app_folder.h"
#include "shell/crash_report.h"
#include "shell/environment.h"
#include "shell/headless_window.h"
#include "shell/language_xml.h"
#include "shell/qt/desktop_window.h"
#include "shell/single_instance.h"
#include "update/update.h"

namespace {

struct CommandLine {
  std::string language;
  bool headless = false;
  std::vector<std::string> shares;
  std::optional<int> port;
  std::optional<std::string> name;
  std::optional<std::string> updateUrl;
  bool checkUpdate = false;
};

void Usage() {
  std::fprintf(stderr,
               "usage: ZanthMediaServer [LANG] [--headless] [--share DIR]... [--port N] [--name NAME]\n"
               "                        [--update-url URL] [--check-update]\n");
}

bool ParseCommandLine(int argc, char** argv, CommandLine& out) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--headless") {
      out.headless = true;
    } else if (arg == "--share") {
      const char* v = value();
      if (!v || !*v) return false;
      out.shares.emplace_back(v);
    } else if (arg == "--port") {
      const char* v = value();
      char* end = nullptr;
      long port = v ? std::strtol(v, &end, 10) : 0;
      if (!v || *end != '\0' || port < 1 || port > 65535) return false;
      out.port = static_cast<int>(port);
    } else if (arg == "--name") {
      const char* v = value();
      if (!v) return false;
      out.name = v;
    } else if (arg == "--update-url") {
      const char* v = value();
      if (!v) return false;
      out.updateUrl = v;
    } else if (arg == "--check-update") {
      out.checkUpdate = true;
    } else if (!arg.empty() && arg[0] != '-' && out.language.empty()) {
      out.language = arg.substr(0, 2);
    } else {
      return false;
    }
  }
  return true;
}

// The folder as the dialog would return it: absolute, so the working
// folder (the library folder) does not change its meaning.
std::string AbsoluteFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// --check-update: the update check's answer on standard output; the
// server is not started.
int CheckUpdate(const CommandLine& cmd, const std::optional<std::string>& folder) {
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

// The window backend: Qt on a display, none with --headless or without one.
std::unique_ptr<shell::WindowLayer> MakeWindow(bool headless, int& argc, char** argv) {
  if (headless) return std::make_unique<shell::HeadlessWindow>();
  return std::make_unique<shell::DesktopWindow>(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cmd;
  if (!ParseCommandLine(argc, argv, cmd)) {
    Usage();
    return 2;
  }

  const std::optional<std::string>& folder = shell::ApplicationFolder();
  shell::InstallCrashHandler(folder);
  if (cmd.checkUpdate) return CheckUpdate(cmd, folder);

  // Only the signal thread takes the stop signals; every thread started
  // later inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const bool headless = cmd.headless || shell::NoDisplay();
  if (headless && !cmd.headless) std::fprintf(stderr, "No display: running without windows.\n");

  // A running instance hidden in the tray is shown again, and this start ends.
  if (folder && shell::AskRunningInstanceToShow(*folder) == shell::ShowRequest::Restored) return -1;

  std::unique_ptr<shell::WindowLayer> window = MakeWindow(headless, argc, argv);
  shell::AppOptions options;
  options.appFolder = folder;
  options.resourceFolder = shell::ResourceFolder();
  options.serverName = cmd.name;
  options.serverPort = cmd.port;
  options.updateUrl = cmd.updateUrl;
  options.foldersFollow = !cmd.shares.empty();
  options.serving = [](int port) {
    std::fprintf(stderr, "%s serving on port %d\n", core::Identity().friendlyName.c_str(), port);
  };
  shell::ZanthMediaServerApp app(*window, options);
  for (const std::string& share : cmd.shares) {
    window->QueueFolderChoice(AbsoluteFolder(share));
    window->QueueCommand(shell::control::kAddFolder);
  }

  if (app.Initialize(cmd.language.empty() ? "en" : cmd.language) < 0) return 0;

  platform::UniqueFd signals(signalfd(-1, &stopSignals, SFD_CLOEXEC));
  platform::WakeEvent loopEnded;
  std::thread signalThread([&] {
    platform::PollItem fds[2] = {{signals.get(), platform::kReadable, 0}, {loopEnded.fd(), platform::kReadable, 0}};
    if (platform::Poll(fds, platform::kNoTimeout) < 0) return;
    if (fds[0].revents) window->Quit(0);
  });

  int result = window->Run(app);
  loopEnded.Signal();
  signalThread.join();
  app.Exit();
  return result;
}
