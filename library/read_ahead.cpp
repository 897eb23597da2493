// Reading ahead (see read_ahead.h): a queue of files shared by the writer
// and its helper threads, under one mutex.
#include "library/read_ahead.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace library {
namespace {

thread_local ReadAhead* tReadAhead = nullptr;

int ThreadNiceness() noexcept { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

}  // namespace

ReadAhead::ReadAhead(int helpers) : previous_(tReadAhead) {
  const int niceness = ThreadNiceness();
  helpers = std::max(helpers, 1);
  helpers_.reserve(static_cast<std::size_t>(helpers));
  for (int n = 0; n < helpers; ++n) helpers_.emplace_back([this, niceness] { HelperLoop(niceness); });
  tReadAhead = this;
}

ReadAhead::~ReadAhead() {
  tReadAhead = previous_;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    items_.clear();
  }
  work_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

int ReadAhead::HelpersForThisMachine() noexcept {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
}

ReadAhead* ReadAhead::OfThisThread() noexcept { return tReadAhead; }

void ReadAhead::Queue(std::string path, std::string name) {
  auto item = std::make_shared<Item>();
  item->path = std::move(path);
  item->name = std::move(name);
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  work_.notify_one();
}

std::shared_ptr<ReadAhead::Item> ReadAhead::NextToRead() {
  const std::size_t window = std::min(items_.size(), kReadAheadWindow);
  for (std::size_t n = 0; n < window; ++n)
    if (items_[n]->state == Item::State::Waiting) return items_[n];
  return nullptr;
}

void ReadAhead::HelperLoop(int niceness) {
  // A scan runs at the job thread's low priority: its helpers too.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), niceness);
  std::unique_lock lock(mutex_);
  for (;;) {
    std::shared_ptr<Item> item;
    work_.wait(lock, [&] { return stopping_ || (item = NextToRead()) != nullptr; });
    if (stopping_) return;
    item->state = Item::State::Reading;
    lock.unlock();
    // A file dropped meanwhile is read to no use; its item is still ours.
    std::optional<metadata::MediaDetails> details = metadata::ReadMediaDetails(item->path, item->name);
    lock.lock();
    item->details = std::move(details);
    item->state = Item::State::Done;
    ++readCount_;
    read_.notify_all();
  }
}

std::optional<std::optional<metadata::MediaDetails>> ReadAhead::Take(const std::string& path, const std::string& name) {
  std::unique_lock lock(mutex_);
  auto at = std::find_if(items_.begin(), items_.end(),
                         [&](const std::shared_ptr<Item>& item) { return item->path == path && item->name == name; });
  if (at == items_.end()) return std::nullopt;
  std::shared_ptr<Item> item = *at;
  items_.erase(items_.begin(), at + 1);
  // The window moved on: the helpers may start on the files after it.
  work_.notify_all();
  if (item->state == Item::State::Waiting) return std::nullopt;
  read_.wait(lock, [&] { return item->state == Item::State::Done; });
  return std::move(item->details);
}

void ReadAhead::Clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
}

std::size_t ReadAhead::ReadCount() const {
  std::lock_guard lock(mutex_);
  return readCount_;
}

}  // namespace library
