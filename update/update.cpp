// The server program's side of the update (see update.h).
#include "update/update.h"

#include <signal.h>
#include <spawn.h>

#include "core/log.h"
#include "shell/message_box.h"
#include "shell/profile_file.h"
#include "shell/settings.h"

// POSIX leaves this declaration to the program. SpawnProgram hands it to posix_spawn, so the child
// gets the caller's environment.
extern char** environ;

namespace update {
namespace {

// posix_spawn's attribute and file-action objects as owners.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  // A copy would destroy the same attribute objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t* attributes() { return &attributes_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

int CheckForUpdate(CFtpUpdate& updater, const std::optional<std::string>& appFolder, const std::string& installFolder,
                   std::string_view updateUrl) {
  if (updater.PrepareUpdate(appFolder) == 0) {
    shell::ShowLanguageMessage("server_start_failed1");
    updater.ResetUpdate();
    return 0;
  }
  // The base URL has to be in place before CheckDescriptor, which fetches the descriptor from
  // under it.
  updater.SetBaseUrl(UpdateBaseUrl(updateUrl));
  InstalledVersion installed = updater.ReadInstalledVersion(installFolder);
  return updater.CheckDescriptor(installed.fileVersion);
}

std::string ReadUpdateUrl(const std::optional<std::string>& appFolder) {
  std::string url;
  // Without a folder there is no settings path to build; the caller sees the same empty text as
  // for an unset URL.
  if (!appFolder) return url;
  shell::ProfileList profile(*appFolder + "/" + shell::kProfileFileName);
  profile.LoadProfile();
  profile.GetText(shell::kKeyUpdateUrl, url);
  return url;
}

pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& arguments) {
  SpawnSetup setup;
  // The caller may block signals (the server does, for its signal thread)
  // and hold descriptors (its lock file, its sockets); the child inherits
  // neither.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so clearing the mask is not enough: these are put
  // back to their default action.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(setup.attributes(), &none);
  posix_spawnattr_setsigdefault(setup.attributes(), &defaults);
  // Without these flags posix_spawn disregards the mask and the default set stored above.
  posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);

  std::vector<char*> argv;
  // The pointers refer to the strings in `arguments`, which outlive the call; posix_spawn takes
  // char* but does not write to them.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The error comes back as the result, not in errno. `program` is used as a path, with no search
  // of PATH.
  int error = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  // For example, ENOENT (2 on Linux) is returned as -2, which cannot be mistaken for a process ID.
  return error == 0 ? pid : -error;
}

int StartLauncher(CFtpUpdate& updater, const std::string& installFolder, const std::vector<std::string>& arguments) {
  // Done before the checks, so the update session is closed on the failure paths too.
  updater.ResetUpdate();
  if (installFolder.empty()) {
    shell::ShowLanguageMessage("firmware_failed");
    return 0;
  }
  std::string program = installFolder + "/" + kLauncherProgram;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  pid_t pid = SpawnProgram(program, argv);
  if (pid <= 0) {
    core::Log(core::Facility::General, core::LogLevel::Error, "%s cannot be started (error %d)", program.c_str(),
              static_cast<int>(-pid));
    shell::ShowLanguageMessage("firmware_failed");
    return 0;
  }
  return 1;
}

}  // namespace update
