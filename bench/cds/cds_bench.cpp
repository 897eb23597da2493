// Content-directory latency and throughput: Browse and Search over a
// generated library.
//
// The library is filled through the library's own insert path (the details
// store and the object tree, as a scan stores files), with the tags made up
// instead of read from files: folders of 1,000 tracks, albums of 10 tracks,
// artists of 5 albums (eight objects per track). The first 1,095 tracks
// share a genre, so its "- All Artists -" container holds 1,095 tracks;
// the others spread over 19 more genres. Then each scenario runs the
// action's whole work (argument scan, library query, DIDL-Lite building)
// many times and reports the 50th and 99th percentile, and Browse pages are
// requested from one thread and from eight at once for the throughput
// ratio. No sockets are opened: the HTTP part is measured by the other
// benchmarks.
//
//   build/<dir>/bench/cds/cds_bench [--tracks N] [--rounds N] [--seconds S] [--only TEXT] [--keep]
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/server.h"
#include "library/content_query.h"
#include "library/details_store.h"
#include "library/library.h"
#include "library/object_tree.h"
#include "metadata/media_details.h"
#include "upnp/browse.h"
#include "upnp/search.h"
#include "upnp/soap.h"

namespace {

constexpr int kTracksPerFolder = 1000;
constexpr int kTracksPerAlbum = 10;
constexpr int kAlbumsPerArtist = 5;
constexpr int kBigGenreTracks = 1095;
constexpr int kOtherGenres = 19;
constexpr const char* kMusicFolder = "/music";
// "- All Artists -" of the first genre: every track of that genre.
constexpr const char* kBigContainer = "1$5$0$0";
// Words after the titles' numbers, some beyond ASCII.
constexpr const char* kTitleWords[] = {"Love", "Straße", "Night", "Cœur", "Rain", "Ölfeld", "Road"};

std::string Hex(long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", value);
  return text;
}

std::string FolderPath(int folder) { return std::string(kMusicFolder) + "/Folder " + std::to_string(folder); }

std::string TrackPath(int track) {
  return FolderPath(track / kTracksPerFolder) + "/" + std::to_string(track) + ".flac";
}

// The made-up tags of the track stored at `path` (its number is the file
// name).
metadata::MediaDetails TrackDetails(const std::string& path) {
  std::size_t slash = path.rfind('/');
  int t = std::atoi(path.c_str() + slash + 1);
  int album = t / kTracksPerAlbum;
  int artist = album / kAlbumsPerArtist;
  metadata::MediaDetails details;
  details.path = path;
  details.size = 31457280;
  details.duration = "0:04:12.000";
  details.channels = 2;
  details.bitrate = 1411200;
  details.sampleRate = 44100;
  details.date = "2012-01-01";
  details.title = "Song " + std::to_string(t) + " " + kTitleWords[t % std::size(kTitleWords)];
  details.artist = details.creator = details.albumArtist = "Artist " + std::to_string(artist);
  details.album = "Album " + std::to_string(album);
  details.genre = "Genre " + std::to_string(t < kBigGenreTracks ? 0 : 1 + artist % kOtherGenres);
  details.disc = 1;
  details.track = t % kTracksPerAlbum + 1;
  details.mime = "audio/x-flac";
  details.dlnaProfile = "FLAC";
  return details;
}

std::int64_t StoreTrack(const std::string& path, const std::string&) {
  return library::StoreMediaDetails(TrackDetails(path));
}

void Generate(int tracks) {
  library::SetDetailsInserter(&StoreTrack);
  library::LibraryBatch batch;
  for (int f = 0; f * kTracksPerFolder < tracks; ++f) {
    library::LibraryAddFolder(FolderPath(f), "Folder " + std::to_string(f), "64", "", f);
  }
  for (int t = 0; t < tracks; ++t) {
    std::string name = std::to_string(t) + ".flac";
    // Built by appending: GCC 12 warns falsely (-Wrestrict) about "$" + text at -O3.
    std::string suffix(1, '$');
    suffix += Hex(t / kTracksPerFolder);
    library::LibraryAddTrack(TrackPath(t), suffix, name, t % kTracksPerFolder, 0);
  }
  batch.Commit();
  library::SetDetailsInserter(nullptr);
}

std::string BrowseBody(const std::string& id, int start, int count) {
  return "<s:Envelope><s:Body><u:Browse><ObjectID>" + id +
         "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>" +
         std::to_string(start) + "</StartingIndex><RequestedCount>" + std::to_string(count) +
         "</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
}

std::string SearchBody(const std::string& id, const std::string& criteria, int count) {
  return "<s:Envelope><s:Body><u:Search><ContainerID>" + id + "</ContainerID><SearchCriteria>" + criteria +
         "</SearchCriteria><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>" + std::to_string(count) +
         "</RequestedCount></u:Search></s:Body></s:Envelope>";
}

// One action as an HTTP worker runs it.
upnp::ActionReply Run(const std::string& body, bool search) {
  upnp::ActionRequest request;
  request.body = body;
  request.interfaceAddress = "10.77.0.1";
  request.port = 5500;
  request.clientRow = 23;
  return search ? upnp::Search(request) : upnp::Browse(request);
}

long long ReplyNumber(const std::string& text, const char* element) {
  std::size_t at = text.find(element);
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + std::strlen(element));
}

// The calling thread's CPU time in milliseconds: unlike the wall time, it
// barely moves with other load on the machine.
double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

struct Scenario {
  std::string name;
  std::function<std::string(int round)> body;  // the request body of a round
  bool search;
  double targetMs;  // the p50 aimed at; 0: none
};

// The process's CPU time so far, in seconds.
double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Throughput {
  double perSecond = -1;  // requests per second over all threads; -1 when one failed
  double cores = 0;       // CPU seconds used per second: what the machine gave
};

// Browse pages of 50 in the big container, one after another, on `threads`
// threads at once for `seconds`.
Throughput BrowseThroughput(int threads, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long long> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  auto started = std::chrono::steady_clock::now();
  const double cpuStart = ProcessCpuSeconds();
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      long long own = 0;
      for (int r = w; !stop.load(std::memory_order_relaxed); ++r) {
        upnp::ActionReply reply = Run(BrowseBody(kBigContainer, (r % 21) * 50, 50), false);
        if (reply.fault != upnp::SoapFault::None) failed = true;
        ++own;
      }
      done += own;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& worker : workers) worker.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Throughput out;
  out.cores = (ProcessCpuSeconds() - cpuStart) / elapsed;
  if (!failed) out.perSecond = static_cast<double>(done.load()) / elapsed;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int tracks = 10000;
  int rounds = 200;
  double seconds = 3;
  bool keep = false;
  const char* only = nullptr;  // runs only the scenarios whose name holds this text
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--tracks") == 0) tracks = std::max(2000, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(0.2, std::atof(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }

  char folder[] = "/tmp/cds_bench_XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  core::ServerConfig config;
  config.logLevel = 0;
  core::InitServer(&config);
  core::SetLibraryFolder(folder);
  if (!library::LibraryRecreate()) {
    std::fprintf(stderr, "cannot create the library in %s\n", folder);
    return 1;
  }
  auto started = std::chrono::steady_clock::now();
  Generate(tracks);
  library::LibraryMarkComplete();
  const std::int64_t bigChildren = library::CountChildren(kBigContainer);
  std::printf("library: %d tracks, %d stored, %lld songs, %lld albums, %lld in %s, generated in %.1f s\n", tracks,
              library::CountAudioFiles(), static_cast<long long>(library::CountChildren("1$4")),
              static_cast<long long>(library::CountChildren("1$7")), static_cast<long long>(bigChildren), kBigContainer,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (bigChildren != kBigGenreTracks) {
    std::fprintf(stderr, "%s holds %lld children, not %d\n", kBigContainer, static_cast<long long>(bigChildren),
                 kBigGenreTracks);
    return 1;
  }

  const std::string audio = "upnp:class derivedfrom &quot;object.item.audioItem&quot;";
  const Scenario scenarios[] = {
      {"Browse 1,095 children, pages of 50", [](int r) { return BrowseBody(kBigContainer, (r % 21) * 50, 50); }, false,
       2},
      {"Browse 1,095 children, all", [](int) { return BrowseBody(kBigContainer, 0, 0); }, false, 10},
      {"Search title contains, all", [](int) { return SearchBody("0", "dc:title contains &quot;song 12&quot;", 0); },
       true, 10},
      {"Search title contains, first 50",
       [](int) { return SearchBody("0", "dc:title contains &quot;song 12&quot;", 50); }, true, 10},
      {"Search artist =, all", [](int) { return SearchBody("0", "upnp:artist = &quot;Artist 7&quot;", 0); }, true, 5},
      {"Search audio derivedfrom, first 50", [&](int) { return SearchBody("0", audio, 50); }, true, 5},
      {"Browse 1,000 albums, all", [](int) { return BrowseBody("1$7", 0, 0); }, false, 0},
      {"Browse all songs, pages of 50", [tracks](int r) { return BrowseBody("1$4", (r * 50) % tracks, 50); }, false, 0},
      {"Search audio in a folder view, all", [&](int) { return SearchBody("1$14$1", audio, 0); }, true, 0},
  };
  std::printf("%-36s %9s %9s %9s %9s %9s %9s %10s\n", "scenario", "p50 ms", "p99 ms", "cpu p50", "target", "returned",
              "total", "bytes");
  for (const Scenario& scenario : scenarios) {
    if (only != nullptr && scenario.name.find(only) == std::string::npos) continue;
    std::vector<double> times, cpu;
    std::size_t bytes = 0;
    long long returned = 0, total = 0;
    for (int r = 0; r < rounds; ++r) {
      std::string body = scenario.body(r);
      const double cpuStart = ThreadCpuMs();
      auto start = std::chrono::steady_clock::now();
      upnp::ActionReply reply = Run(body, scenario.search);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      cpu.push_back(ThreadCpuMs() - cpuStart);
      if (reply.fault != upnp::SoapFault::None) {
        std::fprintf(stderr, "%s: fault %d\n", scenario.name.c_str(), static_cast<int>(reply.fault));
        return 1;
      }
      bytes = reply.text.size();
      returned = ReplyNumber(reply.text, "<NumberReturned>");
      total = ReplyNumber(reply.text, "<TotalMatches>");
    }
    char target[16] = "-";
    if (scenario.targetMs > 0) std::snprintf(target, sizeof target, "<= %g", scenario.targetMs);
    std::printf("%-36s %9.3f %9.3f %9.3f %9s %9lld %9lld %10zu\n", scenario.name.c_str(), Percentile(times, 0.5),
                Percentile(times, 0.99), Percentile(cpu, 0.5), target, returned, total, bytes);
  }

  if (only != nullptr) {
    library::LibraryClose();
    std::filesystem::remove_all(folder);
    return 0;
  }
  const Throughput one = BrowseThroughput(1, seconds);
  const Throughput eight = BrowseThroughput(8, seconds);
  if (one.perSecond <= 0 || eight.perSecond <= 0) {
    std::fprintf(stderr, "a Browse failed during the throughput runs\n");
    return 1;
  }
  // On a busy machine the cores given to the run bound the ratio: the
  // requests per CPU-second show whether the threads got in each other's way.
  std::printf(
      "Browse pages of 50, 1 thread: %.0f/s (%.2f cores), 8 threads: %.0f/s (%.2f cores), ratio %.2f (target >= "
      "1.7); per CPU-second %.0f and %.0f\n",
      one.perSecond, one.cores, eight.perSecond, eight.cores, eight.perSecond / one.perSecond,
      one.perSecond / one.cores, eight.perSecond / eight.cores);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024);

  library::LibraryClose();
  if (keep) {
    std::printf("library kept in %s\n", folder);
  } else {
    std::filesystem::remove_all(folder);
  }
  return 0;
}
