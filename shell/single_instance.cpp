// The single-instance rule (see single_instance.h).
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace shell {
namespace {

constexpr int kAnswerWaitMs = 2000;
// A client that connects and says nothing is dropped after this long.
constexpr int kRequestWaitMs = 1000;

// The local address for `path`; nothing when it does not fit.
std::optional<sockaddr_un> LocalAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Reads one line of at most `limit` bytes within `ms` milliseconds.
std::string ReadLine(int fd, int ms, std::size_t limit = 32) {
  std::string line;
  while (line.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void WriteAllBytes(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ShowRequest AskRunningInstanceToShow(const std::string& folder) {
  std::optional<sockaddr_un> address = LocalAddress(folder + "/" + kInstanceSocketName);
  if (!address) return ShowRequest::NoInstance;
  platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return ShowRequest::NoInstance;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return ShowRequest::NoInstance;
  WriteAllBytes(fd.get(), "show\n");
  std::string answer = ReadLine(fd.get(), kAnswerWaitMs);
  if (answer == "restored\n") return ShowRequest::Restored;
  if (answer == "visible\n") return ShowRequest::AlreadyVisible;
  return ShowRequest::NoInstance;
}

SingleInstance::~SingleInstance() { Release(); }

bool SingleInstance::Acquire(const std::string& folder, ShowHandler onShow) {
  Release();
  platform::UniqueFd lock(::open((folder + "/" + kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return false;
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  lock_ = std::move(lock);

  // Holding the lock makes the socket file ours: one left by an instance
  // that died is replaced.
  socketPath_ = folder + "/" + kInstanceSocketName;
  std::optional<sockaddr_un> address = LocalAddress(socketPath_);
  if (!address) return true;
  ::unlink(socketPath_.c_str());
  platform::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return true;
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return true;
  ::chmod(socketPath_.c_str(), 0600);
  if (listen(listener.get(), 4) != 0) return true;
  listener_ = std::move(listener);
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
  if (listener_.get() >= 0) {
    listener_ = platform::UniqueFd();
    ::unlink(socketPath_.c_str());
  }
  lock_ = platform::UniqueFd();
}

void SingleInstance::Serve() {
  for (;;) {
    pollfd fds[2] = {{stop_->fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (!(fds[1].revents & POLLIN)) continue;
    platform::UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) continue;
    if (ReadLine(client.get(), kRequestWaitMs) != "show\n") continue;
    bool restored = onShow_ && onShow_();
    WriteAllBytes(client.get(), restored ? "restored\n" : "visible\n");
  }
}

}  // namespace shell
