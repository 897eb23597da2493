/*
 * Gives tests child processes, polling, scratch files, TCP connections and a deliberate shortage
 * of file descriptors. The process helpers build a pointer array with Argv, start the program
 * through posix_spawnp with a PATH search, and collect it with waitpid; the capturing ones also
 * read its output from pipes before they wait. TempDir and DescriptorsUsedUp take their resource
 * in the constructor and may come up without it, which their state then shows.
 */
#include "test_support.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/fs.h"
#include "platform/readiness.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace testing_support {
namespace {

// The pointers refer to the strings in `argv`, which must outlive the result and stay unchanged.
// The closing null is how the spawn call finds the end of the list.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

int Run(const std::vector<std::string>& argv) {
  auto args = Argv(argv);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  // Exit codes are 0 to 255, so -1 stands apart for a program that could not be started or was
  // ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RunCapture(const std::vector<std::string>& argv, int* status) {
  std::optional<platform::Pipe> output = platform::MakePipe();
  if (!output) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output->writeEnd.get(), 1);
  auto args = Argv(argv);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to close before reading, or the loop below would not
  // see the end of the output. Reading comes before waitpid because a program blocked on a full
  // pipe would not exit.
  output->writeEnd.reset();
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (platform::IoResult r; (r = platform::ReadSome(output->readEnd.get(), buf)).status == platform::IoStatus::Done;)
      out.append(buf, r.bytes);
    int st = 0;
    waitpid(pid, &st, 0);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  } else if (status) {
    *status = -1;
  }
  return out;
}

RunResult RunCaptureAll(const std::vector<std::string>& argv) {
  RunResult result;
  std::optional<platform::Pipe> out = platform::MakePipe();
  std::optional<platform::Pipe> err = platform::MakePipe();
  std::optional<platform::File> input = platform::File::OpenForReading("/dev/null");
  if (!out || !err || !input) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input->get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out->writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->writeEnd.get(), 2);
  auto args = Argv(argv);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out->writeEnd.reset();
  err->writeEnd.reset();
  if (rc != 0) return result;
  // Both streams are read as they fill, so neither pipe blocks the program.
  platform::PollItem items[2] = {{out->readEnd.get(), platform::kReadable, 0},
                                 {err->readEnd.get(), platform::kReadable, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  // A stream that has ended or failed gets fd -1, which poll passes over, and the loop runs until
  // both are marked.
  while (items[0].fd >= 0 || items[1].fd >= 0) {
    if (platform::Poll(items, platform::kNoTimeout) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (items[i].fd < 0 || !items[i].revents) continue;
      char buf[4096];
      platform::IoResult r = platform::ReadSome(items[i].fd, buf);
      if (r.status == platform::IoStatus::Done && r.bytes > 0)
        texts[i]->append(buf, r.bytes);
      else
        items[i].fd = -1;
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return result;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check counts a condition that came true during the final sleep, and with a limit of
  // zero it is still tested once.
  return condition();
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the pattern must be a writable string. On
  // failure path_ stays empty and the destructor removes nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "zms-test-XXXXXX").string();
  if (char* made = mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void BringLoopbackUp() { Run({"ip", "link", "set", "lo", "up"}); }

bool WriteFile(const std::string& path, std::string_view bytes) {
  std::optional<platform::File> file = platform::File::CreateForWriting(path.c_str(), 0644);
  // Close is part of the result because a write error may be reported only then.
  return file && file->WriteAll(bytes) && file->Close();
}

platform::UniqueSocket ConnectTcp(const platform::Ipv4Endpoint& to, std::chrono::milliseconds limit) {
  platform::NonBlockingConnect connect = platform::NonBlockingConnect::Start(to);
  if (connect.WaitUntil(platform::Clock::now() + limit) != platform::NonBlockingConnect::Status::Connected) return {};
  platform::UniqueSocket socket = connect.TakeSocket();
  // The connect runs non-blocking so that the limit can apply; callers get an ordinary blocking
  // socket, or an empty one on failure.
  if (!socket.SetMode(platform::SocketMode::Blocking)) return {};
  return socket;
}

std::string ReceiveUntilClosed(platform::SocketDescriptor socket, std::size_t limit) {
  std::string got;
  std::vector<char> buffer(1 << 16);
  while (got.size() < limit) {
    // Caps each read so the result cannot exceed the limit. With a limit of 100000, a full first
    // read of 65536 bytes leaves at most 34464 for the next.
    std::size_t want = std::min(buffer.size(), limit - got.size());
    platform::IoResult r = socket.Receive({buffer.data(), want});
    if (r.status != platform::IoStatus::Done) break;
    got.append(buffer.data(), r.bytes);
  }
  return got;
}

DescriptorsUsedUp::DescriptorsUsedUp() {
  if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
  rlimit low = saved_;
  // Only the soft limit is lowered, to at most 512, so few opens are needed to use it up and the
  // old value can be restored.
  low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return;
  lowered_ = true;
  while (std::optional<platform::File> file = platform::File::OpenForReading("/dev/null"))
    filler_.push_back(std::move(*file));
  ok_ = !filler_.empty();
  // Gives one descriptor back, so the code under test can open one and fails on the next.
  if (ok_) filler_.pop_back();
}

// Closes the filler files and restores the saved limit. A second call finds lowered_ false and
// returns true without touching the limit.
bool DescriptorsUsedUp::Release() {
  filler_.clear();
  if (!lowered_) return true;
  lowered_ = false;
  return setrlimit(RLIMIT_NOFILE, &saved_) == 0;
}

}  // namespace testing_support
