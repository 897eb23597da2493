#include "client_host.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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
  serverDevice_ = "zs" + std::to_string(getpid() % 100000) + "n" + std::to_string(n);
  clientDevice_ = "zc" + std::to_string(getpid() % 100000) + "n" + std::to_string(n);

  int ready[2], hold[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) return;
  keeper_ = fork();
  if (keeper_ == 0) {
    close(ready[0]);
    close(hold[1]);
    char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
    [[maybe_unused]] auto w = write(ready[1], &ok, 1);
    char c;
    while (read(hold[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  keeperPipe_ = hold[1];
  fcntl(keeperPipe_, F_SETFD, FD_CLOEXEC);
  char ok = '0';
  if (read(ready[0], &ok, 1) != 1 || ok != '1') {
    close(ready[0]);
    return;
  }
  close(ready[0]);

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
  if (keeperPipe_ >= 0) close(keeperPipe_);
  if (keeper_ > 0) waitpid(keeper_, nullptr, 0);
}

bool ClientHost::EnterOnThisThread() const {
  int ns = open(("/proc/" + std::to_string(keeper_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return false;
  bool entered = setns(ns, CLONE_NEWNET) == 0;
  close(ns);
  return entered;
}

int ClientHost::Socket(int domain, int type, int protocol) const {
  int fd = -1;
  std::thread([&] {
    if (EnterOnThisThread()) fd = socket(domain, type, protocol);
  }).join();
  return fd;
}

std::vector<std::string> ClientHost::Command(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"nsenter", "--net=/proc/" + std::to_string(keeper_) + "/ns/net", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int ClientHost::Run(const std::vector<std::string>& argv) const { return testing_support::Run(Command(argv)); }

}  // namespace testing_support
