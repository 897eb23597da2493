// The drive notifier: reports storage that appears and disappears.
//
// A mount point plays the part of a drive: the notifier watches the
// process's mount table (/proc/self/mountinfo, which signals a change by
// POLLPRI) on a thread of its own, and after each change calls its
// callback once for every mount point that went away (kind 0) and every
// mount point that appeared (kind 1). A mount point stacked twice counts
// as present until its last mount goes.
//
// Start and Stop belong to one thread (the window thread); the callback
// runs on the notifier's thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace shell {

enum class DriveEvent : int { Removed = 0, Arrived = 1 };

// The mount points of a mountinfo text, with the number of mounts on
// each. The octal escapes the kernel writes ("\040" for a space) are
// decoded; malformed lines are skipped.
std::map<std::string, int> ParseMountPoints(std::string_view mountinfo);

// The changes from `before` to `after`: removals first, then arrivals,
// each in path order.
std::vector<std::pair<DriveEvent, std::string>> DiffMountPoints(const std::map<std::string, int>& before,
                                                                const std::map<std::string, int>& after);

class DriveNotifier {
 public:
  using Callback = std::function<void(DriveEvent event, const std::string& mountPoint)>;

  DriveNotifier() = default;
  ~DriveNotifier();
  DriveNotifier(const DriveNotifier&) = delete;
  DriveNotifier& operator=(const DriveNotifier&) = delete;

  // Reads the current table and starts watching it; a registration that
  // runs is dropped first. False when the table cannot be opened.
  bool Start(Callback callback, std::string mountInfoPath = "/proc/self/mountinfo");
  // Ends the watch and its thread. Harmless when not watching.
  void Stop();
  bool Running() const noexcept { return thread_.joinable(); }

 private:
  void Watch();

  Callback callback_;
  std::string path_;
  std::optional<platform::File> table_;
  std::unique_ptr<platform::WakeEvent> stop_;
  std::map<std::string, int> mounts_;
  std::thread thread_;
};

}  // namespace shell
