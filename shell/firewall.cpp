/*
 * Turns the state a firewall backend reports into one result code, and adds a port rule only when
 * an active manager does not already let the port in. The state is queried before any port
 * question, since a backend may rely on what that query found. Exceptions end as the Unreachable
 * code, so callers need only look at the number, which can then be mapped to a message.
 */
#include "shell/firewall.h"

#include <string>

#include "core/log.h"
#include "shell/linux_firewall.h"

namespace shell {

int SetFirewallRule(FirewallBackend& backend, std::string_view program, int port, bool tcp) noexcept {
  try {
    if (port < 1 || port > 65535) return static_cast<int>(FirewallResult::AddFailed);
    // The view need not end in a terminator, which the "%s" of the log line below requires.
    std::string programText(program);
    FirewallResult result = FirewallResult::Unreachable;
    switch (backend.QueryState()) {
      case FirewallBackend::State::Inactive: result = FirewallResult::AlreadyOpen; break;
      case FirewallBackend::State::Unreadable: result = FirewallResult::Disabled; break;
      case FirewallBackend::State::Unreachable: result = FirewallResult::Unreachable; break;
      case FirewallBackend::State::Active: {
        FirewallProtocol protocol = tcp ? FirewallProtocol::Tcp : FirewallProtocol::Udp;
        // When this port is closed, a TCP call goes straight to AddPortRule, while a UDP call
        // first asks for its own protocol.
        if (backend.IsPortOpen(port, FirewallProtocol::Tcp)) {
          result = FirewallResult::AlreadyOpen;
        } else if ((!tcp && backend.IsPortOpen(port, protocol)) ||
                   backend.AddPortRule(port, protocol, tcp ? kTcpRuleName : kUdpRuleName)) {
          result = FirewallResult::Added;
        } else {
          result = FirewallResult::AddFailed;
        }
        break;
      }
    }
    core::Log(core::Facility::General, core::LogLevel::Info, "firewall: %s port %d for %s: %d", tcp ? "tcp" : "udp",
              port, programText.c_str(), static_cast<int>(result));
    return static_cast<int>(result);
  } catch (...) {
    return static_cast<int>(FirewallResult::Unreachable);
  }
}

int SetFirewallRule(std::string_view program, int port, bool tcp) noexcept {
  try {
    return SetFirewallRule(SystemFirewall(), program, port, tcp);
  } catch (...) {
    return static_cast<int>(FirewallResult::Unreachable);
  }
}

FirewallBackend& SystemFirewall() {
  // Declared before the firewall that is built on it, so it is also destroyed after it.
  static ProcessRunner runner;
  static LinuxFirewall firewall(runner);
  return firewall;
}

const char* FirewallMessage(int result) noexcept {
  switch (result) {
    case static_cast<int>(FirewallResult::AddFailed): return "Firewall port enable failed";
    case static_cast<int>(FirewallResult::Disabled): return "Firewall port use in other program";
    case static_cast<int>(FirewallResult::Unreachable): return "Firewall port initialize failed";
    default: return nullptr;
  }
}

}  // namespace shell
