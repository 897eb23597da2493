// The single-instance rule (see single_instance.h).
#include "shell/single_instance.h"

#include <chrono>
#include <string_view>

#include "platform/readiness.h"

namespace shell {
namespace {

constexpr int kAnswerWaitMs = 2000;
// A client that connects and says nothing is dropped after this long.
constexpr int kRequestWaitMs = 1000;

// Reads one line of at most `limit` bytes, waiting up to `ms` milliseconds
// for each byte.
std::string ReadLine(platform::SocketDescriptor socket, int ms, std::size_t limit = 32) {
  std::string line;
  while (line.size() < limit) {
    platform::PollItem item{socket.get(), platform::kReadable, 0};
    if (platform::Poll({&item, 1}, std::chrono::milliseconds(ms)) <= 0) break;
    char c;
    if (socket.Receive({&c, 1}).status != platform::IoStatus::Done) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

}  // namespace

ShowRequest AskRunningInstanceToShow(const std::string& folder) {
  platform::UniqueSocket socket = platform::ConnectLocal(folder + "/" + kInstanceSocketName);
  if (!socket.valid()) return ShowRequest::NoInstance;
  socket.SendAll("show\n");
  std::string answer = ReadLine(socket, kAnswerWaitMs);
  if (answer == "restored\n") return ShowRequest::Restored;
  if (answer == "visible\n") return ShowRequest::AlreadyVisible;
  return ShowRequest::NoInstance;
}

SingleInstance::~SingleInstance() { Release(); }

bool SingleInstance::Acquire(const std::string& folder, ShowHandler onShow) {
  Release();
  std::optional<platform::File> lock = platform::File::OpenOrCreate((folder + "/" + kInstanceLockName).c_str(), 0600);
  if (!lock || !lock->TryLockExclusive()) return false;
  lock_ = std::move(lock);

  // Holding the lock makes the socket file ours: one left by an instance
  // that died is replaced.
  socketPath_ = folder + "/" + kInstanceSocketName;
  platform::RemoveFile(socketPath_.c_str());
  listener_ = platform::LocalListener::Open(socketPath_, 4);
  if (!listener_) return true;
  onShow_ = std::move(onShow);
  stop_ = std::make_unique<platform::WakeEvent>();
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void SingleInstance::Release() {
  if (thread_.joinable()) {
    stop_->Signal();
    thread_.join();
  }
  stop_.reset();
  if (listener_) {
    listener_.reset();
    platform::RemoveFile(socketPath_.c_str());
  }
  lock_.reset();
}

void SingleInstance::Serve() {
  for (;;) {
    platform::PollItem fds[2] = {{stop_->fd(), platform::kReadable, 0},
                                 {listener_->socket().get(), platform::kReadable, 0}};
    if (platform::Poll(fds, platform::kNoTimeout) < 0) return;
    if (fds[0].revents) return;
    if (!(fds[1].revents & platform::kReadable)) continue;
    platform::UniqueSocket client = listener_->Accept();
    if (!client.valid()) continue;
    if (ReadLine(client, kRequestWaitMs) != "show\n") continue;
    bool restored = onShow_ && onShow_();
    client.SendAll(restored ? "restored\n" : "visible\n");
  }
}

}  // namespace shell
