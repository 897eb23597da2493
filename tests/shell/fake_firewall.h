// A firewall backend for tests: answers from fields, records the calls.
#pragma once

#include <string>
#include <vector>

#include "shell/firewall.h"

namespace shell::testing_helpers {

// Each override records its call before it answers, so a test can check the order of the calls and
// also that a call was never made.
class FakeFirewall final : public FirewallBackend {
 public:
  State state = State::Inactive;
  std::vector<std::string> open;  // "5500/tcp" entries the manager lets in
  bool addSucceeds = true;
  std::vector<std::string> calls;

  static std::string RuleText(int port, FirewallProtocol protocol) {
    return std::to_string(port) + (protocol == FirewallProtocol::Tcp ? "/tcp" : "/udp");
  }
  State QueryState() override {
    calls.push_back("state");
    return state;
  }
  bool IsPortOpen(int port, FirewallProtocol protocol) override {
    calls.push_back("query " + RuleText(port, protocol));
    // Entries match by their whole text: "1900/tcp" does not answer a query for 1900/udp.
    for (const auto& o : open)
      if (o == RuleText(port, protocol)) return true;
    return false;
  }
  bool AddPortRule(int port, FirewallProtocol protocol, std::string_view name) override {
    calls.push_back("add " + RuleText(port, protocol) + " " + std::string(name));
    // An added rule answers later queries; a refused one leaves the list alone, and the name goes
    // only into the record.
    if (addSucceeds) open.push_back(RuleText(port, protocol));
    return addSucceeds;
  }
};

}  // namespace shell::testing_helpers
