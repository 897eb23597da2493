// The network service: the HTTP listener with its accept thread, the eight
// workers fed by the connection queue, the list of connections being served,
// and the service thread that drives SSDP and event notifications.
//
// Threads here are joinable and woken through eventfds, so a stop returns as
// soon as every thread has seen it (no polling intervals to wait out). A
// worker owns the connection it serves; the stop only shuts its socket down,
// which ends any blocking call, and the worker then closes it itself, so a
// descriptor is never closed while another thread still uses it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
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

constexpr int kWorkerCount = 8;
constexpr std::uint32_t kQueueSize = 4096;
// The accept thread drains the kernel's backlog into our queue at once; a
// somewhat longer backlog only absorbs bursts of connects.
constexpr int kListenBacklog = 64;
constexpr int kSendBufferBytes = 32768;
constexpr int kReceiveBufferBytes = 8192;

std::atomic<ConnectionHandler*> gConnectionHandler{nullptr};
std::atomic<DiscoveryService*> gDiscovery{nullptr};
std::atomic<NotificationService*> gNotification{nullptr};
std::atomic<LibraryService*> gLibrary{nullptr};

std::atomic<bool> gNetworkQuit{false};
std::atomic<bool> gNetworkRunning{false};
std::mutex gQuitMutex;
std::condition_variable gQuitChanged;

struct QueueEntry {
  platform::UniqueSocket socket;
  platform::Ipv4Endpoint peer;
};

// The ring between the accept thread and the workers.
class ConnectionQueue {
 public:
  ConnectionQueue() : slots_(kQueueSize) {}

  // Blocks while the queue is full; false when the queue is stopping (the
  // entry then stays with the caller).
  bool Enqueue(QueueEntry&& entry) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [&] { return stopping_ || put_ - taken_ < kQueueSize; });
    if (stopping_) return false;
    slots_[put_ % kQueueSize] = std::move(entry);
    ++put_;
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until an entry arrives; nothing when the queue is stopping.
  std::optional<QueueEntry> Dequeue() {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return stopping_ || put_ != taken_; });
    if (stopping_) return std::nullopt;
    QueueEntry entry = std::move(slots_[taken_ % kQueueSize]);
    ++taken_;
    while (taken_ > kQueueSize) {
      taken_ -= kQueueSize;
      put_ -= kQueueSize;
    }
    notFull_.notify_one();
    return entry;
  }

  void Stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // Closes the sockets of entries no worker took.
  void CloseWaiting() {
    std::lock_guard lock(mutex_);
    for (; taken_ != put_; ++taken_) slots_[taken_ % kQueueSize].socket.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable notEmpty_, notFull_;
  std::vector<QueueEntry> slots_;
  std::uint32_t put_ = 0, taken_ = 0;
  bool stopping_ = false;
};

// Shuts a connection's socket down in both directions and closes it with a
// one-second linger.
void CloseSocket(platform::UniqueSocket socket) {
  socket.Shutdown();
  socket.SetLinger(1);
}

class NetworkService {
 public:
  explicit NetworkService(NetworkInterfaceTable interfaces) : interfaces_(interfaces) {}

  // Creates the listening socket; false on failure.
  bool OpenListener() {
    listener_ = platform::TcpListener::Open({platform::Ipv4Address::Any(), static_cast<std::uint16_t>(HttpPort())},
                                            kListenBacklog);
    return listener_.has_value();
  }

  void StartServiceThread() {
    serviceThread_ = std::thread([this] { ServiceLoop(); });
  }

  void StartAcceptAndWorkers() {
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    for (int i = 0; i < kWorkerCount; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  }

  void StopServiceThread() {
    serviceStop_ = true;
    serviceWake_.Signal();
    if (serviceThread_.joinable()) serviceThread_.join();
  }

  // Ends every blocking call of the workers, then joins all HTTP threads.
  void StopAcceptAndWorkers() {
    {
      std::lock_guard lock(connectionsMutex_);
      for (Connection* c : connections_) {
        c->finished = true;
        platform::SocketDescriptor(c->fd).Shutdown();
      }
    }
    queue_.Stop();
    acceptWake_.Signal();
    if (acceptThread_.joinable()) acceptThread_.join();
    for (auto& w : workers_)
      if (w.joinable()) w.join();
    workers_.clear();
    queue_.CloseWaiting();
  }

 private:
  void AcceptLoop() {
    while (!queue_stopping()) {
      platform::PollItem fds[2] = {{listener_->socket().get(), platform::kReadable, 0},
                                   {acceptWake_.fd(), platform::kReadable, 0}};
      if (platform::Poll(fds, platform::kNoTimeout) < 0) {
        WaitForNetworkQuit(100);
        continue;
      }
      if (fds[1].revents) break;
      if (!(fds[0].revents & platform::kReadable)) continue;
      std::optional<platform::TcpListener::Accepted> accepted = listener_->Accept();
      if (!accepted) continue;
      if (!queue_.Enqueue({std::move(accepted->socket), accepted->peer})) break;
    }
  }

  bool queue_stopping() const { return NetworkQuitRequested(); }

  void WorkerLoop() {
    while (auto entry = queue_.Dequeue()) {
      Serve(std::move(*entry));
      if (NetworkQuitRequested()) break;
    }
  }

  void Serve(QueueEntry entry) {
    auto connection = std::make_unique<Connection>();
    connection->fd = entry.socket.get();
    connection->SetPeer(entry.peer);
    connection->interfaces = &interfaces_;
    entry.socket.SetBufferSizes(kSendBufferBytes, kReceiveBufferBytes);

    const Hooks& hooks = ServerHooks();
    if (hooks.connectionEvent) hooks.connectionEvent(connection->peerText, 0, 0);
    std::list<Connection*>::iterator position;
    {
      std::lock_guard lock(connectionsMutex_);
      connections_.push_front(connection.get());
      position = connections_.begin();
      // A stop that began before the record was listed must still end it.
      if (NetworkQuitRequested()) connection->finished = true;
    }
    if (!connection->finished)
      if (ConnectionHandler* handler = gConnectionHandler.load()) handler->Serve(*connection);
    {
      std::lock_guard lock(connectionsMutex_);
      connections_.erase(position);
    }
    if (hooks.connectionEvent) hooks.connectionEvent(connection->peerText, 1, 0);
    connection->finished = true;
    CloseSocket(std::move(entry.socket));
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
  ConnectionQueue queue_;
  platform::WakeEvent acceptWake_, serviceWake_;
  std::atomic<bool> serviceStop_{false};
  std::thread acceptThread_, serviceThread_;
  std::vector<std::thread> workers_;
  std::mutex connectionsMutex_;
  std::list<Connection*> connections_;  // guarded by connectionsMutex_; owned by the workers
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
  service->StartAcceptAndWorkers();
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
  gService->StopAcceptAndWorkers();
  gService.reset();
  gNetworkRunning = false;
  Log(Facility::General, LogLevel::Info, "network service stopped");
}

}  // namespace core
