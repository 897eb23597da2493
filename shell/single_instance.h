// One server per user: a lock file and a local socket in the application
// folder.
//
// The running instance holds an exclusive flock on
// "ZanthMediaServer.lock" for its whole life (the kernel drops it when the
// process ends, however it ends) and listens on the local socket
// "ZanthMediaServer.socket" beside it. A second start first asks through
// the socket that the running one show its window: when that window sat in
// the tray it is shown again and the second start ends quietly; otherwise
// the second start fails to take the lock and reports
// "server_already_running".
//
// The protocol is one line each way: "show\n", answered "restored\n" (the
// window was hidden and is shown now) or "visible\n". Anything else gets
// no answer. The socket is only reachable by the user: the folder is 0700
// and the socket file 0600.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/net.h"
#include "platform/unique_fd.h"

namespace shell {

inline constexpr const char* kInstanceLockName = "ZanthMediaServer.lock";
inline constexpr const char* kInstanceSocketName = "ZanthMediaServer.socket";

enum class ShowRequest {
  NoInstance,      // nobody answered
  Restored,        // the running instance showed its hidden window
  AlreadyVisible,  // the running instance's window was already shown
};

// Asks the instance whose socket lies in `folder` to show its window.
// Waits at most two seconds for the answer.
ShowRequest AskRunningInstanceToShow(const std::string& folder);

class SingleInstance {
 public:
  // Called on the listener's thread for each "show" request; returns true
  // when the window was hidden (and is being shown).
  using ShowHandler = std::function<bool()>;

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock in `folder` and starts answering on the socket. False
  // when another process (or another SingleInstance) holds the lock, or
  // the lock file cannot be made. A socket that cannot be opened (a path
  // too long for a local address) only disables the show requests.
  bool Acquire(const std::string& folder, ShowHandler onShow);
  // Stops answering and drops the lock. Harmless when not held.
  void Release();
  bool Held() const noexcept { return lock_.has_value(); }

 private:
  void Serve();

  std::optional<platform::File> lock_;
  std::optional<platform::LocalListener> listener_;
  std::string socketPath_;
  std::unique_ptr<platform::WakeEvent> stop_;
  ShowHandler onShow_;
  std::thread thread_;
};

}  // namespace shell
