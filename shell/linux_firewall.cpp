/*
 * Finds out which firewall manager is in charge, then asks it about ports or adds rules by running
 * its command-line program. QueryState must come first: it records the manager that IsPortOpen and
 * AddPortRule branch on, and until then both simply return true. Commands go through the runner,
 * whose process version spawns the program, collects its output through a pipe under a deadline
 * and reaps it. Answers are judged by exit status and, for the state and the ufw listing, by
 * parsing the text.
 */
#include "shell/linux_firewall.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "platform/fs.h"
#include "platform/readiness.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace shell {
namespace {

// A name with a slash is refused, so only the four fixed folders are searched; the first
// executable match wins.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return {};
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(folder) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// The environment with the locale forced to C, so outputs parse the same
// everywhere.
std::vector<std::string> CEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("LC_ALL=") || entry.starts_with("LANG=") || entry.starts_with("LANGUAGE=")) continue;
    env.emplace_back(entry);
  }
  // LC_ALL outranks the other LC_ variables, which may therefore stay in the copied environment.
  env.emplace_back("LC_ALL=C");
  return env;
}

// The pointers refer into `texts`, which must outlive them unchanged; the closing null ends the
// array as posix_spawn expects.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<CommandResult> ProcessRunner::Run(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  std::string program = FindProgram(argv[0]);
  if (program.empty()) return std::nullopt;

  std::optional<platform::Pipe> output = platform::MakePipe();
  std::optional<platform::File> noInput = platform::File::OpenForReading("/dev/null");
  if (!output || !noInput) return std::nullopt;
  platform::UniqueFd readEnd = std::move(output->readEnd), writeEnd = std::move(output->writeEnd);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, noInput->get(), 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = CEnvironment();
  auto argp = Pointers(args);
  auto envp = Pointers(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go, or reading would never reach end of file after the
  // child exits.
  writeEnd.reset();
  noInput.reset();
  if (rc != 0) return std::nullopt;

  CommandResult result;
  auto deadline = std::chrono::steady_clock::now() + limit_;
  bool timedOut = false;
  constexpr std::size_t kMaxOutput = 1 << 20;  // a status listing is a few KiB
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    platform::PollItem item{readEnd.get(), platform::kReadable, 0};
    // A timeout or failed poll returns to the deadline check above, which ends the loop.
    if (platform::Poll({&item, 1}, left) <= 0) continue;
    char buffer[4096];
    platform::IoResult r = platform::ReadSome(readEnd.get(), buffer);
    if (r.status != platform::IoStatus::Done) break;
    // Past the cap the output is still read but dropped, so the child does not block on a full
    // pipe. The size is tested before appending, so the last block may overshoot by less than 4096
    // bytes.
    if (result.output.size() < kMaxOutput) result.output.append(buffer, r.bytes);
  }
  // Killed before the wait below, which would otherwise last as long as the child does.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string PortSpec(int port, FirewallProtocol protocol) {
  return std::to_string(port) + (protocol == FirewallProtocol::Tcp ? "/tcp" : "/udp");
}

bool UfwStatusAllows(std::string_view status, int port, FirewallProtocol protocol) {
  std::string portRule = PortSpec(port, protocol);
  std::string bare = std::to_string(port);
  for (std::string_view line : core::Tokenize(status, "\n")) {
    std::vector<std::string_view> words = core::Tokenize(line, " \t\r");
    // The whole first word must match: for 5500 over TCP, "5500/tcp" and "5500" count, but
    // "5500/udp" and "55001" do not.
    if (words.size() < 2 || (words[0] != portRule && words[0] != bare)) continue;
    for (std::string_view w : words)
      if (w == "ALLOW") return true;
  }
  return false;
}

// A program that could not be started counts as a failure, just like a nonzero exit status.
bool LinuxFirewall::Succeeds(const std::vector<std::string>& argv) {
  std::optional<CommandResult> r = runner_.Run(argv);
  return r && r->exitStatus == 0;
}

FirewallBackend::State LinuxFirewall::QueryState() {
  manager_ = Manager::None;
  std::optional<CommandResult> firewalld = runner_.Run({"firewall-cmd", "--state"});
  // A prefix test tolerates the trailing newline and still rejects "not running".
  if (firewalld && firewalld->exitStatus == 0 && firewalld->output.starts_with("running")) {
    manager_ = Manager::Firewalld;
    return State::Active;
  }

  std::optional<platform::FileStatus> status = platform::StatusOf(ufwConfig_.c_str());
  if (!status) return State::Inactive;  // ufw not installed
  std::ifstream config(ufwConfig_);
  std::stringstream text;
  // Streaming an empty file sets the fail bit, so an empty configuration also counts as
  // unreadable.
  if (status->type != platform::FileType::Regular || !config || !(text << config.rdbuf())) return State::Unreadable;
  bool enabled = false;
  const std::string content = text.str();
  for (std::string_view line : core::Tokenize(content, "\n")) {
    line = core::TrimSpaces(line);
    if (!line.starts_with("ENABLED=")) continue;
    std::string_view value = core::TrimQuotes(line.substr(8));
    // No break here: when several ENABLED lines exist, the last one decides.
    enabled = core::EqualsNoCase(value, "yes");
  }
  if (!enabled) return State::Inactive;
  // Set before the probe, so even after Unreachable later calls go to ufw and fail instead of
  // returning true as with no manager.
  manager_ = Manager::Ufw;
  // An enabled ufw whose program is gone cannot be asked for anything.
  if (!runner_.Run({"ufw", "version"})) return State::Unreachable;
  return State::Active;
}

bool LinuxFirewall::IsPortOpen(int port, FirewallProtocol protocol) {
  switch (manager_) {
    case Manager::None: return true;
    case Manager::Firewalld: return Succeeds({"firewall-cmd", "--query-port=" + PortSpec(port, protocol)});
    case Manager::Ufw: {
      std::optional<CommandResult> r = runner_.Run({"ufw", "status"});
      // A listing that could not be obtained reads as "not open".
      return r && r->exitStatus == 0 && UfwStatusAllows(r->output, port, protocol);
    }
  }
  return false;
}

bool LinuxFirewall::AddPortRule(int port, FirewallProtocol protocol, std::string_view name) {
  std::string portRule = PortSpec(port, protocol);
  std::string service(name);
  switch (manager_) {
    case Manager::None: return true;
    case Manager::Firewalld: {
      // The running rule takes effect now; the permanent one lives in a
      // service of our name, which keeps every port it was given.
      if (!Succeeds({"firewall-cmd", "--add-port=" + portRule})) return false;
      // The result is ignored because an existing service is fine; a real failure shows up in the
      // next command, which needs the service.
      runner_.Run({"firewall-cmd", "--permanent", "--new-service=" + service});  // fails when it exists
      // The port joins the service before the service is enabled; && skips the second step when
      // the first fails.
      return Succeeds({"firewall-cmd", "--permanent", "--service=" + service, "--add-port=" + portRule}) &&
             Succeeds({"firewall-cmd", "--permanent", "--add-service=" + service});
    }
    case Manager::Ufw: return Succeeds({"ufw", "allow", portRule, "comment", service});
  }
  return false;
}

}  // namespace shell
