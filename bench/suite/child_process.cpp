/*
 * Starts a program with posix_spawn, reports its memory from /proc and ends it. The constructor
 * builds the environment and argument arrays, points input at /dev/null and appends both output
 * streams to one log. The methods share pid_: a value of zero or less means there is no child to
 * wait for, measure or signal.
 */
#include "bench/suite/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/unique_fd.h"

extern char** environ;

namespace bench {

ChildProcess::ChildProcess(const ChildOptions& options) {
  if (options.argv.empty()) return;
  // The environment: the benchmark's, with the caller's names replaced.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // Matching the name with its "=" keeps longer names apart: setting PATH drops "PATH=/bin" but
    // keeps "PATHS=x".
    for (const auto& [name, value] : options.setEnv) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : options.setEnv) env.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  // These pointers reach into the strings of env, so env must not change until the spawn is done.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string log = options.logFile.empty() ? "/dev/null" : options.logFile;
  platform::UniqueFd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  platform::UniqueFd output(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!input.valid() || !output.valid()) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, output.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, output.get(), 2);
  if (!options.workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
  // No PATH search is made, so argv[0] must be a path to the program.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() { Stop(std::chrono::seconds(10)); }

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // waitpid has reaped the child, so its number may be reused; clearing pid_ keeps Stop from
    // signalling another process. The exit status is dropped, and a later Stop returns -1.
    pid_ = -1;
    return false;
  }
  return true;
}

ProcessMemory ChildProcess::Memory() const {
  ProcessMemory memory;
  if (pid_ <= 0) return memory;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of "VmHWM:"; atol passes the blanks and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) memory.peakKib = std::atol(line.c_str() + 6);
    if (line.rfind("VmRSS:", 0) == 0) memory.residentKib = std::atol(line.c_str() + 6);
  }
  return memory;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A child ended by the signal itself gives -1, not an exit status.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

}  // namespace bench
