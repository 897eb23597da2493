// The drive notifier (see drive_notifier.h).
#include "shell/drive_notifier.h"

#include <optional>

#include "platform/readiness.h"

namespace shell {
namespace {

// Decodes the kernel's "\ooo" escapes of a mountinfo field.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs three characters after the backslash, so a shorter tail is copied as it
    // stands. For "\040" the value runs 0, 4, then 4 * 8 + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      // Three octal digits can reach 511, so a value that does not fit one byte stays as plain
      // text. Skipping 3 here plus the loop's own step passes the whole escape.
      if (octal && value < 256) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

}  // namespace

std::map<std::string, int> ParseMountPoints(std::string_view mountinfo) {
  std::map<std::string, int> points;
  while (!mountinfo.empty()) {
    std::size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    // A last line without a line feed leaves an empty rest, which ends the loop.
    mountinfo = end == std::string_view::npos ? std::string_view{} : mountinfo.substr(end + 1);
    // Fields: id, parent id, major:minor, root, mount point, options, ...
    std::string_view fields[5];
    int count = 0;
    std::size_t at = 0;
    while (count < 5 && at < line.size()) {
      std::size_t space = line.find(' ', at);
      std::size_t stop = space == std::string_view::npos ? line.size() : space;
      fields[count++] = line.substr(at, stop - at);
      at = stop + 1;
    }
    if (count < 5) continue;
    std::string_view field = fields[4];
    if (field.empty() || field.front() != '/') continue;
    // Two lines that name /mnt give a count of 2; the key is missing only when no line names it.
    ++points[Unescape(field)];
  }
  return points;
}

std::vector<std::pair<DriveEvent, std::string>> DiffMountPoints(const std::map<std::string, int>& before,
                                                                const std::map<std::string, int>& after) {
  std::vector<std::pair<DriveEvent, std::string>> changes;
  // Only the presence of the key decides, so a count that falls from 2 to 1 reports nothing.
  for (const auto& [point, count] : before)
    if (count > 0 && after.count(point) == 0) changes.emplace_back(DriveEvent::Removed, point);
  for (const auto& [point, count] : after)
    if (count > 0 && before.count(point) == 0) changes.emplace_back(DriveEvent::Arrived, point);
  return changes;
}

DriveNotifier::~DriveNotifier() { Stop(); }

bool DriveNotifier::Start(Callback callback, std::string mountInfoPath) {
  // The old thread must be gone before the members it uses are replaced. A failure further down
  // therefore leaves the notifier stopped.
  Stop();
  std::optional<platform::File> table = platform::File::OpenForReading(mountInfoPath.c_str());
  if (!table) return false;
  std::optional<std::string> text = table->ReadAllFromStart();
  if (!text) return false;
  mounts_ = ParseMountPoints(*text);
  callback_ = std::move(callback);
  path_ = std::move(mountInfoPath);
  table_ = std::move(table);
  stop_ = std::make_unique<platform::WakeEvent>();
  // Started last, because Watch reads the members set above without a lock; while it runs, mounts_
  // is left to that thread.
  thread_ = std::thread([this] { Watch(); });
  return true;
}

void DriveNotifier::Stop() {
  if (!thread_.joinable()) return;
  stop_->Signal();
  // Watch polls the descriptors of both table_ and stop_, so they may be released only once the
  // thread has ended.
  thread_.join();
  table_.reset();
  stop_.reset();
}

void DriveNotifier::Watch() {
  for (;;) {
    platform::PollItem fds[2] = {{stop_->fd(), platform::kReadable, 0}, {table_->get(), platform::kUrgent, 0}};
    if (platform::Poll(fds, platform::kNoTimeout) < 0) return;
    // The stop signal is tested first, so a mount change that arrives together with it is not
    // reported.
    if (fds[0].revents) return;
    if (fds[1].revents & (platform::kUrgent | platform::kError)) {
      std::optional<std::string> text = table_->ReadAllFromStart();
      if (!text) return;
      std::map<std::string, int> now = ParseMountPoints(*text);
      for (const auto& [event, point] : DiffMountPoints(mounts_, now))
        if (callback_) callback_(event, point);
      mounts_ = std::move(now);
    } else if (fds[1].revents & (platform::kInvalid | platform::kHangUp)) {
      return;
    }
  }
}

}  // namespace shell
