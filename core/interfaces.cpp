// The local IPv4 interfaces the server serves on, and the watcher that
// reports address changes.
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/server.h"
#include "platform/address_watcher.h"
#include "platform/net_interfaces.h"

namespace core {
namespace {

// Keeps a snapshot of the machine's IPv4 addresses and runs a thread that calls the networkChange
// hook when addresses change. EnumerateInterfaces rebuilds the snapshot and Interfaces returns a
// copy, which ForPeer can search without the lock. The watcher thread does not touch gTable
// itself, so the table shows the state at the last enumeration.
std::mutex gTableMutex;
NetworkInterfaceTable gTable;  // guarded by gTableMutex

}  // namespace

const InterfaceEntry* NetworkInterfaceTable::ForPeer(in_addr_t peer) const noexcept {
  for (int i = 0; i < count; ++i) {
    const InterfaceEntry& e = entries[static_cast<std::size_t>(i)];
    if ((e.address & e.netmask) == (peer & e.netmask)) return &e;
  }
  return nullptr;
}

int EnumerateInterfaces() {
  auto addresses = platform::ListInterfaceAddresses();
  std::lock_guard lock(gTableMutex);
  // Cleared before the failure test, so a failed listing leaves an empty table rather than old
  // addresses.
  gTable = NetworkInterfaceTable{};
  if (!addresses) return -1;
  for (const auto& a : *addresses) {
    if (a.address == platform::Ipv4Address::Loopback() || a.address == platform::Ipv4Address::Any()) continue;
    InterfaceEntry& e = gTable.entries[static_cast<std::size_t>(gTable.count)];
    const platform::Ipv4Address::Text text = a.address.ToText();
    static_assert(sizeof text == sizeof e.text);
    std::memcpy(e.text, text.data(), sizeof e.text);
    e.address = a.address.networkOrder();
    e.netmask = a.netmask.networkOrder();
    // Stopping at the limit keeps the next index inside the array; further addresses are left out.
    if (++gTable.count == NetworkInterfaceTable::kMaxEntries) break;
  }
  return gTable.count;
}

int CountInterfaces() {
  // Counting rebuilds the shared table too; an empty result and a failure both become -1.
  int n = EnumerateInterfaces();
  return n > 0 ? n : -1;
}

NetworkInterfaceTable Interfaces() {
  std::lock_guard lock(gTableMutex);
  return gTable;
}

struct NetworkChangeNotifier::State {
  platform::AddressWatcher watcher;
  std::thread thread;
  std::atomic<bool> keepRunning{false};
  std::atomic<bool> running{false};
};

NetworkChangeNotifier::NetworkChangeNotifier() : state_(std::make_unique<State>()) {}

NetworkChangeNotifier::~NetworkChangeNotifier() { Stop(); }

bool NetworkChangeNotifier::StartAddressWatcher() {
  if (state_->running) return true;
  // A thread that ended by itself is still joinable, and assigning over it would terminate the
  // program.
  if (state_->thread.joinable()) state_->thread.join();
  if (!state_->watcher.valid()) return false;
  state_->keepRunning = true;
  // Set before the thread starts, so it cannot overwrite the false the thread stores on exit.
  state_->running = true;
  state_->thread = std::thread([s = state_.get()] {
    while (s->keepRunning) {
      auto result = s->watcher.Wait();
      if (result == platform::AddressWatcher::WaitResult::Failed) {
        Log(Facility::General, LogLevel::Error, "address watcher failed; no further changes are followed");
        break;
      }
      // Stop may clear keepRunning during the wait; a change returned after that is dropped.
      if (result == platform::AddressWatcher::WaitResult::Changed && s->keepRunning) {
        if (auto& hook = ServerHooks().networkChange) hook();
      }
    }
    s->running = false;
  });
  return true;
}

void NetworkChangeNotifier::Stop() {
  if (!state_) return;
  // Cleared before Interrupt, otherwise the woken thread could still see true and wait again.
  state_->keepRunning = false;
  state_->watcher.Interrupt();
  if (!state_->thread.joinable()) return;
  // A hook may stop the watcher from the watcher's own thread.
  if (state_->thread.get_id() == std::this_thread::get_id())
    state_->thread.detach();
  else
    state_->thread.join();
}

bool NetworkChangeNotifier::Running() const noexcept { return state_->running; }

}  // namespace core
