// The headless window backend (see headless_window.h).
#include "shell/headless_window.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace shell {
namespace {

// How often a loop with scripted commands waiting looks whether the
// application has become idle.
constexpr std::chrono::milliseconds kIdlePoll{20};

}  // namespace

HeadlessWindow::HeadlessWindow(bool echo) : echo_(echo) {
  // The calls that take an id find only controls entered in this map. For an id not in it, setters
  // do nothing and getters return an empty result or -1.
  for (int id : kRequiredControls) controls_[id] = ControlState{};
}

void HeadlessWindow::Show(std::string_view caption, std::string_view text) {
  std::string line = std::string(caption) + ": " + std::string(text);
  // The line is written before the lock is taken, so slow output does not hold up other threads
  // that use the window.
  if (echo_) std::fprintf(stderr, "%s\n", line.c_str());
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(line));
}

// The skin is not looked at: the set of controls comes from the constructor, whatever the skin
// describes.
int HeadlessWindow::CreateWindows(GraphicXML&) {
  std::lock_guard lock(mutex_);
  if (failCreate_) return -1;
  windowsMade_ = true;
  return 0;
}

bool HeadlessWindow::HasMainWindow() const {
  std::lock_guard lock(mutex_);
  return windowsMade_ && !released_;
}

bool HeadlessWindow::HasControl(int id) const {
  std::lock_guard lock(mutex_);
  return controls_.count(id) != 0;
}

void HeadlessWindow::SetText(int id, std::string_view text) {
  std::lock_guard lock(mutex_);
  // find is used because operator[] would add the unknown id and make HasControl report it.
  if (auto it = controls_.find(id); it != controls_.end()) it->second.text = std::string(text);
}

std::optional<std::string> HeadlessWindow::GetText(int id) const {
  std::lock_guard lock(mutex_);
  if (auto it = controls_.find(id); it != controls_.end()) return it->second.text;
  return std::nullopt;
}

void HeadlessWindow::SetCheck(int id, int state) {
  std::lock_guard lock(mutex_);
  if (auto it = controls_.find(id); it != controls_.end()) it->second.check = state ? 1 : 0;
}

int HeadlessWindow::GetCheck(int id) const {
  std::lock_guard lock(mutex_);
  if (auto it = controls_.find(id); it != controls_.end()) return it->second.check;
  // -1 marks an unknown control and cannot be mistaken for a stored state, since SetCheck keeps
  // only 0 or 1.
  return -1;
}

void HeadlessWindow::SetBackColour(int id, Colour colour) {
  std::lock_guard lock(mutex_);
  if (auto it = controls_.find(id); it != controls_.end()) it->second.colour = colour;
}

void HeadlessWindow::Enable(int id, bool enabled) {
  std::lock_guard lock(mutex_);
  if (auto it = controls_.find(id); it != controls_.end()) it->second.enabled = enabled;
}

void HeadlessWindow::ShowControl(int id, bool visible) {
  std::lock_guard lock(mutex_);
  if (auto it = controls_.find(id); it != controls_.end()) it->second.visible = visible;
}

void HeadlessWindow::Redraw(int) {}

void HeadlessWindow::AppendFolderRow(FolderRow row) {
  std::lock_guard lock(mutex_);
  rows_.push_back(std::move(row));
}

void HeadlessWindow::ClearFolderRows() {
  std::lock_guard lock(mutex_);
  rows_.clear();
}

void HeadlessWindow::RemoveFolderRow(std::string_view path) {
  std::lock_guard lock(mutex_);
  std::erase_if(rows_, [&](const FolderRow& row) { return row.path == path; });
}

std::optional<std::pair<int, FolderRow>> HeadlessWindow::TakeFirstSelectedRow() {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (!rows_[i].selected) continue;
    FolderRow row = std::move(rows_[i]);
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
    // The index is the row's position before removal. With rows a, b and c, of which b and c are
    // selected, the first call returns 1 with b and the next returns 1 with c, which has moved up.
    return std::make_pair(static_cast<int>(i), std::move(row));
  }
  return std::nullopt;
}

std::optional<FolderRow> HeadlessWindow::FolderRowAt(int row) const {
  std::lock_guard lock(mutex_);
  if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return std::nullopt;
  return rows_[static_cast<std::size_t>(row)];
}

void HeadlessWindow::SortFolderRows(const std::function<bool(const FolderRow&, const FolderRow&)>& before) {
  std::lock_guard lock(mutex_);
  // Rows that compare equal keep their present order. `before` runs with the lock held, so it
  // should look only at its two rows and not call back into the window.
  std::stable_sort(rows_.begin(), rows_.end(), before);
}

std::string HeadlessWindow::FitText(int, std::string_view text) const { return std::string(text); }

void HeadlessWindow::OpenExternal(std::string_view target) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(target);
}

Answer HeadlessWindow::AskYesNo(std::string_view caption, std::string_view text) {
  // Show takes the lock itself, so none is held here. The recorded line carries the answer along
  // with the question.
  Show(caption, std::string(text) + " [Yes/No] No");
  return Answer::No;
}

std::optional<std::string> HeadlessWindow::ChooseFolder(std::string_view, std::string_view) {
  std::lock_guard lock(mutex_);
  // Choices queued by QueueFolderChoice are used up one per call, oldest first; with none left the
  // result is empty.
  if (folderChoices_.empty()) return std::nullopt;
  std::string path = std::move(folderChoices_.front());
  folderChoices_.pop_front();
  return path;
}

bool HeadlessWindow::MainWindowVisible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

void HeadlessWindow::ToTray() {
  std::lock_guard lock(mutex_);
  visible_ = false;
}

void HeadlessWindow::FromTray() {
  std::lock_guard lock(mutex_);
  visible_ = true;
}

void HeadlessWindow::Post(PostedMessage message) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
  }
  wake_.notify_all();
}

// Handles at most one message or command and returns true if it did. It returns false once Quit
// was called or `until` has passed. Messages go before commands, and a command runs only when the
// application is not busy.
bool HeadlessWindow::HandleOne(WindowEvents& events, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (quitCode_) return false;
    if (!queue_.empty()) {
      PostedMessage message = std::move(queue_.front());
      queue_.pop_front();
      // The handler runs without the lock, because it may call window methods that take it.
      lock.unlock();
      events.OnWindowMessage(message);
      return true;
    }
    if (!commands_.empty()) {
      lock.unlock();
      bool busy = events.Busy();
      lock.lock();
      // The lock was released during the Busy call, so both queues are tested again: a message
      // posted meanwhile has to go first, and front() needs a command to be there.
      if (!busy && !commands_.empty() && queue_.empty()) {
        int id = commands_.front();
        commands_.pop_front();
        lock.unlock();
        events.OnCommand(id);
        return true;
      }
      // Becoming idle does not signal wake_, so the wait is cut into short steps and Busy is asked
      // again after each.
      auto next = std::min(until, std::chrono::steady_clock::now() + kIdlePoll);
      // A timeout before `until` is just the end of one polling step; only a step that reached the
      // deadline ends the call.
      if (wake_.wait_until(lock, next) == std::cv_status::timeout && next >= until) return false;
      continue;
    }
    if (wake_.wait_until(lock, until) == std::cv_status::timeout) return false;
  }
}

int HeadlessWindow::Run(WindowEvents& events) {
  for (;;) {
    // The result is not needed, as the quit code is tested after each round. The one-second limit
    // does not delay a quit, because Quit signals wake_.
    HandleOne(events, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    std::lock_guard lock(mutex_);
    if (quitCode_) return *quitCode_;
  }
}

bool HeadlessWindow::PumpUntil(WindowEvents& events, const std::function<bool()>& done,
                               std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // The condition is tested once more at the deadline, since it may have come true after the
    // test above.
    if (std::chrono::steady_clock::now() >= until) return done();
    // After Quit nothing more is handled; wait without spinning.
    if (!HandleOne(events, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(10))))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void HeadlessWindow::Quit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code is kept; later calls do not replace it.
    if (!quitCode_) quitCode_ = code;
  }
  wake_.notify_all();
}

void HeadlessWindow::Release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  visible_ = false;
  // Messages still waiting are dropped without being handled. Scripted commands are left in their
  // queue, so Idle can still return false.
  queue_.clear();
}

void HeadlessWindow::QueueFolderChoice(std::string path) {
  std::lock_guard lock(mutex_);
  folderChoices_.push_back(std::move(path));
}

void HeadlessWindow::QueueCommand(int id) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(id);
  }
  wake_.notify_all();
}

void HeadlessWindow::RemoveControl(int id) {
  std::lock_guard lock(mutex_);
  // From here on the id counts as unknown, which lets a caller act out a window that lacks a
  // control.
  controls_.erase(id);
}

void HeadlessWindow::SelectRow(std::size_t index) {
  std::lock_guard lock(mutex_);
  // An index past the end is ignored.
  if (index < rows_.size()) rows_[index].selected = true;
}

std::optional<HeadlessWindow::ControlState> HeadlessWindow::Control(int id) const {
  std::lock_guard lock(mutex_);
  if (auto it = controls_.find(id); it != controls_.end()) return it->second;
  return std::nullopt;
}

std::vector<FolderRow> HeadlessWindow::Rows() const {
  std::lock_guard lock(mutex_);
  return rows_;
}

bool HeadlessWindow::Idle() const {
  std::lock_guard lock(mutex_);
  // Looks at the queues only. An entry is taken out before its handler runs, so this can be true
  // while the handler is still at work.
  return queue_.empty() && commands_.empty();
}

std::vector<std::string> HeadlessWindow::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<std::string> HeadlessWindow::Opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void HeadlessWindow::ClearMessages() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

bool HeadlessWindow::Released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

}  // namespace shell
