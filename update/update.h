// The update client as the server program uses it: ask whether a newer
// version exists, and hand over to the launcher, which installs it.
//
//   update::CFtpUpdate updater;
//   int answer = update::CheckForUpdate(updater, appFolder, shell::ProgramFolder(), updateUrl);
//   // 1: ask "server_update_needed"; on Yes:
//   if (update::StartLauncher(updater, shell::ProgramFolder(), {}) == 1) { /* close the window */ }
//
// All of it runs on the window thread; the check blocks while it fetches
// the descriptor (bounded by the client's time-outs).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/ftp_update.h"

namespace update {

// PrepareUpdate, ReadInstalledVersion and CheckDescriptor with the base URL
// of `updateUrl` (the "UpdateURL" setting or its command-line override).
// The result of CheckDescriptor (the offered version is then in
// updater.descriptor()); 0 after "server_start_failed1" when the update
// state cannot be prepared.
int CheckForUpdate(CFtpUpdate& updater, const std::optional<std::string>& appFolder, const std::string& installFolder,
                   std::string_view updateUrl);

// The "UpdateURL" setting of the settings file in `appFolder`, read
// without changing the file; empty when it is not set.
std::string ReadUpdateUrl(const std::optional<std::string>& appFolder);

// Starts `program` with `arguments` (argv[0] is the program), never with
// raised rights: the child gets a default signal mask and dispositions and
// none of the caller's descriptors beyond standard input, output and error.
// The child's process id, or the error number (negated) when it could not be
// started.
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& arguments);

// Closes the update session and starts ZanthMediaLauncher from
// `installFolder` with `arguments`. 1 when it started, after which the
// caller closes its window so the launcher can replace the server's files;
// 0 after the message "firmware_failed".
int StartLauncher(CFtpUpdate& updater, const std::string& installFolder, const std::vector<std::string>& arguments);

}  // namespace update
