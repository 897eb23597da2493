// Content-directory latency: Browse and Search over a generated library.
//
// The library is written straight into a temporary files.db in the shape the
// scan gives it (file tree, folder view, songs, albums, artists, genres: eight
// objects per track), then each scenario runs the action's whole work
// (argument scan, SQL, DIDL-Lite building) many times and reports the 50th
// and 99th percentile. No sockets are opened: the HTTP part is measured by
// the other benchmarks.
//
//   build/<dir>/bench/cds/cds_bench [--tracks N] [--rounds N] [--keep]
#include <sqlite3.h>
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
#include "library/database.h"
#include "upnp/browse.h"
#include "upnp/search.h"
#include "upnp/soap.h"

namespace {

constexpr int kTracksPerFolder = 1000;
constexpr int kTracksPerAlbum = 10;
constexpr int kAlbumsPerArtist = 5;
constexpr int kGenres = 20;

std::string Hex(long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", value);
  return text;
}

// Inserts rows with two prepared statements inside one transaction.
class Writer {
 public:
  explicit Writer(sqlite3* db)
      : db_(db),
        details_(library::Statement::Prepare(
            db,
            "INSERT into DETAILS (PATH, SIZE, TITLE, DURATION, BITRATE, SAMPLERATE, CREATOR, ARTIST, ALBUM, "
            "GENRE, CHANNELS, DISC, TRACK, DATE, MIME, ALBUM_ART) VALUES (?1, ?2, ?3, '0:04:12.000', 1411200, "
            "44100, ?4, ?4, ?5, ?6, 2, 1, ?7, '2012-01-01', 'audio/x-flac', ?8)")),
        objects_(library::Statement::Prepare(
            db,
            "INSERT into OBJECTS (OBJECT_ID, PARENT_ID, REF_ID, CLASS, DETAIL_ID, NAME) VALUES (?1, ?2, ?3, ?4, "
            "?5, ?6)")) {}

  std::int64_t Details(const std::string& path, const std::string& title, const std::string& artist,
                       const std::string& album, const std::string& genre, int track) {
    details_.Reset();
    details_.BindText(1, path);
    details_.BindInt64(2, 31457280);
    details_.BindText(3, title);
    details_.BindText(4, artist);
    details_.BindText(5, album);
    details_.BindText(6, genre);
    details_.BindInt64(7, track);
    details_.BindInt64(8, track % 3);
    details_.Step();
    return sqlite3_last_insert_rowid(db_);
  }

  std::int64_t ContainerDetails(const std::string& title) { return Details("", title, "", "", "", 0); }

  void Object(const std::string& id, const std::string& parent, const std::string& ref, const std::string& cls,
              std::int64_t detail) {
    objects_.Reset();
    objects_.BindText(1, id);
    objects_.BindText(2, parent);
    if (ref.empty()) {
      objects_.BindNull(3);
    } else {
      objects_.BindText(3, ref);
    }
    objects_.BindText(4, cls);
    objects_.BindInt64(5, detail);
    objects_.BindText(6, "name.flac");
    objects_.Step();
  }

 private:
  sqlite3* db_;
  library::Statement details_;
  library::Statement objects_;
};

void Generate(int tracks) {
  sqlite3* db = library::LibraryConnection();
  library::ConnectionLock lock;
  library::Transaction transaction(db);
  Writer w(db);
  const std::string track = "item.audioItem.musicTrack";
  int albums = (tracks + kTracksPerAlbum - 1) / kTracksPerAlbum;
  int artists = (albums + kAlbumsPerArtist - 1) / kAlbumsPerArtist;
  for (int f = 0; f * kTracksPerFolder < tracks; ++f) {
    std::int64_t folder = w.ContainerDetails("Folder " + std::to_string(f));
    w.Object("64$" + Hex(f), "64", "", "container.storageFolder", folder);
    w.Object("1$14$" + Hex(f), "1$14", "64$" + Hex(f), "container.storageFolder", folder);
  }
  for (int a = 0; a < albums; ++a) {
    w.Object("1$7$" + Hex(a), "1$7", "", "container.album.musicAlbum",
             w.ContainerDetails("Album " + std::to_string(a)));
  }
  for (int r = 0; r < artists; ++r) {
    std::string artist = "1$6$" + Hex(r);
    w.Object(artist, "1$6", "", "container.person.musicArtist", w.ContainerDetails("Artist " + std::to_string(r)));
    w.Object(artist + "$0", artist, "", "container.album", w.ContainerDetails("- All Albums -"));
    for (int k = 0; k < kAlbumsPerArtist; ++k) {
      w.Object(artist + "$" + Hex(k + 1), artist, "1$7$" + Hex(r * kAlbumsPerArtist + k), "container.album.musicAlbum",
               w.ContainerDetails("Album"));
    }
  }
  for (int g = 0; g < kGenres; ++g) {
    std::string genre = "1$5$" + Hex(g);
    w.Object(genre, "1$5", "", "container.genre.musicGenre", w.ContainerDetails("Genre " + std::to_string(g)));
    w.Object(genre + "$0", genre, "", "container.person", w.ContainerDetails("- All Artists -"));
  }
  for (int t = 0; t < tracks; ++t) {
    int album = t / kTracksPerAlbum;
    int artist = album / kAlbumsPerArtist;
    int genre = artist % kGenres;
    std::string folder = Hex(t / kTracksPerFolder);
    std::string index = Hex(t % kTracksPerFolder);
    std::int64_t detail = w.Details("/music/" + std::to_string(t) + ".flac", "Song " + std::to_string(t) + " of love",
                                    "Artist " + std::to_string(artist), "Album " + std::to_string(album),
                                    "Genre " + std::to_string(genre), t % kTracksPerAlbum + 1);
    std::string item = "64$" + folder + "$" + index;
    w.Object(item, "64$" + folder, "", track, detail);
    w.Object("1$14$" + folder + "$" + index, "1$14$" + folder, item, track, detail);
    w.Object("1$4$" + Hex(t), "1$4", item, track, detail);
    std::string albumId = "1$7$" + Hex(album);
    w.Object(albumId + "$" + Hex(t % kTracksPerAlbum), albumId, item, track, detail);
    std::string artistId = "1$6$" + Hex(artist);
    std::string artistAlbum = artistId + "$" + Hex(album % kAlbumsPerArtist + 1);
    w.Object(artistAlbum + "$" + Hex(t % kTracksPerAlbum), artistAlbum, item, track, detail);
    w.Object(artistId + "$0$" + Hex(t % (kTracksPerAlbum * kAlbumsPerArtist)), artistId + "$0", item, track, detail);
    std::string genreId = "1$5$" + Hex(genre);
    w.Object(genreId + "$0$" + Hex(t), genreId + "$0", item, track, detail);
  }
  transaction.Commit();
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
  std::printf("library: %d tracks, %d objects, generated in %.1f s\n", tracks,
              library::LibraryQueryInt("SELECT count(*) from OBJECTS"),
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
