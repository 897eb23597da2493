// The program as a user runs it (`ZanthMediaServer --headless --share DIR`,
// the build's own), measured from a second host, with the reference
// servers of this folder measured in the same run.
//
// The benchmark moves itself into a private network namespace; the server
// and the reference servers run there, and every request comes from a
// second namespace joined to it by a veth pair. It writes a library of
// tagged files (bench/scan/music_tree.h): `--tracks` files in artist and
// album folders, 1,095 of them in a genre of their own, and one 105 MB WAV.
// Then, in order:
//
//   first scan   each run starts the program on a fresh application and
//                library folder and polls a Search over every track until
//                it counts them all; the time from the start of the process
//                is the figure. Peak and resident memory are read from
//                /proc right after. The last run's server stays up.
//   latency      Browse of the genre's 1,095 tracks (pages of 50 and whole),
//                Search by title word (all matches and a page of 50), by
//                artist and by class: one new connection per request,
//                connect to close, p50.
//   concurrency  Browse pages from eight clients at once against one.
//   request rate wrk GET /rootDesc.xml at 1, 8 and 64 connections, against
//                the server and answer_server (the same bytes, accept,
//                write, close), turn about.
//   streaming    the WAV whole, one stream and eight at once, against the
//                server and file_server (a plain sendfile loop) twice: with
//                the kernel's send buffer and with the 32 KiB one the
//                program's connections get, all three turn about.
//
// Each figure is the median of its runs; the table (Markdown) ends the
// output, with the date and the load average. With more than 20,000
// tracks, or --tags-only, the files hold a few KiB of audio, there is no
// WAV and only the scan, the library file, memory and latency are
// measured, so that a large library's growth shows.
//
//   server_bench [--tracks N] [--tags-only] [--scan-runs N] [--runs N]
//                [--requests N] [--seconds N] [--scan-limit S]
//                [--only rate|streaming] [--workdir DIR] [--keep]
//
// --only skips the latency and concurrency parts and measures, after one
// first scan, only the request rate or only the streaming.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/scan/music_tree.h"
#include "bench/scan/net_lab.h"
#include "bench/suite/child_process.h"
#include "bench/suite/http_probe.h"
#include "platform/fs.h"
#include "tests/support/client_host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kServerPort = 5500;
constexpr int kAnswerPort = 5601;
constexpr int kFilePort = 5602;
constexpr int kFileSmallBufferPort = 5603;
// The send buffer the program gives its connections (core/network_service).
constexpr int kProgramSendBuffer = 32768;
constexpr int kGenreTracks = 1095;
constexpr std::uint64_t kWavBytes = 105'000'000;
constexpr std::chrono::seconds kRequestLimit{60};
constexpr const char* kAllAudio = "upnp:class derivedfrom \"object.item.audioItem\"";
// A word of the generated titles ("(Live)") that about one track in sixty
// carries.
constexpr const char* kTitleWord = "live";

struct Settings {
  int tracks = 10000;
  bool tagsOnly = false;
  int scanRuns = 3;
  int runs = 3;
  int requests = 60;
  int seconds = 3;
  int scanLimit = 900;
  std::string only;  // "rate" or "streaming": that part alone
  std::string workdir;
  bool keep = false;
};

bool ParseArguments(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--tags-only") {
      s.tagsOnly = true;
      continue;
    }
    if (name == "--keep") {
      s.keep = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    const int number = std::atoi(value.c_str());
    if (name == "--workdir")
      s.workdir = value;
    else if (name == "--only" && (value == "rate" || value == "streaming"))
      s.only = value;
    else if (name == "--tracks" && number >= 2000)
      s.tracks = number;
    else if (name == "--scan-runs" && number >= 1)
      s.scanRuns = number;
    else if (name == "--runs" && number >= 1)
      s.runs = number;
    else if (name == "--requests" && number >= 1)
      s.requests = number;
    else if (name == "--seconds" && number >= 1)
      s.seconds = number;
    else if (name == "--scan-limit" && number >= 10)
      s.scanLimit = number;
    else
      return false;
  }
  if (s.tracks > 20000) s.tagsOnly = true;
  if (!s.only.empty()) s.scanRuns = 1;
  return s.only.empty() || !s.tagsOnly;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " / " + five + " / " + fifteen;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Tail(const std::string& text, std::size_t bytes) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// One line of the table.
struct Row {
  std::string measure, figure, target, reference, ratio, met;
};

// The place of the server and how to ask it.
struct Server {
  std::string address;
  int port = kServerPort;

  bench::HttpReply Ask(const std::string& action, const std::string& arguments, bool keep = true) const {
    return bench::Exchange(address, port, bench::ContentDirectoryRequest(address, port, action, arguments),
                           kRequestLimit, keep);
  }
  bench::HttpReply Browse(const std::string& id, int start, int count) const {
    return Ask("Browse", bench::BrowseArguments(id, start, count));
  }
  bench::HttpReply Search(const std::string& criteria, int start, int count) const {
    return Ask("Search", bench::SearchArguments("0", criteria, start, count));
  }
};

// The program on fresh folders under `runDir`, sharing `music`.
std::unique_ptr<bench::ChildProcess> StartServer(const std::string& program, const std::string& runDir,
                                                 const std::string& music) {
  const std::string data = runDir + "/data", library = runDir + "/library";
  fs::create_directories(data);
  fs::create_directories(library);
  bench::ChildOptions options;
  options.argv = {program, "--headless", "--share", music};
  options.workingFolder = library;
  options.setEnv = {{"XDG_DATA_HOME", data}, {"HOME", data}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  options.logFile = runDir + "/server.log";
  return std::make_unique<bench::ChildProcess>(options);
}

// Seconds from `started` until a Search over every track counts `tracks`
// of them; nothing when the server ended or `limit` passed first.
std::optional<double> WaitUntilSearchable(const Server& server, bench::ChildProcess& process, long tracks,
                                          Clock::time_point started, std::chrono::seconds limit) {
  const std::string request = bench::ContentDirectoryRequest(server.address, server.port, "Search",
                                                             bench::SearchArguments("0", kAllAudio, 0, 1));
  while (Clock::now() - started < limit) {
    const auto asked = Clock::now();
    bench::HttpReply reply = bench::Exchange(server.address, server.port, request, kRequestLimit);
    if (reply.ok && reply.status == 200 && bench::AnswerNumber(reply.body, "TotalMatches") == tracks)
      return std::chrono::duration<double>(Clock::now() - started).count();
    if (!process.Running()) return std::nullopt;
    // Polls no more often than every 100 ms, and leave the server at least
    // as long idle as the last answer took.
    std::this_thread::sleep_until(
        asked + std::max<Clock::duration>(std::chrono::milliseconds(100), 2 * (Clock::now() - asked)));
  }
  return std::nullopt;
}

// What the latency rows ask for: found by Browse and Search once the
// library is complete.
struct Targets {
  std::string genreTracks;  // the container of the featured genre's tracks
  long genreCount = 0;
  std::string artist;
  std::string wavPath;  // empty without the WAV
  std::string error;
};

Targets FindTargets(const Server& server, bool wav) {
  Targets t;
  std::string genre;
  for (const bench::DidlObject& o : bench::ResultObjects(server.Browse("1$5", 0, 0).body))
    if (o.title == bench::kFeaturedGenre) genre = o.id;
  if (genre.empty()) {
    t.error = "no genre container named " + std::string(bench::kFeaturedGenre);
    return t;
  }
  // The genre's "- All Artists -" holds every track of it: the largest child.
  for (const bench::DidlObject& o : bench::ResultObjects(server.Browse(genre, 0, 0).body))
    if (o.container && o.childCount > t.genreCount) {
      t.genreTracks = o.id;
      t.genreCount = o.childCount;
    }
  std::vector<bench::DidlObject> first = bench::ResultObjects(server.Search(kAllAudio, 0, 1).body);
  if (!first.empty()) t.artist = first.front().artist;
  if (wav) {
    std::vector<bench::DidlObject> found =
        bench::ResultObjects(server.Search("dc:title = \"" + std::string(bench::kLongWavTitle) + "\"", 0, 1).body);
    if (!found.empty() && !found.front().res.empty()) t.wavPath = bench::UrlPath(found.front().res);
    if (t.wavPath.empty()) t.error = "the WAV file was not found by its title";
  }
  if (t.genreCount != kGenreTracks) t.error = "the genre's track container has " + std::to_string(t.genreCount);
  if (t.artist.empty()) t.error = "no artist on the first track";
  return t;
}

struct Latency {
  double p50 = 0, p90 = 0;
  long returned = -1, total = -1;  // of the last answer
  int failed = 0;
};

// `count` requests, each from `make(i)`, one at a time.
Latency TimeRequests(const Server& server, int count, const std::function<std::string(int)>& make) {
  Latency latency;
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    bench::HttpReply reply = bench::Exchange(server.address, server.port, make(i), kRequestLimit);
    if (!reply.ok || reply.status != 200 || bench::AnswerNumber(reply.body, "NumberReturned") < 0) {
      ++latency.failed;
      continue;
    }
    times.push_back(reply.ms);
    latency.returned = bench::AnswerNumber(reply.body, "NumberReturned");
    latency.total = bench::AnswerNumber(reply.body, "TotalMatches");
  }
  latency.p50 = Median(times);
  std::sort(times.begin(), times.end());
  if (!times.empty()) latency.p90 = times[(times.size() - 1) * 9 / 10];
  return latency;
}

// Answers per second that `clients` clients, each asking for the next page
// as soon as it has the last, get in `seconds`.
double BrowseRate(const Server& server, const std::string& container, int clients, int seconds, int& failed) {
  std::atomic<long> answers{0}, failures{0};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      for (int i = c; Clock::now() < until; i += clients) {
        bench::HttpReply reply = bench::Exchange(
            server.address, server.port,
            bench::ContentDirectoryRequest(server.address, server.port, "Browse",
                                           bench::BrowseArguments(container, (i * 50) % kGenreTracks, 50)),
            kRequestLimit, true);
        if (reply.ok && reply.status == 200)
          ++answers;
        else
          ++failures;
      }
    });
  for (std::thread& t : threads) t.join();
  failed += static_cast<int>(failures.load());
  return static_cast<double>(answers.load()) / std::chrono::duration<double>(Clock::now() - begin).count();
}

// Aggregate MB/s of `streams` whole GETs of `path` at once; 0 when one came
// short.
double StreamRate(const std::string& address, int port, const std::string& path, std::uint64_t size, int streams) {
  std::atomic<bool> shortTransfer{false};
  std::atomic<std::uint64_t> bytes{0};
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s)
    threads.emplace_back([&] {
      bench::HttpReply reply =
          bench::Exchange(address, port, bench::GetRequest(address, port, path), kRequestLimit, false);
      if (!reply.ok || reply.status != 200 || reply.bytes < size) shortTransfer = true;
      bytes += reply.bytes;
    });
  for (std::thread& t : threads) t.join();
  if (shortTransfer) return 0;
  return static_cast<double>(bytes.load()) / 1e6 / std::chrono::duration<double>(Clock::now() - begin).count();
}

// Quotes one word for the shell.
std::string Quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Requests per second of one wrk run from the client host; 0 when wrk did
// not report or saw errors.
double WrkRate(const testing_support::ClientHost& client, const std::string& url, int connections, int seconds) {
  std::vector<std::string> argv =
      client.Command({"wrk", "-t" + std::to_string(std::min(connections, 2)), "-c" + std::to_string(connections),
                      "-d" + std::to_string(seconds) + "s", "-H", "User-Agent: server_bench DLNADOC/1.50", url});
  std::string line;
  for (const std::string& word : argv) line += Quoted(word) + " ";
  line += "2>&1";
  struct Closer {
    void operator()(FILE* f) const { pclose(f); }
  };
  std::unique_ptr<FILE, Closer> pipe(popen(line.c_str(), "r"));
  if (!pipe) return 0;
  std::string out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  const std::size_t at = out.find("Requests/sec:");
  if (at == std::string::npos || out.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "server_bench: wrk said:\n%s\n", out.c_str());
    return 0;
  }
  return std::atof(out.c_str() + at + std::strlen("Requests/sec:"));
}

std::string Kib(long kib) { return Format("%.1f MB", static_cast<double>(kib) / 1024); }

std::string Ms(double ms) { return Format(ms < 10 ? "%.2f ms" : "%.1f ms", ms); }

std::string Percent(double ratio) { return Format("%.0f %%", ratio * 100); }

std::string Met(bool met) { return met ? "yes" : "no"; }

void PrintTable(const std::vector<Row>& rows) {
  std::printf("| measure | figure | target | reference | ratio | met |\n|---|---:|---|---:|---:|---|\n");
  for (const Row& r : rows)
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.measure.c_str(), r.figure.c_str(), r.target.c_str(),
                r.reference.c_str(), r.ratio.c_str(), r.met.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArguments(argc, argv, settings)) {
    std::fprintf(stderr,
                 "usage: %s [--tracks N] [--tags-only] [--scan-runs N] [--runs N] [--requests N] [--seconds N]\n"
                 "          [--scan-limit S] [--only rate|streaming] [--workdir DIR] [--keep]\n",
                 argv[0]);
    return 2;
  }
  if (!bench::EnterPrivateNetwork()) return 1;
  std::signal(SIGPIPE, SIG_IGN);
  testing_support::ClientHost client;
  if (!client.ok()) {
    std::fprintf(stderr, "server_bench: could not make the client host (root needed)\n");
    return 1;
  }
  const std::string loadBefore = LoadAverage();
  const std::time_t startedAt = std::time(nullptr);

  // The library.
  std::string workdir = settings.workdir;
  if (workdir.empty()) {
    std::optional<std::string> made = platform::MakeUniqueFolder("/tmp/server_bench_");
    if (!made) {
      std::perror("server_bench: temporary folder");
      return 1;
    }
    workdir = *made;
  }
  const std::string music = workdir + "/music";
  fs::create_directories(music);
  bench::TreeOptions tree;
  tree.files = settings.tracks;
  tree.featuredGenreTracks = kGenreTracks;
  if (settings.tagsOnly)
    tree.maxAudioBytes = 2048;
  else
    tree.longWavBytes = kWavBytes;
  bench::TreeSummary summary;
  const auto generating = Clock::now();
  try {
    summary = bench::GenerateMusicTree(std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata", music, tree);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server_bench: %s\n", e.what());
    return 1;
  }
  std::printf("library: %d tracks (%d MP3, %d FLAC%s), %d artists, %d albums, %d genres, %.0f MB, written in %.1f s\n",
              summary.files, summary.mp3Files, summary.flacFiles, summary.longWavPath.empty() ? "" : ", 1 WAV",
              summary.artists, summary.albums, summary.genres, static_cast<double>(summary.bytes) / 1e6,
              std::chrono::duration<double>(Clock::now() - generating).count());
  std::fflush(stdout);

  const Server server{client.serverAddress(), kServerPort};
  const std::string program = ZMS_SERVER_PROGRAM;
  int faults = 0;

  // First scans; the last run's server stays up.
  std::vector<double> scans, peaks, residents, databases;
  std::unique_ptr<bench::ChildProcess> process;
  std::string runDir;
  for (int run = 0; run < settings.scanRuns; ++run) {
    if (!runDir.empty() && !settings.keep) fs::remove_all(runDir);
    runDir = workdir + "/run" + std::to_string(run + 1);
    const auto started = Clock::now();
    process = StartServer(program, runDir, music);
    if (!process->started()) {
      std::fprintf(stderr, "server_bench: cannot start %s\n", program.c_str());
      return 1;
    }
    std::optional<double> seconds = client.Within([&] {
      return WaitUntilSearchable(server, *process, summary.files, started, std::chrono::seconds(settings.scanLimit));
    });
    if (!seconds) {
      std::fprintf(stderr, "server_bench: run %d: not every track searchable within %d s; the server said:\n%s\n",
                   run + 1, settings.scanLimit, Tail(ReadText(runDir + "/server.log"), 4000).c_str());
      return 1;
    }
    const bench::ProcessMemory memory = process->Memory();
    std::error_code error;
    const auto database = fs::file_size(runDir + "/library/files.db", error);
    scans.push_back(*seconds);
    peaks.push_back(static_cast<double>(memory.peakKib));
    residents.push_back(static_cast<double>(memory.residentKib));
    databases.push_back(error ? 0 : static_cast<double>(database));
    std::printf("first scan %d: %.2f s, peak %ld KiB, resident %ld KiB, files.db %.1f MB\n", run + 1, *seconds,
                memory.peakKib, memory.residentKib, static_cast<double>(database) / 1e6);
    std::fflush(stdout);
    if (run + 1 < settings.scanRuns && process->Stop() != 0) {
      std::fprintf(stderr, "server_bench: run %d: the server did not end in order\n", run + 1);
      ++faults;
    }
  }

  std::vector<Row> rows;
  const double scan = Median(scans);
  rows.push_back(
      {"first scan, process start → every track searchable", Format("%.1f s", scan), "≤ 5 s", "", "", Met(scan <= 5)});
  const double peak = Median(peaks), resident = Median(residents);
  rows.push_back({"peak RSS after the scan (VmHWM / VmRSS)",
                  Kib(static_cast<long>(peak)) + " / " + Kib(static_cast<long>(resident)), "≤ 30 MB", "", "",
                  Met(peak <= 30 * 1024)});
  rows.push_back({"files.db after the scan", Format("%.1f MB", Median(databases) / 1e6), "", "", "", ""});

  // Latency.
  const Targets targets = client.Within([&] { return FindTargets(server, !settings.tagsOnly); });
  if (!targets.error.empty()) {
    std::fprintf(stderr, "server_bench: %s\n", targets.error.c_str());
    return 1;
  }
  struct Case {
    std::string measure;
    double target;
    std::function<std::string(int)> request;
  };
  auto browse = [&](const std::string& id, int start, int count) {
    return bench::ContentDirectoryRequest(server.address, server.port, "Browse",
                                          bench::BrowseArguments(id, start, count));
  };
  auto search = [&](const std::string& criteria, int count) {
    return bench::ContentDirectoryRequest(server.address, server.port, "Search",
                                          bench::SearchArguments("0", criteria, 0, count));
  };
  const std::string byWord = "dc:title contains \"" + std::string(kTitleWord) + "\"";
  const std::string byArtist = "upnp:artist = \"" + targets.artist + "\"";
  const std::vector<Case> cases = {
      {"Browse, page of 50 in a 1,095-child container", 2,
       [&](int i) { return browse(targets.genreTracks, (i * 50) % kGenreTracks, 50); }},
      {"Browse, all 1,095 children", 10, [&](int) { return browse(targets.genreTracks, 0, 0); }},
      {"Search `dc:title contains \"" + std::string(kTitleWord) + "\"`, all matches", 10,
       [&](int) { return search(byWord, 0); }},
      {"Search `dc:title contains \"" + std::string(kTitleWord) + "\"`, page of 50", 10,
       [&](int) { return search(byWord, 50); }},
      {"Search `upnp:artist = \"…\"`, all matches", 5, [&](int) { return search(byArtist, 0); }},
      {"Search class derivedfrom audioItem, page of 50", 5, [&](int) { return search(kAllAudio, 50); }},
  };
  for (const Case& c : cases) {
    if (!settings.only.empty()) break;
    const Latency l = client.Within([&] { return TimeRequests(server, settings.requests, c.request); });
    if (l.failed) {
      std::fprintf(stderr, "server_bench: %s: %d requests failed\n", c.measure.c_str(), l.failed);
      ++faults;
    }
    std::printf("%s: p50 %.2f ms, p90 %.2f ms, %ld returned of %ld\n", c.measure.c_str(), l.p50, l.p90, l.returned,
                l.total);
    std::fflush(stdout);
    rows.push_back({c.measure + ", p50 (" + std::to_string(l.returned) + " of " + std::to_string(l.total) + ")",
                    Ms(l.p50), "≤ " + Format("%.0f", c.target) + " ms", "", "", Met(l.p50 <= c.target)});
  }

  if (!settings.tagsOnly) {
    // Eight clients browsing against one.
    std::vector<double> one, eight;
    int failed = 0;
    for (int run = 0; run < settings.runs && settings.only.empty(); ++run) {
      one.push_back(
          client.Within([&] { return BrowseRate(server, targets.genreTracks, 1, settings.seconds, failed); }));
      eight.push_back(
          client.Within([&] { return BrowseRate(server, targets.genreTracks, 8, settings.seconds, failed); }));
    }
    if (failed) {
      std::fprintf(stderr, "server_bench: %d browse requests failed under load\n", failed);
      ++faults;
    }
    const double ratio = Median(one) > 0 ? Median(eight) / Median(one) : 0;
    if (settings.only.empty())
      rows.push_back({"eight clients browsing pages of 50 at once vs one",
                      Format("%.0f", Median(eight)) + " vs " + Format("%.0f answers/s", Median(one)), "≥ 1.7×", "",
                      Format("%.2f×", ratio), Met(ratio >= 1.7)});

    // Request rate, against the fixed answer of the same bytes.
    const bench::HttpReply description = client.Within([&] {
      return bench::Exchange(server.address, server.port,
                             bench::GetRequest(server.address, server.port, "/rootDesc.xml"), kRequestLimit);
    });
    if (!description.ok || description.status != 200) {
      std::fprintf(stderr, "server_bench: GET /rootDesc.xml failed\n");
      return 1;
    }
    const std::string answerFile = workdir + "/rootDesc.http";
    {
      std::ofstream out(answerFile, std::ios::binary);
      out << description.head << "\r\n\r\n" << description.body;
    }
    bench::ChildProcess answerServer({{ZMS_ANSWER_SERVER, std::to_string(kAnswerPort), answerFile}, "", {}, ""});
    bench::ChildProcess fileServer({{ZMS_FILE_SERVER, std::to_string(kFilePort), summary.longWavPath}, "", {}, ""});
    bench::ChildProcess smallBufferFileServer({{ZMS_FILE_SERVER, std::to_string(kFileSmallBufferPort),
                                                summary.longWavPath, std::to_string(kProgramSendBuffer)},
                                               "",
                                               {},
                                               ""});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string base = "http://" + server.address + ":";
    for (int connections : {1, 8, 64}) {
      if (settings.only == "streaming") break;
      std::vector<double> ours, reference;
      for (int run = 0; run < settings.runs; ++run) {
        ours.push_back(
            WrkRate(client, base + std::to_string(kServerPort) + "/rootDesc.xml", connections, settings.seconds));
        reference.push_back(
            WrkRate(client, base + std::to_string(kAnswerPort) + "/rootDesc.xml", connections, settings.seconds));
      }
      if (std::count(ours.begin(), ours.end(), 0.0) || std::count(reference.begin(), reference.end(), 0.0)) ++faults;
      const double ratio = Median(reference) > 0 ? Median(ours) / Median(reference) : 0;
      std::printf("GET /rootDesc.xml, %d connections: %.0f req/s, reference %.0f req/s\n", connections, Median(ours),
                  Median(reference));
      std::fflush(stdout);
      rows.push_back({"GET /rootDesc.xml (" + std::to_string(description.bytes) + " bytes), " +
                          std::to_string(connections) + " connection" + (connections > 1 ? "s" : "") + " (wrk)",
                      Format("%.0f req/s", Median(ours)), "≥ 80 % of reference (a)",
                      Format("%.0f req/s", Median(reference)), Percent(ratio), Met(ratio >= 0.8)});
    }

    // Streaming the WAV, against the plain sendfile loop with the kernel's
    // send buffer (which grows with the connection) and with the program's.
    const auto wavSize = fs::file_size(summary.longWavPath);
    for (int streams : {1, 8}) {
      if (settings.only == "rate") break;
      std::vector<double> ours, reference, smallBuffer;
      for (int run = 0; run < std::max(settings.runs, 5); ++run) {
        ours.push_back(
            client.Within([&] { return StreamRate(server.address, kServerPort, targets.wavPath, wavSize, streams); }));
        reference.push_back(
            client.Within([&] { return StreamRate(server.address, kFilePort, "/stream.wav", wavSize, streams); }));
        smallBuffer.push_back(client.Within(
            [&] { return StreamRate(server.address, kFileSmallBufferPort, "/stream.wav", wavSize, streams); }));
      }
      for (const std::vector<double>* figures : {&ours, &reference, &smallBuffer}) {
        if (std::count(figures->begin(), figures->end(), 0.0)) {
          std::fprintf(stderr, "server_bench: a stream came short\n");
          ++faults;
        }
      }
      std::printf("%d stream(s): %.0f MB/s, reference %.0f MB/s (kernel's send buffer), %.0f MB/s (32 KiB)\n", streams,
                  Median(ours), Median(reference), Median(smallBuffer));
      std::fflush(stdout);
      const std::string measure = streams == 1 ? "one 105 MB stream" : "eight concurrent 105 MB streams, aggregate";
      for (const auto& [figures, which] :
           {std::pair{&reference, "(b), kernel's send buffer"}, std::pair{&smallBuffer, "(b), 32 KiB send buffer"}}) {
        const double ratio = Median(*figures) > 0 ? Median(ours) / Median(*figures) : 0;
        rows.push_back({measure, Format("%.0f MB/s", Median(ours)), std::string("≥ 95 % of reference ") + which,
                        Format("%.0f MB/s", Median(*figures)), Percent(ratio), Met(ratio >= 0.95)});
      }
    }
    answerServer.Stop();
    fileServer.Stop();
    smallBufferFileServer.Stop();
  }

  const bench::ProcessMemory end = process->Memory();
  if (process->Stop() != 0) {
    std::fprintf(stderr, "server_bench: the server did not end in order\n");
    ++faults;
  }
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&startedAt));
  std::printf(
      "\n%s, %d tracks%s, %d first scan%s, other figures median of %d runs, %d requests per latency,\n"
      "load average before %s, after %s; server peak RSS at the end %s\n\n",
      date, summary.files, settings.tagsOnly ? " (tags only)" : "", settings.scanRuns, settings.scanRuns > 1 ? "s" : "",
      settings.runs, settings.requests, loadBefore.c_str(), LoadAverage().c_str(), Kib(end.peakKib).c_str());
  PrintTable(rows);
  if (!settings.keep) {
    fs::remove_all(workdir);
  } else {
    std::printf("\nkept in %s\n", workdir.c_str());
  }
  return faults ? 1 : 0;
}
