// Small helpers shared by the test executables.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include "platform/fs.h"
#include "platform/net.h"

namespace testing_support {

// Runs a program (no shell) and returns its exit status; -1 when it could not
// be started. Output goes to the test's own output.
int Run(const std::vector<std::string>& argv);

// Runs a program and returns what it printed on standard output.
std::string RunCapture(const std::vector<std::string>& argv, int* status = nullptr);

// What a program printed on each stream, and its exit status (-1 when it
// could not be started or did not exit normally).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program (no shell) with standard input closed, collecting both
// output streams until it exits.
RunResult RunCaptureAll(const std::vector<std::string>& argv);

// Polls `condition` every few milliseconds until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// A fresh empty folder under the system temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `bytes` as the whole content of the file at `path` (created 0644
// when missing); false when that fails.
bool WriteFile(const std::string& path, std::string_view bytes);

// A blocking TCP socket connected to `to`, or an empty one when the connect
// does not succeed within `limit`.
platform::UniqueSocket ConnectTcp(const platform::Ipv4Endpoint& to,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Receives on a blocking socket until the peer ends its sending, a receive
// fails, or `limit` bytes came; returns what came.
std::string ReceiveUntilClosed(platform::SocketDescriptor socket, std::size_t limit = SIZE_MAX);

// Leaves the process one free descriptor: lowers its limit to 512 and opens
// /dev/null until every other descriptor is taken, so that the next socket
// or file it opens takes the last one and the one after fails. The
// descriptors and the limit come back with Release or when the object goes.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp();
  ~DescriptorsUsedUp() { Release(); }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  // The limit was lowered and descriptors were taken.
  bool ok() const { return ok_; }
  // Frees the descriptors and restores the limit; false when the limit
  // could not be restored.
  bool Release();

 private:
  rlimit saved_{};
  bool lowered_ = false;
  bool ok_ = false;
  std::vector<platform::File> filler_;
};

// Sets up the loopback interface of the current network namespace. The
// NETNS test main calls it; tests do not need to.
void BringLoopbackUp();

}  // namespace testing_support
