#include "bench/scan/net_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace bench {
namespace {

// How long a new veth pair may take to report its link up.
constexpr auto kLinkUpLimit = std::chrono::seconds(5);

std::string Capture(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[1024];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return out;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET): %s (the benchmark needs root)\n", std::strerror(errno));
    return false;
  }
  return RunProgram({"ip", "link", "set", "lo", "up"}) == 0;
}

ClientNetwork::ClientNetwork() {
  serverDevice_ = "zsb" + std::to_string(getpid() % 100000) + "s";
  clientDevice_ = "zsb" + std::to_string(getpid() % 100000) + "c";

  // The keeper child makes the namespace and holds it until our end of its
  // pipe closes. Between fork and exit it only makes system calls.
  int ready[2], hold[2];
  if (pipe(ready) != 0) return;
  if (pipe(hold) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  keeper_ = fork();
  if (keeper_ == 0) {
    close(ready[0]);
    close(hold[1]);
    char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
    [[maybe_unused]] ssize_t w = write(ready[1], &ok, 1);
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
  bool started = keeper_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
  close(ready[0]);
  if (!started) return;

  const std::string ns = "--net=/proc/" + std::to_string(keeper_) + "/ns/net";
  auto there = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"nsenter", ns, "--"});
    return RunProgram(argv) == 0;
  };
  ok_ = RunProgram({"ip", "link", "add", serverDevice_, "type", "veth", "peer", "name", clientDevice_}) == 0 &&
        RunProgram({"ip", "link", "set", clientDevice_, "netns", std::to_string(keeper_)}) == 0 &&
        RunProgram({"ip", "addr", "add", serverAddress_ + "/24", "dev", serverDevice_}) == 0 &&
        RunProgram({"ip", "link", "set", serverDevice_, "up"}) == 0 &&
        RunProgram({"ip", "route", "replace", "224.0.0.0/4", "dev", serverDevice_}) == 0 &&
        there({"ip", "link", "set", "lo", "up"}) &&
        there({"ip", "addr", "add", clientAddress_ + "/24", "dev", clientDevice_}) &&
        there({"ip", "link", "set", clientDevice_, "up"}) &&
        there({"ip", "route", "add", "224.0.0.0/4", "dev", clientDevice_});
  if (!ok_) return;
  auto end = std::chrono::steady_clock::now() + kLinkUpLimit;
  ok_ = false;
  while (!ok_ && std::chrono::steady_clock::now() < end) {
    ok_ = Capture({"ip", "-br", "link", "show", serverDevice_}).find(" UP ") != std::string::npos;
    if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ClientNetwork::~ClientNetwork() {
  RunProgram({"ip", "link", "del", serverDevice_});
  if (keeperPipe_ >= 0) close(keeperPipe_);
  if (keeper_ > 0) waitpid(keeper_, nullptr, 0);
}

bool ClientNetwork::Enter() const {
  if (keeper_ <= 0) return false;
  int fd = open(("/proc/" + std::to_string(keeper_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

}  // namespace bench
