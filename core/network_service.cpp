// The network service: the HTTP listener with its accept thread, which
// hands every accepted connection to the connection handler at once (or
// the listener lent to a handler that accepts on its own thread), and the
// service thread that drives SSDP and event notifications.
//
// Threads here are joinable and woken through eventfds, so a stop returns as
// soon as every thread has seen it (no polling intervals to wait out). No
// thread of the core waits on a client: the handler serves the connections
// it was given, and the stop asks it to end them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/server.h"
#include "core/services_internal.h"
#include "platform/net.h"
#include "platform/readiness.h"
#include "platform/unique_fd.h"

namespace core {
namespace {

// The accept thread hands connections over at once; a somewhat longer
// backlog only absorbs bursts of connects.
constexpr int kListenBacklog = 64;
constexpr int kSendBufferBytes = 32768;
constexpr int kReceiveBufferBytes = 8192;
// When the process (or system) is out of descriptors, accepting pauses
// this long: the waiting connection keeps the listener readable, so
// trying again at once would only spin.
constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(250);
// Connections taken from the backlog one after the other before the
// accept thread polls again (for the stop, among others).
constexpr int kAcceptBatch = 64;

std::atomic<ConnectionHandler*> gConnectionHandler{nullptr};
std::atomic<DiscoveryService*> gDiscovery{nullptr};
std::atomic<NotificationService*> gNotification{nullptr};
std::atomic<LibraryService*> gLibrary{nullptr};

std::atomic<bool> gNetworkQuit{false};
std::atomic<bool> gNetworkRunning{false};
std::mutex gQuitMutex;
std::condition_variable gQuitChanged;

bool IsOutOfResources(int error) noexcept {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

class NetworkService {
 public:
  explicit NetworkService(NetworkInterfaceTable interfaces) : interfaces_(interfaces) {}

  // Creates the listening socket; false on failure.
  bool OpenListener() {
    listener_ = platform::TcpListener::Open({platform::Ipv4Address::Any(), static_cast<std::uint16_t>(HttpPort())},
                                            kListenBacklog);
    // Non-blocking, so that whichever thread accepts takes every waiting
    // connection and learns from the listener itself when there is none.
    // Accepted connections inherit the listener's buffer sizes, which
    // spares two system calls per connection.
    if (!listener_ || !listener_->socket().SetMode(platform::SocketMode::NonBlocking) ||
        !listener_->socket().SetBufferSizes(kSendBufferBytes, kReceiveBufferBytes))
      return false;
    lent_.emplace(*listener_);
    return true;
  }

  void StartServiceThread() {
    serviceThread_ = std::thread([this] { ServiceLoop(); });
  }

  // Lends the listener to the handler when it accepts on a thread of its
  // own; starts the accept thread otherwise.
  void StartAccepting() {
    ConnectionHandler* handler = gConnectionHandler.load();
    if (handler && handler->Listen(*lent_, &interfaces_)) {
      listening_ = handler;
      return;
    }
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  }

  void StopServiceThread() {
    serviceStop_ = true;
    serviceWake_.Signal();
    if (serviceThread_.joinable()) serviceThread_.join();
  }

  // Stops accepting, then has the handler end every connection it holds
  // (the one that took the listener, even if another was registered since:
  // it accepts until then).
  void StopAccepting() {
    acceptWake_.Signal();
    if (acceptThread_.joinable()) acceptThread_.join();
    ConnectionHandler* handler = listening_ ? listening_ : gConnectionHandler.load();
    if (handler) handler->CloseConnections();
  }

 private:
  void AcceptLoop() {
    while (!NetworkQuitRequested()) {
      platform::PollItem fds[2] = {{listener_->socket().get(), platform::kReadable, 0},
                                   {acceptWake_.fd(), platform::kReadable, 0}};
      if (platform::Poll(fds, platform::kNoTimeout) < 0) {
        WaitForNetworkQuit(100);
        continue;
      }
      if (fds[1].revents) break;
      if (!(fds[0].revents & platform::kReadable)) continue;
      for (int taken = 0; taken < kAcceptBatch; ++taken) {
        std::chrono::milliseconds pause{0};
        std::optional<platform::TcpListener::Accepted> accepted = lent_->Accept(pause);
        if (!accepted) {
          if (pause.count() == 0) break;  // none waits, or that one is gone: poll again
          // Waits out the pause, ending early only for the stop.
          platform::PollItem wake{acceptWake_.fd(), platform::kReadable, 0};
          if (platform::Poll({&wake, 1}, pause) != 0) return;
          break;
        }
        // Without a handler the connection closes at once.
        if (ConnectionHandler* handler = gConnectionHandler.load())
          handler->Adopt(std::move(accepted->socket), accepted->peer, &interfaces_);
      }
    }
  }

  void ServiceLoop() {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::seconds(std::max(1, NotifyInterval()));
    std::optional<Clock::time_point> lastAnnouncement;
    std::vector<platform::PollItem> fds;
    while (!serviceStop_ && !NetworkQuitRequested()) {
      DiscoveryService* discovery = gDiscovery.load();
      NotificationService* notify = gNotification.load();
      auto now = Clock::now();
      if (!lastAnnouncement || now >= *lastAnnouncement + interval) {
        if (discovery) discovery->SendAliveSets(8u * static_cast<unsigned>(interval.count()));
        lastAnnouncement = now;
      }
      auto left = *lastAnnouncement + interval - Clock::now();
      int timeoutMs = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));

      fds.clear();
      fds.push_back({serviceWake_.fd(), platform::kReadable, 0});
      const platform::SocketDescriptor ssdp = discovery ? discovery->ReceiveSocket() : platform::SocketDescriptor();
      fds.push_back({ssdp.get(), platform::kReadable, 0});  // a negative fd is ignored by poll
      if (notify) {
        int wanted = notify->Collect(fds);
        if (wanted >= 0) timeoutMs = std::min(timeoutMs, wanted);
      }
      if (discovery) {
        int due = discovery->DueInMs();
        if (due >= 0) timeoutMs = std::min(timeoutMs, due);
      }
      if (serviceStop_ || NetworkQuitRequested()) break;

      if (platform::Poll(fds, std::chrono::milliseconds(timeoutMs)) < 0) {
        Log(Facility::General, LogLevel::Error, "service thread wait failed: errno %d", errno);
        break;
      }
      if (fds[0].revents) break;
      if (notify) notify->Process(fds, 2);
      if (ssdp.valid() && (fds[1].revents & platform::kReadable) && discovery) discovery->HandleDatagram();
      if (discovery) discovery->SendDue();
    }
  }

  NetworkInterfaceTable interfaces_;
  std::optional<platform::TcpListener> listener_;
  // The listener as the accept thread, or the handler that took it, uses
  // it; declared after it, so that it goes first.
  std::optional<Listener> lent_;
  ConnectionHandler* listening_ = nullptr;
  platform::WakeEvent acceptWake_, serviceWake_;
  std::atomic<bool> serviceStop_{false};
  std::thread acceptThread_, serviceThread_;
};

std::unique_ptr<NetworkService> gService;

void SetQuit(bool quit) {
  {
    std::lock_guard lock(gQuitMutex);
    gNetworkQuit = quit;
  }
  gQuitChanged.notify_all();
}

}  // namespace

std::optional<platform::TcpListener::Accepted> Listener::Accept(std::chrono::milliseconds& pause) noexcept {
  pause = std::chrono::milliseconds(0);
  std::optional<platform::TcpListener::Accepted> accepted = listener_.Accept(platform::SocketMode::NonBlocking);
  if (!accepted) {
    const int error = errno;
    if (!IsOutOfResources(error)) return std::nullopt;
    if (!outOfDescriptors_)
      Log(Facility::Http, LogLevel::Warn, "cannot accept connections (%s); pausing", std::strerror(error));
    outOfDescriptors_ = true;
    pause = kOutOfDescriptorsPause;
    return std::nullopt;
  }
  if (outOfDescriptors_) Log(Facility::Http, LogLevel::Info, "accepting connections again");
  outOfDescriptors_ = false;
  return accepted;
}

void Connection::SetPeer(const platform::Ipv4Endpoint& endpoint) noexcept {
  peer = platform::ToSockaddr(endpoint);
  const platform::Ipv4Address::Text text = endpoint.address.ToText();
  static_assert(sizeof text == sizeof peerText);
  std::copy(text.begin(), text.end(), peerText);
}

void SetConnectionHandler(ConnectionHandler* handler) noexcept { gConnectionHandler = handler; }
void SetDiscoveryService(DiscoveryService* service) noexcept { gDiscovery = service; }
void SetNotificationService(NotificationService* service) noexcept { gNotification = service; }
void SetLibraryService(LibraryService* service) noexcept { gLibrary = service; }
ConnectionHandler* RegisteredConnectionHandler() noexcept { return gConnectionHandler; }
DiscoveryService* RegisteredDiscoveryService() noexcept { return gDiscovery; }
NotificationService* RegisteredNotificationService() noexcept { return gNotification; }
LibraryService* RegisteredLibraryService() noexcept { return gLibrary; }

bool NetworkQuitRequested() noexcept { return gNetworkQuit.load(std::memory_order_relaxed); }
bool NetworkRunning() noexcept { return gNetworkRunning.load(); }

bool WaitForNetworkQuit(int ms) {
  std::unique_lock lock(gQuitMutex);
  return gQuitChanged.wait_for(lock, std::chrono::milliseconds(ms), [] { return gNetworkQuit.load(); });
}

int StartNetworkService() {
  if (gNetworkRunning) return 1;
  SetQuit(false);
  if (EnumerateInterfaces() <= 0) {
    Log(Facility::General, LogLevel::Error, "no usable network interface");
    return -1;
  }
  NetworkInterfaceTable interfaces = Interfaces();

  DiscoveryService* discovery = gDiscovery.load();
  if (discovery) {
    discovery->Close();  // whatever an earlier failed start left open
    if (discovery->Open(interfaces, HttpPort()) != 0) {
      Log(Facility::Ssdp, LogLevel::Error, "could not open the SSDP sockets");
      return -2;
    }
  }

  auto service = std::make_unique<NetworkService>(interfaces);
  if (!service->OpenListener()) {
    Log(Facility::Http, LogLevel::Error, "could not listen on port %d", HttpPort());
    if (discovery) discovery->Close();
    return -3;
  }
  service->StartServiceThread();
  service->StartAccepting();
  gService = std::move(service);
  gNetworkRunning = true;
  Log(Facility::General, LogLevel::Info, "network service started on %d interface(s)", interfaces.count);
  return 1;
}

void StopNetworkService() {
  if (!gNetworkRunning) return;
  SetQuit(true);
  gService->StopServiceThread();
  if (DiscoveryService* discovery = gDiscovery.load()) discovery->Close();
  gService->StopAccepting();
  gService.reset();
  gNetworkRunning = false;
  Log(Facility::General, LogLevel::Info, "network service stopped");
}

}  // namespace core
