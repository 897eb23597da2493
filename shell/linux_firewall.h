// The Linux firewall backend: firewalld or ufw, driven through their
// command-line programs (firewall-cmd, ufw) with fixed argument lists and
// no shell, so nothing a caller passes can become a command.
//
// Which manager is active:
//  - firewalld when "firewall-cmd --state" says "running";
//  - otherwise ufw when its configuration file says ENABLED=yes (read from
//    the file, which needs no privileges);
//  - otherwise none: nothing filters incoming traffic on our behalf.
// The commands run through a CommandRunner so tests can answer them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/firewall.h"

namespace shell {

struct CommandResult {
  int exitStatus = -1;  // -1 when the program did not exit normally
  std::string output;   // standard output and standard error together
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] with the arguments; nothing when it cannot be started
  // (not installed).
  virtual std::optional<CommandResult> Run(const std::vector<std::string>& argv) = 0;
};

// Runs programs found in the system folders (/usr/sbin, /usr/bin, /sbin,
// /bin; never PATH), with standard input from /dev/null, in the C locale,
// and kills one that runs past the time limit.
class ProcessRunner final : public CommandRunner {
 public:
  explicit ProcessRunner(std::chrono::milliseconds limit = std::chrono::seconds(15)) : limit_(limit) {}
  std::optional<CommandResult> Run(const std::vector<std::string>& argv) override;

 private:
  std::chrono::milliseconds limit_;
};

class LinuxFirewall final : public FirewallBackend {
 public:
  explicit LinuxFirewall(CommandRunner& runner, std::string ufwConfig = "/etc/ufw/ufw.conf")
      : runner_(runner), ufwConfig_(std::move(ufwConfig)) {}

  State QueryState() override;
  bool IsPortOpen(int port, FirewallProtocol protocol) override;
  bool AddPortRule(int port, FirewallProtocol protocol, std::string_view name) override;

 private:
  enum class Manager { None, Firewalld, Ufw };
  bool Succeeds(const std::vector<std::string>& argv);

  CommandRunner& runner_;
  std::string ufwConfig_;
  Manager manager_ = Manager::None;
};

// "5500/tcp" style port text.
std::string PortSpec(int port, FirewallProtocol protocol);

// True when "ufw status" output holds an ALLOW rule for the port and
// protocol (or for the port on every protocol).
bool UfwStatusAllows(std::string_view status, int port, FirewallProtocol protocol);

}  // namespace shell
