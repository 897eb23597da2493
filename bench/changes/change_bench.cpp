// Change watcher benchmark: files copied into a watched shared folder until
// they can be found in the library, and the cost of watching a large tree.
//
//   1. Copy: a tree of tagged audio files (2,000 by default, see
//      bench/scan/music_tree.h) is generated outside the shared folder, then
//      copied into it by `cp -r` while the change watcher and the library run
//      as in the program (events applied as the application applies them,
//      folder scans on the library job thread). Reported: the copy's wall
//      time, the time from the end of the copy until the last file is in the
//      library (searchable) and every job has ended, and the CPU time this
//      process used from the start of the copy to that point (the copy
//      itself runs in a child process and is not counted). Target: under 3 s
//      from the end of the copy.
//   2. Watches: a tree of 5,000 folders (--folders N) is watched; reported
//      are the watch count, the time to set the watches and the growth of
//      this process's resident memory. The kernel's own cost, about 1 KiB
//      per watch, is not part of that figure.
// A failed check (a file missing from the library, a watch missing) gives
// exit status 1. No sockets are opened.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bench/scan/music_tree.h"
#include "core/server.h"
#include "library/change_notifier.h"
#include "library/changes.h"
#include "library/database.h"
#include "library/library_control.h"
#include "library/scan.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kLibraryLimit = std::chrono::minutes(3);

struct Options {
  int files = 2000;
  int folders = 5000;
  bool keep = false;
  std::string fixtures = std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata";
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

int Tracks() { return library::LibraryQueryInt("SELECT count(*) from DETAILS where MIME is not NULL"); }

bool Copy(const Options& options, const std::string& work) {
  std::string staging = work + "/staging", shared = work + "/shared";
  fs::create_directories(staging);
  fs::create_directories(shared);
  bench::TreeOptions tree;
  tree.files = options.files;
  bench::TreeSummary summary = bench::GenerateMusicTree(options.fixtures, staging, tree);
  std::printf("tree: %d files in %d folders, %.1f MB\n", summary.files, summary.folders,
              static_cast<double>(summary.bytes) / 1e6);

  core::SetLibraryFolder(work);
  if (!library::LibraryRecreate()) return false;
  library::InstallLibraryService();
  core::AddMediaFolder(shared.c_str());
  library::LibraryScanFolder("shared", shared, 0);
  library::LibraryMarkComplete();

  library::FileBrowserChangeNotifier::Options hooks;
  hooks.fileChange = library::ApplyFileChange;
  hooks.folderChange = library::ApplyFolderChange;
  library::FileBrowserChangeNotifier notifier(hooks);
  if (notifier.StartWatching(0) != 1 || notifier.WatchFolder(shared.c_str()) == 0) return false;

  double cpuStart = CpuSeconds();
  auto start = Clock::now();
  std::string command = "cp -r '" + staging + "/.' '" + shared + "/'";
  if (std::system(command.c_str()) != 0) return false;
  auto copied = Clock::now();
  std::optional<Clock::time_point> searchable;
  while (Clock::now() - copied < kLibraryLimit) {
    if (!searchable && Tracks() >= summary.files) searchable = Clock::now();
    if (searchable && !core::LibraryJobBusy() && notifier.WaitIdle(std::chrono::milliseconds(50))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto done = Clock::now();
  double cpu = CpuSeconds() - cpuStart;
  int tracks = Tracks();
  std::printf("copy: %.2f s for %d files\n", Seconds(copied - start), summary.files);
  std::printf("end of copy to last file searchable: %.2f s (target < 3 s); to every job ended: %.2f s\n",
              searchable ? Seconds(*searchable - copied) : -1.0, Seconds(done - copied));
  std::printf("CPU used from the start of the copy: %.2f s (%.2f ms per file)\n", cpu, 1000.0 * cpu / summary.files);
  std::printf("tracks in the library: %d of %d; SystemUpdateID %u\n", tracks, summary.files, library::SystemUpdateID());
  notifier.Stop();
  library::LibraryClose();
  return tracks == summary.files;
}

bool Watches(const Options& options, const std::string& work) {
  std::string root = work + "/folders";
  int made = 0;
  for (int a = 0; made < options.folders; ++a) {
    std::string top = root + "/" + std::to_string(a);
    fs::create_directories(top);
    ++made;
    for (int b = 0; b < 99 && made < options.folders; ++b, ++made) fs::create_directory(top + "/" + std::to_string(b));
  }
  library::FileBrowserChangeNotifier::Options none;
  library::FileBrowserChangeNotifier notifier(none);
  if (notifier.StartWatching(0) != 1) return false;
  long before = ResidentKiB();
  auto start = Clock::now();
  int watched = notifier.WatchFolder(root.c_str());
  auto end = Clock::now();
  long after = ResidentKiB();
  std::size_t count = notifier.WatchCount();
  std::printf(
      "watches: %zu for %d folders (and the root), set in %.3f s; resident memory +%ld KiB (%.0f bytes per "
      "watch)\n",
      count, made, Seconds(end - start), after - before,
      count ? 1024.0 * static_cast<double>(after - before) / static_cast<double>(count) : 0.0);
  return watched != 0 && count == static_cast<std::size_t>(made) + 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) {
      options.files = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--folders" && i + 1 < argc) {
      options.folders = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--fixtures" && i + 1 < argc) {
      options.fixtures = argv[++i];
    } else {
      std::printf("usage: change_bench [--files N] [--folders N] [--keep] [--fixtures DIR]\n");
      return 2;
    }
  }
  char pattern[] = "/tmp/change_bench.XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string work = pattern;
  core::ServerConfig config;
  config.logLevel = 0;
  core::InitServer(&config);
  bool ok = false;
  try {
    ok = Copy(options, work) && Watches(options, work);
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
  }
  core::ShutdownServer();
  if (options.keep)
    std::printf("kept %s\n", work.c_str());
  else
    fs::remove_all(work);
  std::printf("%s\n", ok ? "checks passed" : "CHECK FAILED");
  return ok ? 0 : 1;
}
