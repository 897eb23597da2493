// Library scan benchmark: how fast the library fills from a large shared
// folder, how long a rescan of an unchanged folder takes, and how much a
// running scan slows the HTTP answers players wait for.
//
// It generates a tree of small tagged audio files (10,000 by default, see
// music_tree.h), then runs the library the way the program does:
//   1. first scan: the rebuild (recreate files.db, scan-all job on the job
//      thread) with the network service stopped, as a rebuild runs;
//   2. no-change rescan: a scan-folder job over the same, unchanged folder;
//   3. request latency: the network service is started over a veth pair to a
//      second network namespace, and one client GETs "/rootDesc.xml" at a
//      steady pace, first with the library idle, then while the folder is
//      scanned again into an empty library as a scan-folder job (the user
//      adding a shared folder while the server runs). That scan is stopped
//      when the latency run reaches its time limit (--scan-seconds).
// Scan times are given as wall time and as the process's CPU time over the
// job (the job thread and the helpers that read tags ahead for it): they run
// at low priority, so other load on the machine stretches the wall time
// while the CPU time stays put. After the first scan the
// program checks the library (tracks, genres, album titles, pictures) and
// that the rescan changed nothing; a failed check gives exit status 1.
// When the description document is not served yet (no HTTP handler
// registered), the client times TCP connect + close instead and says so.
//
// Everything runs inside a private network namespace the program makes
// first, so nothing it sends can leave the machine. Needs root.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "bench/scan/music_tree.h"
#include "bench/scan/net_lab.h"
#include "bench/scan/request_timer.h"
#include "core/server.h"
#include "library/library.h"
#include "library/library_control.h"
#include "tests/support/client_host.h"
#include "upnp/media_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::ExchangeKind;
using bench::LatencyStats;

// A job that has not finished after this long means the library is stuck.
constexpr auto kJobLimit = std::chrono::minutes(5);
// The idle latency run ends after this long whatever its request count.
constexpr auto kIdleLimit = std::chrono::seconds(30);

struct Options {
  int files = 10000;
  int idleRequests = 500;
  int scanRequests = 20000;
  int paceMs = 5;
  int port = 5500;
  int scanLatencySeconds = 30;  // latency during the scan; a longer scan is stopped
  bool keep = false;
  bool listenerOnly = false;  // no protocol services: the core closes each connection unanswered
  std::string workDir;        // empty: a new folder under the temporary folder
  std::string fixtures = std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata";
};

void Usage() {
  std::printf(
      "usage: scan_bench [--files N] [--idle-requests N] [--scan-requests N] [--pace-ms N]\n"
      "                  [--scan-seconds N] [--port N] [--workdir DIR] [--keep] [--fixtures DIR]\n"
      "                  [--listener-only]\n"
      "--listener-only leaves the media server's services out, so the latency is that of\n"
      "TCP connect + close on the bare listener.\n"
      "Needs root: it makes its own network namespaces.\n");
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto number = [&](int& out, int low) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < low || value > 10'000'000) return false;
      out = static_cast<int>(value);
      return true;
    };
    bool good = true;
    if (arg == "--files")
      good = number(o.files, 1);
    else if (arg == "--idle-requests")
      good = number(o.idleRequests, 1);
    else if (arg == "--scan-requests")
      good = number(o.scanRequests, 1);
    else if (arg == "--pace-ms")
      good = number(o.paceMs, 0);
    else if (arg == "--scan-seconds")
      good = number(o.scanLatencySeconds, 1);
    else if (arg == "--port")
      good = number(o.port, 1) && o.port <= 65535;
    else if (arg == "--keep")
      o.keep = true;
    else if (arg == "--listener-only")
      o.listenerOnly = true;
    else if (arg == "--workdir" && i + 1 < argc)
      o.workDir = argv[++i];
    else if (arg == "--fixtures" && i + 1 < argc)
      o.fixtures = argv[++i];
    else
      good = false;
    if (!good) return std::nullopt;
  }
  return o;
}

// The 1-, 5- and 15-minute load averages, as /proc/loadavg gives them.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the whole process, in seconds.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Follows library jobs through the job-status hook, which runs on the job
// thread: counts their ends and takes the process's CPU time between its
// start and end reports, a figure that other load on the machine barely
// changes (the scan runs at low priority, so its wall time does). While the
// HTTP client and server run, their CPU time is in it too.
class JobWatch {
 public:
  JobWatch() {
    core::ServerHooks().jobStatus = [this](const char*, int status, int) {
      if (status == 1) cpuAtStart_ = ProcessCpuSeconds();
      if (status == 3) {
        cpu_ = ProcessCpuSeconds() - cpuAtStart_.load();
        endedAt_ = Clock::now().time_since_epoch().count();
        ++ended_;
      }
    };
  }
  ~JobWatch() { core::ServerHooks().jobStatus = nullptr; }
  JobWatch(const JobWatch&) = delete;
  JobWatch& operator=(const JobWatch&) = delete;

  int ended() const noexcept { return ended_; }
  bool Finished(int before) const noexcept { return ended_ > before && !core::LibraryJobBusy(); }
  // The process's CPU seconds over the last job that ended.
  double lastCpu() const noexcept { return cpu_; }

  // Waits for the job that was running when `before` ends were counted; the
  // time it reported its end, or nothing when it did not end in time.
  std::optional<Clock::time_point> Wait(int before) const {
    auto limit = Clock::now() + kJobLimit;
    while (!Finished(before)) {
      if (Clock::now() > limit) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Clock::time_point(Clock::duration(endedAt_.load()));
  }

 private:
  std::atomic<int> ended_{0};
  std::atomic<Clock::rep> endedAt_{0};
  std::atomic<double> cpuAtStart_{0};
  std::atomic<double> cpu_{0};
};

int StoredTracks() { return library::ReadLibraryStats().tracks; }

// Starts a scan-folder job over `path` and waits for it; its duration.
std::optional<double> ScanFolderJob(JobWatch& watch, const std::string& path) {
  int before = watch.ended();
  auto begin = Clock::now();
  if (core::StartLibraryJob("Music", static_cast<int>(core::JobType::ScanFolder), path.c_str(), 0) != 1)
    return std::nullopt;
  auto end = watch.Wait(before);
  if (!end) return std::nullopt;
  return Seconds(*end - begin);
}

void PrintScanRow(const char* phase, int files, double wall, double cpu) {
  std::printf("  %-36s %9.2f %9.2f %9.0f %11.0f\n", phase, wall, cpu, files / wall, cpu > 0 ? files / cpu : 0.0);
}

void PrintLatencyRow(const char* state, const LatencyStats& s) {
  std::printf("  %-22s %8d %7d %9.3f %9.3f %9.3f %9.3f\n", state, s.requests, s.failed, s.p50, s.p99, s.max, s.mean);
}

class WorkFolder {
 public:
  explicit WorkFolder(const Options& options) : keep_(options.keep) {
    if (!options.workDir.empty()) {
      path_ = options.workDir;
      std::filesystem::create_directories(path_);
      if (!std::filesystem::is_empty(path_)) throw std::runtime_error(path_ + " is not empty");
    } else {
      std::string pattern = (std::filesystem::temp_directory_path() / "zms-scan-bench-XXXXXX").string();
      if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
      path_ = pattern;
    }
  }
  ~WorkFolder() {
    std::error_code ec;
    if (!keep_) std::filesystem::remove_all(path_, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool keep_;
};

int RunBenchmark(const Options& options) {
  WorkFolder work(options);
  const std::string music = work.path() + "/Music";
  const std::string libraryFolder = work.path() + "/library";
  std::filesystem::create_directory(music);
  std::filesystem::create_directory(libraryFolder);

  // --- The tree ---
  bench::TreeOptions treeOptions;
  treeOptions.files = options.files;
  auto generateBegin = Clock::now();
  bench::TreeSummary tree = bench::GenerateMusicTree(options.fixtures, music, treeOptions);
  double generateSeconds = Seconds(Clock::now() - generateBegin);
  std::printf("Library scan benchmark (%u cores online, load average %s)\n", std::thread::hardware_concurrency(),
              LoadAverage().c_str());
  std::printf(
      "  tree: %d files (%d MP3, %d FLAC, %.1f MB) in %d folders; %d artists, %d albums "
      "(%d compilations), %d genres; written in %.2f s\n",
      tree.files, tree.mp3Files, tree.flacFiles, static_cast<double>(tree.bytes) / 1e6, tree.folders, tree.artists,
      tree.albums, tree.compilations, tree.genres, generateSeconds);
  std::fflush(stdout);

  // --- The server core, as the program sets it up ---
  core::ServerConfig config;
  config.port = options.port;
  config.logLevel = 0;
  if (core::InitServer(&config) != 1) throw std::runtime_error("InitServer failed");
  core::Identity().friendlyName.Set("Scan Bench");
  core::SetLibraryFolder(libraryFolder);
  core::AddMediaFolder(music.c_str());
  library::InstallLibraryService();
  if (!options.listenerOnly) upnp::InstallMediaServer();
  JobWatch watch;
  int result = 0;

  // 1. First scan: rebuild = recreate + scan-all job, network stopped.
  int before = watch.ended();
  auto firstBegin = Clock::now();
  if (library::RebuildLibrary() != 1) throw std::runtime_error("RebuildLibrary did not start the scan");
  auto firstEnd = watch.Wait(before);
  if (!firstEnd) throw std::runtime_error("the first scan did not finish in time");
  const double firstSeconds = Seconds(*firstEnd - firstBegin);
  const double firstCpu = watch.lastCpu();
  const library::LibraryStats firstStats = library::ReadLibraryStats();
  const int tracks = firstStats.tracks;
  const int genres = firstStats.genres;
  const int albumTitles = firstStats.albumTitles;
  const int pictures = firstStats.pictures;

  // 2. No-change rescan: a scan-folder job over the unchanged folder.
  std::optional<double> rescanSeconds = ScanFolderJob(watch, music);
  if (!rescanSeconds) throw std::runtime_error("the rescan did not run or finish");
  const double rescanCpu = watch.lastCpu();
  const library::LibraryStats rescanStats = library::ReadLibraryStats();
  const bool rescanAddedNothing =
      rescanStats.detailsRows == firstStats.detailsRows && rescanStats.lastDetailId == firstStats.lastDetailId;

  std::printf("\nScan (at low priority; files in the page cache; CPU: the whole process)\n");
  std::printf("  %-36s %9s %9s %9s %11s\n", "phase", "wall (s)", "CPU (s)", "files/s", "files/CPU-s");
  PrintScanRow("first scan (rebuild, scan-all job)", tree.files, firstSeconds, firstCpu);
  PrintScanRow("no-change rescan (scan-folder job)", tree.files, *rescanSeconds, rescanCpu);
  std::printf("  library: %d tracks stored (%d expected), %d genre containers (%d expected); rescan %s\n", tracks,
              tree.files, genres, tree.genres, rescanAddedNothing ? "added nothing" : "CHANGED THE LIBRARY");
  // Every embedded picture of the tree is the same seed JPEG, and the
  // library stores each distinct picture once.
  const int expectedPictures = tree.pictureFiles > 0 ? 1 : 0;
  std::printf(
      "  tags read: %d distinct album titles (%d expected), %d distinct pictures stored (%d expected, in %d files)\n",
      albumTitles, tree.albumTitles, pictures, expectedPictures, tree.pictureFiles);
  if (tracks != tree.files || genres != tree.genres || !rescanAddedNothing || albumTitles != tree.albumTitles ||
      pictures != expectedPictures)
    result = 1;
  std::fflush(stdout);

  // 3. Request latency: idle, then while the folder is scanned afresh into
  // an empty library (as when a shared folder is added to a running server).
  testing_support::ClientHost client;
  if (!client.ok()) throw std::runtime_error("cannot make the client namespace and veth pair");
  if (library::ResetLibrary() != 1) throw std::runtime_error("ResetLibrary failed");
  core::AddMediaFolder(music.c_str());
  if (core::StartNetworkService() != 1) throw std::runtime_error("StartNetworkService failed");

  bench::Target target{client.serverAddress(), options.port, "/rootDesc.xml"};
  LatencyStats idle, scanning;
  std::optional<double> loadedSeconds;
  bool loadedStopped = false;
  std::string mode;
  std::thread clientThread([&] {
    if (!client.EnterOnThisThread()) return;
    bench::ExchangeResult probe = bench::Exchange(target, ExchangeKind::HttpGet, std::chrono::seconds(5));
    ExchangeKind kind = ExchangeKind::HttpGet;
    if (probe.ok && probe.status > 0) {
      mode = "GET /rootDesc.xml -> " + std::to_string(probe.status) + ", " + std::to_string(probe.bytes) + " bytes";
    } else {
      kind = ExchangeKind::ConnectClose;
      mode = options.listenerOnly ? "TCP connect + close (--listener-only: no services registered)"
                                  : "TCP connect + close (no HTTP answer to GET /rootDesc.xml: the HTTP handler "
                                    "is not registered yet)";
    }
    bench::LoopLimits limits;
    limits.pace = std::chrono::milliseconds(options.paceMs);
    limits.maxRequests = options.idleRequests;
    limits.maxTime = kIdleLimit;
    idle = bench::TimeRequests(target, kind, probe.status, limits);

    int ended = watch.ended();
    auto begin = Clock::now();
    if (core::StartLibraryJob("Music", static_cast<int>(core::JobType::ScanFolder), music.c_str(), 0) != 1) return;
    limits.maxRequests = options.scanRequests;
    limits.maxTime = std::chrono::seconds(options.scanLatencySeconds);
    scanning = bench::TimeRequests(target, kind, probe.status, limits, [&] { return watch.Finished(ended); });
    // The time bound holds for the scan too: a scan still running is stopped.
    if (!watch.Finished(ended)) {
      loadedStopped = true;
      core::AbortLibraryJob();
    }
    if (auto end = watch.Wait(ended)) loadedSeconds = Seconds(*end - begin);
  });
  clientThread.join();
  core::StopNetworkService();
  const int loadedTracks = StoredTracks();

  if (mode.empty()) throw std::runtime_error("the client could not enter its namespace");
  std::printf("\nHTTP latency over a veth pair: one client, a request every %d ms, a new connection each\n",
              options.paceMs);
  std::printf("  measured: %s\n", mode.c_str());
  std::printf("  %-22s %8s %7s %9s %9s %9s %9s\n", "state", "requests", "failed", "p50 (ms)", "p99 (ms)", "max (ms)",
              "mean (ms)");
  PrintLatencyRow("idle", idle);
  PrintLatencyRow("during scan", scanning);
  if (loadedSeconds) {
    std::printf("  the scan under this load (scan-folder job into an empty library; CPU with HTTP's):\n");
    PrintScanRow(loadedStopped ? "stopped at the time limit" : "finished", loadedTracks, *loadedSeconds,
                 watch.lastCpu());
  } else {
    std::printf("  the scan under request load did not end\n");
    result = 1;
  }
  if (idle.failed > 0 || scanning.failed > 0 || (!loadedStopped && loadedTracks != tree.files)) result = 1;
  if (scanning.requests < 100)
    std::printf("  note: the scan ended after %d requests; its p99 rests on few samples\n", scanning.requests);
  if (options.keep) std::printf("  work folder kept: %s\n", work.path().c_str());

  core::ShutdownServer();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  // Before any thread or socket: nothing this program sends may leave the machine.
  if (!bench::EnterPrivateNetwork()) return 2;
  try {
    int result = RunBenchmark(*options);
    if (result != 0) std::printf("\nscan_bench: a check failed (see above)\n");
    return result;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scan_bench: %s\n", e.what());
    core::StopNetworkService();
    return 2;
  }
}
