/*
 * Builds a second network host from a forked child, the keeper, whose only work is to hold a
 * network namespace open. The constructor waits for the keeper's report, then creates a veth pair,
 * moves one end into that namespace by the keeper's process ID, and sets addresses and routes.
 * Later access goes through /proc/<keeper>/ns/net, either by nsenter for commands or by setns for
 * a thread. Any failing step leaves ok_ false, so a test checks ok() before using the host.
 */
#include "client_host.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "platform/fs.h"
#include "platform/net.h"
#include "test_support.h"

namespace testing_support {
namespace {

std::atomic<int> gNextHost{0};

std::string WithoutPrefix(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

}  // namespace

ClientHost::ClientHost() : ClientHost(Options{}) {}

ClientHost::ClientHost(const Options& options) {
  int n = gNextHost++;
  std::string serverCidr = options.serverCidr.empty() ? "10.78." + std::to_string(n) + ".1/24" : options.serverCidr;
  std::string clientCidr = options.clientCidr.empty() ? "10.78." + std::to_string(n) + ".2/24" : options.clientCidr;
  serverAddress_ = WithoutPrefix(serverCidr);
  clientAddress_ = WithoutPrefix(clientCidr);
  // Linux limits interface names to 15 characters. With the process ID cut to five digits, 1234567
  // gives "zs34567n0", and the counter keeps several hosts in one process apart.
  serverDevice_ = "zs" + std::to_string(getpid() % 100000) + "n" + std::to_string(n);
  clientDevice_ = "zc" + std::to_string(getpid() % 100000) + "n" + std::to_string(n);

  std::optional<platform::Pipe> ready = platform::MakePipe(), hold = platform::MakePipe();
  if (!ready || !hold) return;
  keeper_ = fork();
  if (keeper_ == 0) {
    ready->readEnd.reset();
    // The child must drop its own copy of the write end, or its read below would not see the pipe
    // close when the parent lets go.
    hold->writeEnd.reset();
    char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
    platform::WriteAll(ready->writeEnd.get(), {&ok, 1});
    // Holds the namespace until the parent's end of the pipe closes.
    char c;
    while (platform::ReadSome(hold->readEnd.get(), {&c, 1}).status == platform::IoStatus::Done) {
    }
    // _exit skips the exit handlers and stdio flushing that the child inherited from the test
    // process.
    _exit(0);
  }
  ready->writeEnd.reset();
  hold->readEnd.reset();
  keeperPipe_ = std::move(hold->writeEnd);
  char ok = '0';
  // Until this byte arrives the keeper may still be in the test's namespace, and its /proc entry
  // would name the wrong one. A keeper that dies early closes the pipe, which also ends the read.
  if (platform::ReadFull(ready->readEnd.get(), {&ok, 1}) != 1 || ok != '1') return;

  std::string pid = std::to_string(keeper_);
  bool good =
      testing_support::Run({"ip", "link", "add", serverDevice_, "type", "veth", "peer", "name", clientDevice_}) == 0 &&
      testing_support::Run({"ip", "link", "set", clientDevice_, "netns", pid}) == 0 &&
      (!options.serverAddress || testing_support::Run({"ip", "addr", "add", serverCidr, "dev", serverDevice_}) == 0) &&
      testing_support::Run({"ip", "link", "set", serverDevice_, "up"}) == 0 &&
      testing_support::Run(Command({"ip", "link", "set", "lo", "up"})) == 0 &&
      testing_support::Run(Command({"ip", "addr", "add", clientCidr, "dev", clientDevice_})) == 0 &&
      testing_support::Run(Command({"ip", "link", "set", clientDevice_, "up"})) == 0 &&
      testing_support::Run(Command({"ip", "route", "add", "224.0.0.0/4", "dev", clientDevice_})) == 0;
  if (good && options.serverAddress)
    testing_support::Run({"ip", "route", "replace", "224.0.0.0/4", "dev", serverDevice_});
  // Let both ends of the pair come up before traffic is sent.
  if (good) {
    good = WaitUntil([&] {
      return RunCapture({"ip", "-br", "link", "show", serverDevice_}).find("UP") != std::string::npos;
    });
  }
  ok_ = good;
}

ClientHost::~ClientHost() {
  testing_support::Run({"ip", "link", "del", serverDevice_});
  // Has to come before waitpid: the keeper exits only once this end closes, so the reverse order
  // would wait forever.
  keeperPipe_.reset();
  if (keeper_ > 0) waitpid(keeper_, nullptr, 0);
}

bool ClientHost::EnterOnThisThread() const {
  std::optional<platform::File> ns =
      platform::File::OpenForReading(("/proc/" + std::to_string(keeper_) + "/ns/net").c_str());
  // setns moves only the calling thread, which is why Within uses a short-lived thread.
  return ns && setns(ns->get(), CLONE_NEWNET) == 0;
}

int ClientHost::Socket(int domain, int type, int protocol) const {
  platform::UniqueSocket socket = Within([&] { return platform::UniqueSocket::Create(domain, type, protocol); });
  return socket.Release().release();
}

std::vector<std::string> ClientHost::Command(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"nsenter", "--net=/proc/" + std::to_string(keeper_) + "/ns/net", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int ClientHost::Run(const std::vector<std::string>& argv) const { return testing_support::Run(Command(argv)); }

}  // namespace testing_support
