// Content-directory latency: Browse and Search over a generated library.
//
// The library is filled through the library's own insert path (the details
// store and the object tree, as a scan stores files), with the tags made up
// instead of read from files: folders of 1,000 tracks, albums of 10 tracks,
// artists of 5 albums, 20 genres (eight objects per track). Then each
// scenario runs the action's whole work (argument scan, library query,
// DIDL-Lite building) many times and reports the 50th and 99th percentile.
// No sockets are opened: the HTTP part is measured by the other benchmarks.
//
//   build/<dir>/bench/cds/cds_bench [--tracks N] [--rounds N] [--keep]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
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
constexpr int kGenres = 20;
constexpr const char* kMusicFolder = "/music";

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
  details.title = "Song " + std::to_string(t) + " of love";
  details.artist = details.creator = details.albumArtist = "Artist " + std::to_string(artist);
  details.album = "Album " + std::to_string(album);
  details.genre = "Genre " + std::to_string(artist % kGenres);
  details.disc = 1;
  details.track = t % kTracksPerAlbum + 1;
  details.mime = "audio/x-flac";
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
    library::LibraryAddTrack(TrackPath(t), "$" + Hex(t / kTracksPerFolder), name, t % kTracksPerFolder, 0);
  }
  batch.Commit();
  library::SetDetailsInserter(nullptr);
}

struct Scenario {
  std::string name;
  std::function<std::string(int round)> body;  // the request body of a round
  bool search;
};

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

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int tracks = 10000;
  int rounds = 200;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--tracks") == 0) tracks = std::max(1000, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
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
  std::printf("library: %d tracks, %d stored, %lld songs, %lld albums, generated in %.1f s\n", tracks,
              library::CountAudioFiles(), static_cast<long long>(library::CountChildren("1$4")),
              static_cast<long long>(library::CountChildren("1$7")),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

  const std::string audio = "upnp:class derivedfrom &quot;object.item.audioItem&quot;";
  const Scenario scenarios[] = {
      {"Browse 1,000 tracks, full page", [](int) { return BrowseBody("1$14$0", 0, 0); }, false},
      {"Browse 1,000 tracks, pages of 50", [](int r) { return BrowseBody("1$14$0", (r % 20) * 50, 50); }, false},
      {"Browse 1,000 albums, full page", [](int) { return BrowseBody("1$7", 0, 0); }, false},
      {"Browse all songs, pages of 50", [tracks](int r) { return BrowseBody("1$4", (r * 50) % tracks, 50); }, false},
      {"Search audio from root, first 50", [&](int) { return SearchBody("0", audio, 50); }, true},
      {"Search audio from root, all", [&](int) { return SearchBody("0", audio, 0); }, true},
      {"Search artist contains, first 50",
       [](int) { return SearchBody("0", "upnp:artist contains &quot;Artist 1&quot;", 50); }, true},
  };
  std::printf("%-36s %10s %10s %10s %12s\n", "scenario", "p50 ms", "p99 ms", "returned", "bytes");
  for (const Scenario& scenario : scenarios) {
    std::vector<double> times;
    std::size_t bytes = 0;
    int returned = 0;
    for (int r = 0; r < rounds; ++r) {
      std::string body = scenario.body(r);
      upnp::ActionRequest request;
      request.body = body;
      request.interfaceAddress = "10.77.0.1";
      request.port = 5500;
      request.clientRow = 23;
      auto start = std::chrono::steady_clock::now();
      upnp::ActionReply reply = scenario.search ? upnp::Search(request) : upnp::Browse(request);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (reply.fault != upnp::SoapFault::None) {
        std::fprintf(stderr, "%s: fault %d\n", scenario.name.c_str(), static_cast<int>(reply.fault));
        return 1;
      }
      bytes = reply.text.size();
      std::size_t at = reply.text.find("<NumberReturned>");
      returned = at == std::string::npos ? -1 : std::atoi(reply.text.c_str() + at + 16);
    }
    std::printf("%-36s %10.3f %10.3f %10d %12zu\n", scenario.name.c_str(), Percentile(times, 0.5),
                Percentile(times, 0.99), returned, bytes);
  }
  library::LibraryClose();
  if (keep) {
    std::printf("library kept in %s\n", folder);
  } else {
    std::filesystem::remove_all(folder);
  }
  return 0;
}
