/*
 * Checks how the state and answers of a firewall manager become the result code of
 * SetFirewallRule, and what message a code gives. The rule logic runs first against a fake backend
 * that records its calls, then through LinuxFirewall with a fake runner that answers command lines
 * from a table, so neither touches the machine's firewall. Only the last tests start real
 * programs, to check output, exit status and the time limit of ProcessRunner.
 */
#include "shell/firewall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "shell/linux_firewall.h"
#include "tests/shell/fake_firewall.h"
#include "tests/shell/shell_test_helpers.h"
#include "tests/support/test_support.h"

namespace shell {
namespace {

using testing_helpers::FakeFirewall;
using testing_helpers::WriteAll;
using State = FirewallBackend::State;

// A UDP request asks for the TCP port first: found open, it gives 1 and ends there. A UDP rule
// that already stands gives 0, the same as one just added, so only the recorded calls tell those
// two apart.
TEST(SetFirewallRuleTest, ResultsFromTheBackend) {
  struct {
    const char* name;
    State state;
    std::vector<std::string> open;
    bool addSucceeds;
    int port;
    bool tcp;
    int expected;
    // The exact calls in order. An empty list, as for ports 0 and 65536, means the port is refused
    // before the backend is even asked for its state.
    std::vector<std::string> calls;
    // clang-format off
  } cases[] = {
      {"no manager", State::Inactive, {}, true, 5500, true, 1, {"state"}},
      {"unreadable", State::Unreadable, {}, true, 5500, true, -2, {"state"}},
      {"unreachable", State::Unreachable, {}, true, 5500, true, -3, {"state"}},
      {"tcp open", State::Active, {"5500/tcp"}, true, 5500, true, 1, {"state", "query 5500/tcp"}},
      {"tcp added", State::Active, {}, true, 8200, true, 0,
       {"state", "query 8200/tcp", "add 8200/tcp LUMO_STREAMING_SERVER_TCP"}},
      {"tcp refused", State::Active, {}, false, 8200, true, -1,
       {"state", "query 8200/tcp", "add 8200/tcp LUMO_STREAMING_SERVER_TCP"}},
      {"udp rule stands", State::Active, {"1900/udp"}, true, 1900, false, 0,
       {"state", "query 1900/tcp", "query 1900/udp"}},
      {"udp open as tcp", State::Active, {"1900/tcp"}, true, 1900, false, 1, {"state", "query 1900/tcp"}},
      {"udp added", State::Active, {}, true, 1900, false, 0,
       {"state", "query 1900/tcp", "query 1900/udp", "add 1900/udp LUMO_STREAMING_SERVER_UDP"}},
      {"udp refused", State::Active, {}, false, 1900, false, -1,
       {"state", "query 1900/tcp", "query 1900/udp", "add 1900/udp LUMO_STREAMING_SERVER_UDP"}},
      {"port zero", State::Active, {}, true, 0, true, -1, {}},
      {"port too big", State::Active, {}, true, 65536, true, -1, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A new fake for each row keeps the rules and calls of one case out of the next.
    FakeFirewall fake;
    fake.state = c.state;
    fake.open = c.open;
    fake.addSucceeds = c.addSucceeds;
    EXPECT_EQ(SetFirewallRule(fake, "/app/ZanthMediaServer", c.port, c.tcp), c.expected) << c.name;
    EXPECT_EQ(fake.calls, c.calls) << c.name;
  }
}

TEST(SetFirewallRuleTest, SecondStartAndPortChange) {
  FakeFirewall fake;
  fake.state = State::Active;
  EXPECT_EQ(SetFirewallRule(fake, "p", 5500, true), 0);
  EXPECT_EQ(SetFirewallRule(fake, "p", 1900, false), 0);
  // Second start: the TCP port is open; the UDP call finds its rule.
  EXPECT_EQ(SetFirewallRule(fake, "p", 5500, true), 1);
  // This 0 means "found", while the 0 of the first start meant "added". The final list proves it,
  // as it holds 1900/udp once.
  EXPECT_EQ(SetFirewallRule(fake, "p", 1900, false), 0);
  // A new port gets its own rule; the old one stays.
  EXPECT_EQ(SetFirewallRule(fake, "p", 8200, true), 0);
  EXPECT_EQ(fake.open, (std::vector<std::string>{"5500/tcp", "1900/udp", "8200/tcp"}));
}

TEST(FirewallMessageTest, MessagesPerResult) {
  EXPECT_EQ(FirewallMessage(1), nullptr);
  EXPECT_EQ(FirewallMessage(0), nullptr);
  // Only the negative results have a text; 0 and 1 give a null pointer, so a caller must test for
  // it before printing.
  EXPECT_STREQ(FirewallMessage(-1), "Firewall port enable failed");
  EXPECT_STREQ(FirewallMessage(-2), "Firewall port use in other program");
  EXPECT_STREQ(FirewallMessage(-3), "Firewall port initialize failed");
}

// Answers commands from a table and records them; a command not in the
// table "is not installed".
class FakeRunner final : public CommandRunner {
 public:
  std::map<std::string, CommandResult> answers;
  std::vector<std::string> calls;
  // Looks up the whole command line first, then the program name of each entry, and otherwise
  // gives nullopt. With only "firewall-cmd --state" in the table, "firewall-cmd
  // --query-port=5500/tcp" gives exit status 1, while "ufw version" counts as not installed.
  std::optional<CommandResult> Run(const std::vector<std::string>& argv) override {
    std::string line;
    // Arguments are joined with single spaces to form the table's key, so the keys must be spelled
    // exactly that way.
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    auto it = answers.find(line);
    if (it != answers.end()) return it->second;
    // Programs that exist answer unknown commands with a failure.
    for (const auto& [known, result] : answers)
      if (known.substr(0, known.find(' ')) == argv[0]) return CommandResult{1, "unknown"};
    return std::nullopt;
  }
};

class LinuxFirewallTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  // Uses dir, so it must be declared after it: members are initialised in order of declaration.
  // Only the path is made here; until a test writes the file, ufw has no configuration.
  std::string ufwConf = dir.File("ufw.conf");
  FakeRunner runner;
};

TEST_F(LinuxFirewallTest, NoManagerMeansOpen) {
  LinuxFirewall firewall(runner, ufwConf);  // no firewall-cmd, no ufw configuration
  EXPECT_EQ(SetFirewallRule(firewall, "p", 5500, true), 1);
  // firewall-cmd is installed here but its daemon is not running, and ufw is switched off by its
  // configuration. That must count the same as having no manager at all.
  runner.answers["firewall-cmd --state"] = {252, "not running\n"};
  WriteAll(ufwConf, "# ufw\nENABLED=no\nLOGLEVEL=low\n");
  EXPECT_EQ(SetFirewallRule(firewall, "p", 5500, true), 1);
  // One state query per attempt and no ufw command: with the configuration missing or saying no,
  // ufw is not run.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"firewall-cmd --state", "firewall-cmd --state"}));
}

TEST_F(LinuxFirewallTest, FirewalldAddsRuntimeAndNamedPermanentRule) {
  // The port query is left out of the table on purpose: the runner then answers it with exit
  // status 1, which reads as "not open" and leads on to the add.
  runner.answers["firewall-cmd --state"] = {0, "running\n"};
  runner.answers["firewall-cmd --add-port=5500/tcp"] = {0, "success\n"};
  // The permanent rule takes three steps, and their order matters: the service must exist before
  // it can be given a port, and it is then added under its name.
  runner.answers["firewall-cmd --permanent --new-service=LUMO_STREAMING_SERVER_TCP"] = {0, "success\n"};
  runner.answers["firewall-cmd --permanent --service=LUMO_STREAMING_SERVER_TCP --add-port=5500/tcp"] = {0, ""};
  runner.answers["firewall-cmd --permanent --add-service=LUMO_STREAMING_SERVER_TCP"] = {0, ""};
  LinuxFirewall firewall(runner, ufwConf);
  EXPECT_EQ(SetFirewallRule(firewall, "p", 5500, true), 0);
  EXPECT_EQ(runner.calls,
            (std::vector<std::string>{
                "firewall-cmd --state", "firewall-cmd --query-port=5500/tcp", "firewall-cmd --add-port=5500/tcp",
                "firewall-cmd --permanent --new-service=LUMO_STREAMING_SERVER_TCP",
                "firewall-cmd --permanent --service=LUMO_STREAMING_SERVER_TCP --add-port=5500/tcp",
                "firewall-cmd --permanent --add-service=LUMO_STREAMING_SERVER_TCP"}));
  // Already open: nothing is added.
  runner.calls.clear();
  runner.answers["firewall-cmd --query-port=5500/tcp"] = {0, "yes\n"};
  EXPECT_EQ(SetFirewallRule(firewall, "p", 5500, true), 1);
  // Just the state and the port query, with no add command after them.
  EXPECT_EQ(runner.calls.size(), 2u);
  // Refused (not allowed for this user).
  runner.answers["firewall-cmd --add-port=8200/tcp"] = {11, "Authorization failed.\n"};
  // Port 8200 has no query entry, so it reads as closed; the add then fails with status 11, which
  // becomes -1.
  EXPECT_EQ(SetFirewallRule(firewall, "p", 8200, true), -1);
}

TEST_F(LinuxFirewallTest, UfwReadsStatusAndAddsCommentedRule) {
  WriteAll(ufwConf, "ENABLED=yes\n");
  // No entry starts with firewall-cmd, so that program counts as missing and the choice falls to
  // ufw.
  runner.answers["ufw version"] = {0, "ufw 0.36.2\n"};
  runner.answers["ufw status"] = {
      0,
      "Status: active\n\nTo                         Action      From\n"
      "--                         ------      ----\n"
      "22/tcp                     ALLOW       Anywhere\n"
      "5500/tcp                   ALLOW       Anywhere                   # LUMO_STREAMING_SERVER_TCP\n"};
  runner.answers["ufw allow 1900/udp comment LUMO_STREAMING_SERVER_UDP"] = {0, "Rule added\n"};
  LinuxFirewall firewall(runner, ufwConf);
  EXPECT_EQ(SetFirewallRule(firewall, "p", 5500, true), 1);
  EXPECT_EQ(SetFirewallRule(firewall, "p", 1900, false), 0);
  EXPECT_EQ(runner.calls.back(), "ufw allow 1900/udp comment LUMO_STREAMING_SERVER_UDP");
  // As an ordinary user ufw refuses both the listing and the rule.
  runner.answers["ufw status"] = {1, "ERROR: You need to be root to run this script\n"};
  // A listing that fails does not end the attempt with an error of its own. The rule is still
  // tried, has no table entry and so fails with status 1, which gives -1.
  EXPECT_EQ(SetFirewallRule(firewall, "p", 8200, true), -1);
}

TEST_F(LinuxFirewallTest, UfwEnabledButProgramMissingOrConfigUnreadable) {
  WriteAll(ufwConf, "ENABLED=\"yes\"\n");
  LinuxFirewall firewall(runner, ufwConf);
  // The quoted value counts as enabled. With ufw switched on but no program to ask, the result is
  // -3 and not the 1 of a machine without a manager.
  EXPECT_EQ(SetFirewallRule(firewall, "p", 5500, true), -3);
  LinuxFirewall unreadable(runner, dir.path());  // a folder cannot be read as the file
  EXPECT_EQ(SetFirewallRule(unreadable, "p", 5500, true), -2);
}

// A row without a protocol covers both, so 6000 is open for TCP and UDP. The port must match as a
// whole number: 550 finds neither 5500 nor 55000. A DENY row does not count as allowed.
TEST(UfwStatusTest, MatchesPortAndProtocol) {
  const std::string status =
      "5500/tcp   ALLOW   Anywhere\n"
      "6000       ALLOW   Anywhere\n"
      "7000/udp   DENY    Anywhere\n"
      "55000/tcp  ALLOW   Anywhere\n"
      "5500/tcp (v6)  ALLOW   Anywhere (v6)\n";
  struct {
    int port;
    FirewallProtocol protocol;
    bool allowed;
  } cases[] = {
      {5500, FirewallProtocol::Tcp, true}, {5500, FirewallProtocol::Udp, false}, {6000, FirewallProtocol::Udp, true},
      {6000, FirewallProtocol::Tcp, true}, {7000, FirewallProtocol::Udp, false}, {550, FirewallProtocol::Tcp, false},
  };
  for (const auto& c : cases) EXPECT_EQ(UfwStatusAllows(status, c.port, c.protocol), c.allowed) << c.port;
}

TEST(ProcessRunnerTest, RunsSystemProgramsOnlyAndCapturesOutput) {
  ProcessRunner runner(std::chrono::seconds(5));
  auto echo = runner.Run({"echo", "hello"});
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->exitStatus, 0);
  EXPECT_EQ(echo->output, "hello\n");
  // A program that ran and failed still gives a result, with its exit status; nullopt is kept for
  // one that could not be started at all.
  auto failing = runner.Run({"false"});
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->exitStatus, 1);
  EXPECT_FALSE(runner.Run({"no-such-program-here"}).has_value());
  EXPECT_FALSE(runner.Run({"./echo"}).has_value());  // never a path
  EXPECT_FALSE(runner.Run({}).has_value());
}

TEST(ProcessRunnerTest, KillsAProgramPastItsLimit) {
  ProcessRunner runner(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto result = runner.Run({"sleep", "30"});
  ASSERT_TRUE(result.has_value());
  // The program did start, so there is a result, and -1 marks that it was stopped. The 10 second
  // bound lies well above the 200 ms limit, to allow for a slow machine, and well below the 30
  // second sleep.
  EXPECT_EQ(result->exitStatus, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace shell
