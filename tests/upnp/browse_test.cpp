// Browse against a real library file: the root, metadata, paging, aliases,
// argument faults, sort criteria and default orders, client quirks and the
// result-buffer limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "core/server.h"
#include "core/text.h"
#include "library/scan.h"
#include "tests/upnp/cds_test_support.h"
#include "upnp/browse.h"

namespace cds_test {
namespace {

using upnp::SoapFault;

class BrowseTest : public LibraryFixture {
 protected:
  DidlAnswer Ok(const std::string& body, int client = kUnknownClient) {
    upnp::ActionReply reply = Call("Browse", body, client);
    EXPECT_EQ(reply.fault, SoapFault::None);
    EXPECT_TRUE(
        reply.text.starts_with("<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                               "<Result>&lt;DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\""))
        << reply.text.substr(0, 200);
    EXPECT_TRUE(reply.text.ends_with("</UpdateID></u:BrowseResponse>"));
    return Parse(reply.text);
  }
  SoapFault Fault(const std::string& body, int client = kUnknownClient) { return Call("Browse", body, client).fault; }
};

TEST_F(BrowseTest, RootListsTheFiveContainersInOrder) {
  DidlAnswer answer = Ok(BrowseBody("0"));
  EXPECT_EQ(answer.ids, (std::vector<std::string>{"1$4", "1$5", "1$6", "1$7", "1$14"}));
  EXPECT_EQ(answer.returned, 5);
  EXPECT_EQ(answer.total, 5);
  EXPECT_EQ(answer.updateId, 4102);
  EXPECT_NE(answer.result.find("&lt;dc:title&gt;SONGS&lt;/dc:title&gt;"), std::string::npos);
  EXPECT_NE(answer.result.find("childCount=\"0\""), std::string::npos);
}

TEST_F(BrowseTest, RootMetadata) {
  DidlAnswer answer = Ok(BrowseBody("0", "BrowseMetadata"));
  EXPECT_EQ(answer.ids, std::vector<std::string>{"0"});
  EXPECT_EQ(answer.parents, std::vector<std::string>{"-1"});
  EXPECT_EQ(answer.returned, 1);
  EXPECT_EQ(answer.total, 1);
  std::size_t searchable = answer.result.find("childCount=\"5\" searchable=\"1\"&gt;&lt;upnp:searchClass");
  std::size_t title = answer.result.find("&lt;dc:title&gt;root");
  EXPECT_NE(searchable, std::string::npos) << answer.result;
  EXPECT_LT(searchable, title);
  int classes = 0;
  for (std::size_t at = 0; (at = answer.result.find("&lt;upnp:searchClass includeDerived", at)) != std::string::npos;
       ++at) {
    ++classes;
  }
  EXPECT_EQ(classes, 3);
}

TEST_F(BrowseTest, MetadataOfAnObject) {
  AddTracks({{"Song", "Band", "Disc", "Rock", 1}});
  DidlAnswer answer = Ok(BrowseBody("1$7$0$0", "BrowseMetadata"));
  EXPECT_EQ(answer.ids, std::vector<std::string>{"1$7$0$0"});
  EXPECT_EQ(answer.parents, std::vector<std::string>{"1$7$0"});
  EXPECT_EQ(answer.total, 1);
  EXPECT_NE(answer.result.find("http://10.77.0.1:5500/MediaItems/"), std::string::npos);
}

TEST_F(BrowseTest, PagingAndCounts) {
  std::vector<Track> tracks;
  for (int i = 0; i < 7; ++i) tracks.push_back({"T" + std::to_string(i), "A", "Al", "G", i + 1});
  AddTracks(tracks);
  struct Case {
    const char* start;
    const char* count;
    int returned;
  };
  const Case cases[] = {{"0", "0", 7}, {"0", "3", 3}, {"5", "3", 2}, {"7", "3", 0}, {"100", "0", 0}, {"6", "", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + "/" + c.count);
    DidlAnswer answer = Ok(BrowseBody("1$4", "BrowseDirectChildren", "*", c.start, c.count));
    EXPECT_EQ(answer.returned, c.returned);
    EXPECT_EQ(static_cast<int>(answer.ids.size()), c.returned);
    EXPECT_EQ(answer.total, 7);
  }
}

TEST_F(BrowseTest, ArgumentFaults) {
  struct Case {
    const char* name;
    std::string body;
    SoapFault fault;
  };
  const Case cases[] = {
      {"BrowseFlag letter case", BrowseBody("0", "browsemetadata"), SoapFault::InvalidArgs},
      {"BrowseFlag absent", SoapBody("Browse", {{"ObjectID", "0"}}), SoapFault::InvalidArgs},
      {"negative count", BrowseBody("0", "BrowseDirectChildren", "*", "0", "-1"), SoapFault::InvalidArgs},
      {"negative start", BrowseBody("0", "BrowseDirectChildren", "*", "-2", "0"), SoapFault::InvalidArgs},
      {"no object", SoapBody("Browse", {{"BrowseFlag", "BrowseMetadata"}}), SoapFault::InvalidArgs},
      {"unknown object", BrowseBody("1$99"), SoapFault::NoSuchObject},
      {"unknown metadata", BrowseBody("1$99", "BrowseMetadata"), SoapFault::NoSuchObject},
      {"quote in id", BrowseBody("0' or '1'='1"), SoapFault::NoSuchObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fault(c.body), c.fault);
  }
  // ContainerID stands in for a missing ObjectID.
  DidlAnswer answer = Ok(SoapBody("Browse", {{"ContainerID", "0"}, {"BrowseFlag", "BrowseDirectChildren"}}));
  EXPECT_EQ(answer.returned, 5);
}

TEST_F(BrowseTest, ObjectIdGivenTwiceUsesTheLast) {
  std::string body = SoapBody("Browse", {{"ObjectID", "1$99"}, {"BrowseFlag", "BrowseMetadata"}, {"ObjectID", "1$7"}});
  DidlAnswer answer = Ok(body);
  EXPECT_EQ(answer.ids, std::vector<std::string>{"1$7"});
}

TEST_F(BrowseTest, AliasIdsForShortIdClients) {
  AddTracks({{"Song", "Band", "Disc", "Rock", 1}});
  DidlAnswer xbox = Ok(BrowseBody("7"), kXbox360);
  EXPECT_EQ(xbox.ids, std::vector<std::string>{"1$7$0"});
  EXPECT_EQ(xbox.parents, std::vector<std::string>{"1$7"});
  EXPECT_EQ(Ok(BrowseBody("14"), kXbox360).ids, std::vector<std::string>{"1$14$0"});
  EXPECT_EQ(Fault(BrowseBody("7"), kGenericDlna), SoapFault::NoSuchObject);
  EXPECT_EQ(Fault(BrowseBody("7")), SoapFault::NoSuchObject);
  // An ID with a "$" is never aliased.
  EXPECT_EQ(Fault(BrowseBody("7$0"), kXbox360), SoapFault::NoSuchObject);
}

TEST_F(BrowseTest, RootRedirectClientGetsTheNormalRoot) {
  EXPECT_EQ(Ok(BrowseBody("0"), kRokuSoundBridge).ids, (std::vector<std::string>{"1$4", "1$5", "1$6", "1$7", "1$14"}));
  EXPECT_EQ(Ok(BrowseBody("0", "BrowseMetadata"), kRokuSoundBridge).ids, std::vector<std::string>{"0"});
}

TEST_F(BrowseTest, TranslateSortCriteria) {
  using library::SortKey;
  using Order = library::SortOrder;
  struct Case {
    std::optional<std::string_view> criteria;
    std::optional<Order> order;
    int validity;
  };
  const Case cases[] = {
      {"+upnp:album,-dc:date", Order{{SortKey::Album, false}, {SortKey::Date, true}}, 0},
      {"+dc:title", Order{{SortKey::Title, false}}, 0},
      {"-UPNP:CLASS,+upnp:originalTrackNumber", Order{{SortKey::Class, true}, {SortKey::TrackNumber, false}}, 0},
      {"dc:title", std::nullopt, -1},
      {"+dc:title,+upnp:bogus,-upnp:album", Order{{SortKey::Title, false}, {SortKey::Album, true}}, -1},
      {"+upnp:bogus,,-dc:date", Order{{SortKey::Date, true}}, -1},
      {",,", std::nullopt, 0},
      {"", std::nullopt, 0},
      {std::nullopt, std::nullopt, 0},
      {"+dc:title;drop table OBJECTS", std::nullopt, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria.value_or("<absent>"));
    int validity = 7;
    EXPECT_EQ(upnp::TranslateSortCriteria(c.criteria, validity), c.order);
    EXPECT_EQ(validity, c.validity);
  }
}

// Each order a client can ask for, over tracks whose keys disagree; titles
// end every order that does not name them.
TEST_F(BrowseTest, ClientOrdersSortTheRows) {
  // Inserted as 1$4$0..1$4$3.
  AddTracks({{"b", "X", "Beta", "G", 2, 1, std::nullopt, "2001"},
             {"a", "X", "Alpha", "G", 1, 2, std::nullopt, "2003"},
             {"d", "X", "Alpha", "G", 3, 1, std::nullopt, "2002"},
             {"c", "X", "Beta", "G", 1, 1, std::nullopt, "2003"}});
  struct Case {
    const char* sort;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"+dc:title", {"1$4$1", "1$4$0", "1$4$3", "1$4$2"}},
      {"-dc:title", {"1$4$2", "1$4$3", "1$4$0", "1$4$1"}},
      {"+upnp:album", {"1$4$1", "1$4$2", "1$4$0", "1$4$3"}},
      {"-upnp:album", {"1$4$0", "1$4$3", "1$4$1", "1$4$2"}},
      {"+dc:date", {"1$4$0", "1$4$2", "1$4$1", "1$4$3"}},
      {"-dc:date,+dc:title", {"1$4$1", "1$4$3", "1$4$2", "1$4$0"}},
      {"+upnp:originalTrackNumber", {"1$4$3", "1$4$0", "1$4$2", "1$4$1"}},
      {"+upnp:album,-dc:title", {"1$4$2", "1$4$1", "1$4$3", "1$4$0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    EXPECT_EQ(Ok(BrowseBody("1$4", "BrowseDirectChildren", "*", "0", "0", c.sort)).ids, c.ids);
  }
}

TEST_F(BrowseTest, SortCriteriaByClient) {
  AddTracks({{"b", "X", "Al", "G", 2}, {"c", "X", "Al", "G", 3}, {"a", "X", "Al", "G", 1}});
  auto body = [](const std::string& sort) { return BrowseBody("1$4", "BrowseDirectChildren", "*", "0", "0", sort); };
  EXPECT_EQ(Fault(body("dc:title"), kPlayStation3), SoapFault::InvalidSortCriteria);
  // The Xbox gets the list in insertion order.
  EXPECT_EQ(Ok(body("dc:title"), kXbox360).ids, (std::vector<std::string>{"1$4$0", "1$4$1", "1$4$2"}));
  EXPECT_EQ(Ok(body("-dc:title"), kPlayStation3).ids, (std::vector<std::string>{"1$4$1", "1$4$0", "1$4$2"}));
  EXPECT_EQ(Ok(body("+dc:title,bogus"), kXbox360).ids, (std::vector<std::string>{"1$4$2", "1$4$0", "1$4$1"}));
}

TEST_F(BrowseTest, DefaultOrders) {
  // Album tracks scanned out of order, on two discs.
  AddTracks({{"Zeta", "Band", "Disc", "Rock", 2, 1},
             {"Alpha", "Band", "Disc", "Rock", 1, 2},
             {"Mid", "Band", "Disc", "Rock", 1, 1},
             {"Beta", "Other", "Second", "Jazz", 1, 1}});
  // Albums play by disc, then track.
  DidlAnswer album = Ok(BrowseBody("1$7$0"));
  EXPECT_EQ(album.ids, (std::vector<std::string>{"1$7$0$2", "1$7$0$0", "1$7$0$1"}));
  // The artist's album is an album too.
  EXPECT_EQ(Ok(BrowseBody("1$6$0$1")).ids, (std::vector<std::string>{"1$6$0$1$2", "1$6$0$1$0", "1$6$0$1$1"}));
  // "- All Albums -" and the top lists stay by title.
  EXPECT_EQ(Ok(BrowseBody("1$6$0$0")).ids, (std::vector<std::string>{"1$6$0$0$1", "1$6$0$0$2", "1$6$0$0$0"}));
  EXPECT_EQ(Ok(BrowseBody("1$4")).ids, (std::vector<std::string>{"1$4$1", "1$4$3", "1$4$2", "1$4$0"}));
  EXPECT_EQ(Ok(BrowseBody("1$7")).ids, (std::vector<std::string>{"1$7$0", "1$7$1"}));
  // The folder view lists containers first, then items by disc, track and
  // title, so a two-disc album in one folder plays D1T1, D1T2, D2T1.
  EXPECT_EQ(Ok(BrowseBody("1$14$0")).ids, (std::vector<std::string>{"1$14$0$3", "1$14$0$2", "1$14$0$0", "1$14$0$1"}));
  // A sort given by the client wins over the album order.
  EXPECT_EQ(Ok(BrowseBody("1$7$0", "BrowseDirectChildren", "*", "0", "0", "+dc:title")).ids,
            (std::vector<std::string>{"1$7$0$1", "1$7$0$2", "1$7$0$0"}));
}

// The dc:title of each object in a Browse answer, in order, with the
// DIDL-Lite escaping of the answer undone.
std::vector<std::string> Titles(const DidlAnswer& answer) {
  static const std::regex title("&lt;dc:title&gt;(.*?)&lt;/dc:title&gt;");
  std::vector<std::string> out;
  for (std::sregex_iterator it(answer.result.begin(), answer.result.end(), title), last; it != last; ++it)
    out.push_back(core::ReplaceAll((*it)[1].str(), "&amp;", "&"));
  return out;
}

// Folder names reach every client as the UTF-8 they are on disk, under the
// C locale (a machine without the locale the server asks for) as well: the
// folder view and the file tree alike. A name that is not UTF-8 is read in
// the Western legacy code page.
TEST_F(BrowseTest, FolderNamesArriveAsTheirUtf8WhateverTheLocale) {
  const std::string music = dir_.path() + "/Music";
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"Bj\xC3\xB6rk", "Bj\xC3\xB6rk"},
      {"\xE5\x9D\x82\xE6\x9C\xAC\xE9\xBE\x8D\xE4\xB8\x80", "\xE5\x9D\x82\xE6\x9C\xAC\xE9\xBE\x8D\xE4\xB8\x80"},
      {"Caf\xE9", "Caf\xC3\xA9"},
  };
  for (const auto& [name, title] : folders) {
    std::filesystem::create_directories(music + "/" + name);
    std::filesystem::copy_file(std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/mpeg2_mono_untagged.mp3",
                               music + "/" + name + "/a.mp3");
  }
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  core::AddMediaFolder(music.c_str());
  ASSERT_EQ(library::LibraryScanFolder("Music", music, 0), 1);
  core::ClearMediaFolders();

  std::vector<std::string> expected;
  for (const auto& [name, title] : folders) expected.push_back(title);
  std::sort(expected.begin(), expected.end());
  for (const char* view : {"1$14$0", "64$0"}) {
    SCOPED_TRACE(view);
    std::vector<std::string> titles = Titles(Ok(BrowseBody(view)));
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, expected);
  }
}

// The items of a Browse answer by the extension of their media URL.
std::map<std::string, std::string> ItemsByExtension(const DidlAnswer& answer) {
  std::map<std::string, std::string> out;
  const std::string_view text = answer.result;
  for (std::size_t at = 0; (at = text.find("&lt;item ", at)) != std::string_view::npos;) {
    const std::size_t end = text.find("&lt;/item&gt;", at);
    if (end == std::string_view::npos) break;
    const std::string_view item = text.substr(at, end - at);
    const std::size_t dot = item.rfind('.');
    const std::size_t close = item.rfind("&lt;/res&gt;");
    if (dot != std::string_view::npos && close != std::string_view::npos && dot < close)
      out[std::string(item.substr(dot + 1, close - dot - 1))] = item;
    at = end;
  }
  return out;
}

// Scanned files reach the client with their stream values as the library
// read them: the bit depth beside the rate and channels when it is known
// (1 for DSD, with the DSD rate), DSD files offered for seeking without a
// DLNA profile, and each cover with the profile of its own picture: the
// JPEG and the small PNG embedded in two files, and the large PNG beside
// them for the files without a picture.
TEST_F(BrowseTest, ScannedFilesShowTheirStreamValuesAndCoverProfiles) {
  const std::string music = dir_.path() + "/Music";
  std::filesystem::create_directories(music);
  for (const char* file : {"flac_24_192.flac", "dsd64.dsf", "dsd128.dff", "cbr_128_tagged.mp3", "png_cover.m4a"}) {
    std::filesystem::copy_file(std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/" + file, music + "/" + file);
  }
  // Only the start of a PNG of 600 x 600 pixels: the library reads no more.
  std::ofstream(music + "/cover.png", std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x02\x58\0\0\x02\x58\x08\x06\0\0\0", 29);
  core::AddMediaFolder(music.c_str());
  ASSERT_EQ(library::LibraryScanFolder("Music", music, 0), 1);
  core::ClearMediaFolders();

  const std::string seekable = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00700000000000000000000000000000";
  const struct {
    const char* extension;
    const char* stream;  // the res attributes from sampleFrequency to nrAudioChannels
    const char* protocol;
    const char* cover;
  } cases[] = {
      {"flac", "sampleFrequency=\"192000\" bitsPerSample=\"24\" nrAudioChannels=\"2\"", "audio/x-flac:*", "PNG_LRG"},
      {"dsf", "sampleFrequency=\"2822400\" bitsPerSample=\"1\" nrAudioChannels=\"2\"", "audio/dsf:OP", "PNG_LRG"},
      {"dff", "sampleFrequency=\"5644800\" bitsPerSample=\"1\" nrAudioChannels=\"2\"", "audio/dff:OP", "PNG_LRG"},
      {"mp3", "sampleFrequency=\"44100\" nrAudioChannels=\"2\"", "audio/mpeg:DLNA.ORG_PN=MP3;", "JPEG_TN"},
      {"m4a", "sampleFrequency=\"44100\" nrAudioChannels=\"2\"", "audio/mp4:", "PNG_TN"},
  };
  for (const int client : {kUnknownClient, kXbox360}) {
    const std::map<std::string, std::string> items = ItemsByExtension(Ok(BrowseBody("1$14$0"), client));
    EXPECT_EQ(items.size(), std::size(cases));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.extension) + " for client " + std::to_string(client));
      auto found = items.find(c.extension);
      ASSERT_NE(found, items.end());
      const std::string& item = found->second;
      EXPECT_NE(item.find(std::string(" ") + c.stream + " protocolInfo="), std::string::npos) << item;
      const std::string protocol = core::ReplaceAll(c.protocol, ":OP", ":" + seekable + "\"");
      EXPECT_NE(item.find("protocolInfo=\"http-get:*:" + protocol), std::string::npos) << item;
      static const std::regex art(
          "&lt;upnp:albumArtURI dlna:profileID=\"(\\w+)\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"&gt;"
          "http://10.77.0.1:5500/AlbumArt/\\d+-\\d+(\\.\\w+)&lt;");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(item, m, art)) << item;
      EXPECT_EQ(m[1].str(), c.cover);
      EXPECT_EQ(m[2].str(), std::string(c.cover).starts_with("PNG") ? ".png" : ".jpg");
    }
  }
}

TEST_F(BrowseTest, FullBufferReturnsWhatFitsAndPagesOn) {
  // 1,200 tracks with long titles make more than the 2 MiB limit.
  std::string longTitle(1600, 'x');
  std::vector<Track> tracks;
  for (int i = 0; i < 1200; ++i) tracks.push_back({longTitle + std::to_string(i), "A", "Al", "G", 1});
  {
    library::LibraryBatch batch;
    AddTracks(tracks);
    ASSERT_TRUE(batch.Commit());
  }
  DidlAnswer first = Ok(BrowseBody("1$4"));
  EXPECT_EQ(first.total, 1200);
  EXPECT_GT(first.returned, 100);
  EXPECT_LT(first.returned, 1200);
  EXPECT_EQ(static_cast<int>(first.ids.size()), first.returned);
  EXPECT_TRUE(first.result.ends_with("&lt;/item&gt;&lt;/DIDL-Lite&gt;"));

  std::vector<std::string> all = first.ids;
  while (static_cast<int>(all.size()) < first.total) {
    DidlAnswer page = Ok(BrowseBody("1$4", "BrowseDirectChildren", "*", std::to_string(all.size()), "0"));
    ASSERT_GT(page.returned, 0);
    EXPECT_EQ(page.total, 1200);
    all.insert(all.end(), page.ids.begin(), page.ids.end());
  }
  EXPECT_EQ(all.size(), 1200u);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace cds_test
