// Shared set-up for the content-directory tests: a fresh library in a
// temporary folder with a small music collection inserted row by row (the
// same object shapes the scan makes), SOAP bodies, and readers of the
// answers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/server.h"
#include "library/database.h"
#include "tests/support/test_support.h"
#include "upnp/soap.h"

namespace cds_test {

// Client profile rows used by the tests.
inline constexpr int kUnknownClient = 0;
inline constexpr int kXbox360 = 1;           // flags 0x84
inline constexpr int kPlayStation3 = 2;      // flags 0x3
inline constexpr int kSamsungSeriesC = 5;    // flags 0x141
inline constexpr int kRokuSoundBridge = 19;  // flags 0xc90
inline constexpr int kGenericDlna = 23;      // flags 0x5

// One track of the test collection.
struct Track {
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  int track = 0;
  int disc = 0;
  std::optional<std::string> albumArtist = std::nullopt;
};

// A text value for SQL: quoted with %Q rules, or NULL.
inline std::string SqlText(const std::optional<std::string>& text) {
  if (!text) return "NULL";
  char* quoted = sqlite3_mprintf("%Q", text->c_str());
  std::string out(quoted);
  sqlite3_free(quoted);
  return out;
}

// A fresh, marked library per test.
class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ServerConfig config;
    config.logLevel = 0;
    ASSERT_EQ(core::InitServer(&config), 1);
    core::SetLibraryFolder(dir_.path());
    ASSERT_TRUE(library::LibraryRecreate());
  }
  void TearDown() override { library::LibraryClose(); }

  std::int64_t AddDetails(const std::string& columns, const std::string& values) {
    std::string sql = "INSERT into DETAILS (" + columns + ") VALUES (" + values + ")";
    std::int64_t id = library::LibraryInsert("%s", sql.c_str());
    EXPECT_GT(id, 0) << sql;
    return id;
  }

  void AddObject(const std::string& id, const std::string& parent, const std::optional<std::string>& ref,
                 const std::string& objectClass, std::int64_t detail, const std::string& name = "n") {
    EXPECT_EQ(library::LibraryExec("INSERT into OBJECTS (OBJECT_ID, PARENT_ID, REF_ID, CLASS, DETAIL_ID, NAME) "
                                   "VALUES ('%q', '%q', %Q, '%q', %lld, '%q')",
                                   id.c_str(), parent.c_str(), ref ? ref->c_str() : nullptr, objectClass.c_str(),
                                   static_cast<long long>(detail), name.c_str()),
              0)
        << id;
  }

  // A container with its own DETAILS row.
  std::int64_t AddContainer(const std::string& id, const std::string& parent, const std::string& title,
                            const std::string& containerClass, const std::optional<std::string>& artist = {},
                            const std::optional<std::string>& genre = {}) {
    std::int64_t detail =
        AddDetails("TITLE, CREATOR, ARTIST, GENRE, ALBUM_ART",
                   SqlText(title) + ", " + SqlText(artist) + ", " + SqlText(artist) + ", " + SqlText(genre) + ", 0");
    AddObject(id, parent, std::nullopt, "container." + containerClass, detail, title);
    return detail;
  }

  // Adds the tracks as the scan would for one shared folder, in the scan's
  // order: the folder 64$0 and its view 1$14$0; per track a primary item and
  // a folder-view entry, an entry in its album container under 1$7 (one per
  // album title), in its artist container under 1$6 (one per artist, with
  // "- All Albums -" and the artist's album), in its genre container under
  // 1$5 (one per genre, with "- All Artists -" and the genre's artist), and
  // last a song entry under 1$4. Returns the detail IDs.
  std::vector<std::int64_t> AddCollection(const std::vector<Track>& tracks) {
    std::int64_t folder = AddDetails("TITLE, PATH", "'Music', '/music'");
    AddObject("64$0", "64", std::nullopt, "container.storageFolder", folder, "Music");
    AddObject("1$14$0", "1$14", "64$0", "container.storageFolder", folder, "Music");
    std::map<std::string, std::string> albums, artists, genres;
    std::map<std::string, int> nextChild;
    auto child = [&nextChild](const std::string& container) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%s$%X", container.c_str(), nextChild[container]++);
      return std::string(hex);
    };
    std::vector<std::int64_t> details;
    for (const Track& t : tracks) {
      std::int64_t detail = AddDetails(
          "PATH, SIZE, TITLE, DURATION, BITRATE, SAMPLERATE, CREATOR, ARTIST, ALBUM, ALBUM_ARTIST, GENRE, "
          "CHANNELS, DISC, TRACK, MIME",
          "'/music/" + std::to_string(details.size()) + ".flac', 1000, " + SqlText(t.title) +
              ", '0:03:00.000', 100000, 44100, " + SqlText(t.artist) + ", " + SqlText(t.artist) + ", " +
              SqlText(t.album) + ", " + SqlText(t.albumArtist) + ", " + SqlText(t.genre) + ", 2, " +
              std::to_string(t.disc) + ", " + std::to_string(t.track) + ", 'audio/x-flac'");
      details.push_back(detail);
      const std::string trackClass = "item.audioItem.musicTrack";
      std::string item = child("64$0");
      AddObject(item, "64$0", std::nullopt, trackClass, detail);
      AddObject(child("1$14$0"), "1$14$0", item, trackClass, detail);
      if (t.album) {
        if (!albums.count(*t.album)) {
          albums[*t.album] = child("1$7");
          AddContainer(albums[*t.album], "1$7", *t.album, "album.musicAlbum", t.artist, t.genre);
        }
        AddObject(child(albums[*t.album]), albums[*t.album], item, trackClass, detail);
      }
      if (t.artist) {
        if (!artists.count(*t.artist)) {
          std::string artist = artists[*t.artist] = child("1$6");
          AddContainer(artist, "1$6", *t.artist, "person.musicArtist", std::nullopt, t.genre);
          AddContainer(child(artist), artist, "- All Albums -", "album", t.artist, t.genre);
          AddContainer(child(artist), artist, t.album.value_or("Unknown Album"), "album.musicAlbum", t.artist, t.genre);
        }
        const std::string& artist = artists[*t.artist];
        AddObject(child(artist + "$1"), artist + "$1", item, trackClass, detail);
        AddObject(child(artist + "$0"), artist + "$0", item, trackClass, detail);
      }
      if (t.genre) {
        if (!genres.count(*t.genre)) {
          std::string genre = genres[*t.genre] = child("1$5");
          AddContainer(genre, "1$5", *t.genre, "genre.musicGenre");
          AddContainer(child(genre), genre, "- All Artists -", "person", std::nullopt, t.genre);
          AddContainer(child(genre), genre, t.artist.value_or("Unknown Artist"), "person.musicArtist", std::nullopt,
                       t.genre);
        }
        const std::string& genre = genres[*t.genre];
        AddObject(child(genre + "$1"), genre + "$1", item, trackClass, detail);
        AddObject(child(genre + "$0"), genre + "$0", item, trackClass, detail);
      }
      // The song entry comes last, as the scan makes it.
      AddObject(child("1$4"), "1$4", item, trackClass, detail);
    }
    return details;
  }

  testing_support::TempDir dir_;
};

// A SOAP request body for `action` with the arguments in order.
inline std::string SoapBody(const std::string& action,
                            const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">";
  for (const auto& [name, value] : arguments) body += "<" + name + ">" + value + "</" + name + ">";
  body += "</u:" + action + "></s:Body></s:Envelope>\r\n";
  return body;
}

// Runs the action named `action` as the client of `clientRow` would.
inline upnp::ActionReply Call(const std::string& action, const std::string& body, int clientRow = kUnknownClient) {
  upnp::ActionRequest request;
  request.body = body;
  request.clientRow = clientRow;
  request.interfaceAddress = "10.77.0.1";
  request.port = 5500;
  return upnp::RunSoapAction("urn:schemas-upnp-org:service:ContentDirectory:1#" + action, request);
}

// The parts of a Browse or Search answer.
struct DidlAnswer {
  std::string result;                // the escaped DIDL-Lite document
  std::vector<std::string> ids;      // object IDs in document order
  std::vector<std::string> parents;  // their parent IDs
  int returned = -1;
  int total = -1;
  int updateId = -1;
};

inline int NumberIn(const std::string& text, const std::string& element) {
  std::size_t at = text.find("<" + element + ">");
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + element.size() + 2);
}

inline DidlAnswer Parse(const std::string& text) {
  DidlAnswer answer;
  std::size_t start = text.find("<Result>");
  std::size_t end = text.find("</Result>");
  if (start == std::string::npos || end == std::string::npos) return answer;
  answer.result = text.substr(start + 8, end - start - 8);
  static const std::regex object("&lt;(?:item|container) id=\"([^\"]*)\" parentID=\"([^\"]*)\"");
  for (std::sregex_iterator it(answer.result.begin(), answer.result.end(), object), last; it != last; ++it) {
    answer.ids.push_back((*it)[1]);
    answer.parents.push_back((*it)[2]);
  }
  answer.returned = NumberIn(text, "NumberReturned");
  answer.total = NumberIn(text, "TotalMatches");
  answer.updateId = NumberIn(text, "UpdateID");
  return answer;
}

// The Browse arguments with defaults for what a test leaves out.
inline std::string BrowseBody(const std::string& objectId, const std::string& flag = "BrowseDirectChildren",
                              const std::string& filter = "*", const std::string& start = "0",
                              const std::string& count = "0", const std::string& sort = "") {
  return SoapBody("Browse", {{"ObjectID", objectId},
                             {"BrowseFlag", flag},
                             {"Filter", filter},
                             {"StartingIndex", start},
                             {"RequestedCount", count},
                             {"SortCriteria", sort}});
}

}  // namespace cds_test
