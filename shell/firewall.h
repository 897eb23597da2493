// Firewall rules for the server's ports.
//
// SetFirewallRule asks the machine's firewall manager to let the HTTP port
// (TCP) and the discovery port 1900 (UDP) in. The manager sits behind the
// narrow FirewallBackend interface: the Linux one (linux_firewall.h) talks
// to firewalld or ufw, tests plug in a fake. The program never raises its
// rights for this; when the manager refuses an unprivileged user, the
// result says so and the program goes on.
#pragma once

#include <string_view>

namespace shell {

enum class FirewallProtocol { Tcp = 6, Udp = 17 };

// The results of SetFirewallRule, as its int result carries them.
enum class FirewallResult {
  AlreadyOpen = 1,   // nothing blocks the port (no active manager, or the TCP port is open)
  Added = 0,         // the rule was added, or already stood for this protocol
  AddFailed = -1,    // the manager refused the rule
  Disabled = -2,     // the manager's state cannot be read
  Unreachable = -3,  // a manager is active but cannot be driven
};

inline constexpr const char* kTcpRuleName = "LUMO_STREAMING_SERVER_TCP";
inline constexpr const char* kUdpRuleName = "LUMO_STREAMING_SERVER_UDP";
inline constexpr int kDiscoveryPort = 1900;

class FirewallBackend {
 public:
  enum class State {
    Inactive,     // no manager runs: nothing filters incoming traffic for us
    Active,       // a manager runs and may block the port
    Unreadable,   // a manager's configuration exists but cannot be read
    Unreachable,  // a manager runs but its control program cannot be run
  };
  virtual ~FirewallBackend() = default;
  virtual State QueryState() = 0;
  // True when the manager lets `port` of `protocol` in.
  virtual bool IsPortOpen(int port, FirewallProtocol protocol) = 0;
  // Adds an allow rule named `name` (where the manager keeps names).
  virtual bool AddPortRule(int port, FirewallProtocol protocol, std::string_view name) = 0;
};

// Opens `port` for the server program `program` (its path, logged only:
// the Linux managers filter by port, not by program). Looks for an open TCP
// port first, whatever `tcp` says, then adds the rule of the call's
// protocol unless it stands. Returns a FirewallResult value; never throws.
// A port outside 1..65535 gives -1.
int SetFirewallRule(FirewallBackend& backend, std::string_view program, int port, bool tcp) noexcept;

// The same through the machine's firewall (SystemFirewall).
int SetFirewallRule(std::string_view program, int port, bool tcp) noexcept;

// The process-wide Linux backend. Backends keep the manager they found in
// QueryState for the calls that follow, so SetFirewallRule calls on one
// backend must not overlap (the shell makes them on its window thread).
FirewallBackend& SystemFirewall();

// The literal message for a result, or null for 1 and 0.
const char* FirewallMessage(int result) noexcept;

}  // namespace shell
