// For the tests that drive the whole application through a window
// backend: the application object with two test handles (a scan can be
// held inside its first entry, so a library job stays busy, and the
// folders whose jobs started are recorded), and music folders to share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.h"

namespace shell::testing_helpers {

inline const std::string kFixture = std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/flac_tagged.flac";

// A folder at `path` holding one track, "song.flac".
inline void MakeMusicFolder(const std::string& path) {
  std::filesystem::create_directories(path);
  std::filesystem::copy_file(kFixture, path + "/song.flac", std::filesystem::copy_options::overwrite_existing);
}

// Threads: the hooks run on the job thread; the handles on the test's.
class TestApp final : public ZanthMediaServerApp {
 public:
  using ZanthMediaServerApp::ZanthMediaServerApp;

  int OnScanEntry(const char* path, int value) override {
    {
      std::unique_lock lock(mutex_);
      ++entries_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
    }
    return ZanthMediaServerApp::OnScanEntry(path, value);
  }
  void OnJobStatus(const char* path, int status, int value) override {
    if (status == 1 && path) {
      std::lock_guard lock(mutex_);
      started_.emplace_back(path);
    }
    ZanthMediaServerApp::OnJobStatus(path, status, value);
  }
  void Hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    changed_.notify_all();
  }
  bool WaitForEntry() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entries_ > 0; });
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  int entries_ = 0;
  std::vector<std::string> started_;
};

}  // namespace shell::testing_helpers
