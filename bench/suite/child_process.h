// A program the benchmark starts and ends: the media server as a user runs
// it, or one of the reference servers. It runs in the network namespace of
// the thread that starts it, with its working folder, extra environment
// and both output streams (to a log file) chosen by the caller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct ChildOptions {
  std::vector<std::string> argv;                            // argv[0] is the program's path
  std::string workingFolder;                                // empty: the benchmark's own
  std::vector<std::pair<std::string, std::string>> setEnv;  // added to or replacing the benchmark's
  std::string logFile;                                      // standard output and error; empty: /dev/null
};

// Memory of a running process, from /proc/PID/status, in KiB.
struct ProcessMemory {
  long peakKib = 0;      // VmHWM
  long residentKib = 0;  // VmRSS
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  // A child still running is stopped (see Stop).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // False once the child has ended.
  bool Running();
  ProcessMemory Memory() const;
  // SIGTERM, then SIGKILL when it has not ended within `grace`. Returns the
  // exit status, or -1 when it did not exit by itself.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
};

}  // namespace bench
