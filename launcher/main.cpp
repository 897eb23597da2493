// ZanthMediaLauncher: the updater and launcher of the media server.
//
//   ZanthMediaLauncher [LANG] [--headless] [--yes] [--update-url URL]
//                      [--help] [--version]
//
// LANG is the language of the texts ("en" when absent). The launcher makes
// the application folder, asks the update service for a newer version
// (unless StartUpdateCheck is 0 or no update service is set), offers it in
// its window and on the user's word installs it; then it starts the server
// program. --headless runs the same flow without a window (chosen by itself
// when there is no display): the offer and the progress go to standard
// output, and --yes accepts the offer. --update-url takes the place of the
// "UpdateURL" setting for this run.
//
// Exit status: 0 when the server program was started (or the window
// closed), 1 on a failure, 3 when an offer was not accepted (headless), 2
// for a bad command line.
#include <QApplication>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/command_line.h"
#include "launcher/headless_view.h"
#include "launcher/launcher_flow.h"
#include "launcher/launcher_window.h"
#include "shell/app_folder.h"
#include "shell/crash_report.h"
#include "shell/environment.h"
#include "shell/message_box.h"
#include "update/build_version.h"

int main(int argc, char** argv) {
  std::string error;
  const std::optional<launcher::CommandLine> parsed =
      launcher::ParseCommandLine(std::vector<std::string_view>(argv + 1, argv + argc), error);
  if (!parsed) {
    std::fprintf(stderr, "ZanthMediaLauncher: %s (--help lists the options)\n", error.c_str());
    return 2;
  }
  launcher::CommandLine cmd = *parsed;
  if (cmd.action == launcher::CommandLine::Action::Help) {
    std::fputs(launcher::UsageText().c_str(), stdout);
    return 0;
  }
  if (cmd.action == launcher::CommandLine::Action::Version) {
    std::printf("ZanthMediaLauncher %s\n", update::kBuildVersion);
    return 0;
  }
  const std::optional<std::string>& folder = shell::ApplicationFolder();
  shell::InstallCrashHandler(folder, "ZanthMediaLauncher");

  launcher::LauncherOptions options;
  options.languageCode = cmd.language;
  options.updateUrl = cmd.updateUrl;
  options.appFolder = folder;
  options.installFolder = shell::ProgramFolder();
  options.resourceFolder = shell::ResourceFolder();

  if (!cmd.headless && shell::NoDisplay()) {
    std::fprintf(stderr, "No display: running without windows.\n");
    cmd.headless = true;
  }
  if (cmd.headless) {
    launcher::HeadlessView view(cmd.yes);
    launcher::Launcher flow(view, options);
    return flow.Start();
  }
  QApplication application(argc, argv);
  launcher::LauncherWindow window;
  shell::SetMessageSink(&window);
  int result;
  {
    launcher::Launcher flow(window, options);
    result = flow.Start();
  }
  shell::SetMessageSink(nullptr);
  return result;
}
