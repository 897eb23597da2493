// The one test fixture for everything that needs a library: a fresh Library
// object made current for the test, a library folder of its own, the server
// initialised with no shared folders and no hooks, and tracks stored through
// the library's real insert path (the details store and the object tree)
// with tags from a table instead of audio files.
//
// Header-only: the test programs that use it link the library already.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/server.h"
#include "core/services.h"
#include "library/content_query.h"
#include "library/details_store.h"
#include "library/library.h"
#include "library/object_tree.h"
#include "metadata/media_details.h"
#include "tests/support/test_support.h"

namespace testing_support {

// The tags one stored track gets.
struct Track {
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  int track = 0;
  int disc = 0;
  std::optional<std::string> albumArtist = std::nullopt;
  std::optional<std::string> date = std::nullopt;
};

class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ServerConfig config;
    config.logLevel = 0;
    ASSERT_EQ(core::InitServer(&config), 1);
    core::SetLibraryFolder(dir_.path());
    core::ClearMediaFolders();
    core::ServerHooks() = core::Hooks();
  }
  void TearDown() override {
    core::AbortLibraryJob();
    library::LibraryClose();
    core::ClearMediaFolders();
    core::ServerHooks() = core::Hooks();
  }

  // A recreated, empty, marked library file.
  void FreshLibrary() { ASSERT_TRUE(library::LibraryRecreate()); }

  const std::string& folder() const { return dir_.path(); }

  // Stores `tracks` in order as a scan of the shared folder "<folder>/Music"
  // stores its files (the folder is 64$0, its view 1$14$0, the n-th track
  // "<folder>/Music/<n>.flac" is 64$0$<n> with every reference), each with
  // a FLAC file's technical details (1000 bytes, 0:03:00.000, 100000 bit/s,
  // 44100 Hz, 2 channels). Later calls add to the same folder. Returns the
  // DETAILS row IDs.
  std::vector<std::int64_t> AddTracks(const std::vector<Track>& tracks) {
    const std::string music = dir_.File("Music");
    if (stored_ == 0) {
      mkdir(music.c_str(), 0700);
      library::SetDetailsInserter(&StoreTableTrack);
      EXPECT_EQ(library::LibraryAddFolder(music, "Music", "64", "", 0), 0);
      EXPECT_EQ(library::LibraryAddFolder(music, "Music", "1$14", "", 0), 0);
    }
    std::vector<std::int64_t> details;
    for (const Track& track : tracks) {
      const std::string name = std::to_string(stored_) + ".flac";
      const std::string path = music + "/" + name;
      TrackTable()[path] = track;
      EXPECT_EQ(library::LibraryAddTrack(path, "$0", name, stored_, 0), 0) << path;
      char id[32];
      std::snprintf(id, sizeof id, "64$0$%X", static_cast<unsigned>(stored_));
      details.push_back(DetailOf(id));
      ++stored_;
    }
    return details;
  }

  // The DETAILS row of the object `objectId`; 0 when there is none.
  static std::int64_t DetailOf(const std::string& objectId) {
    std::int64_t detail = 0;
    library::VisitObject(objectId, [&](library::RowValues row) {
      const char* value = row[static_cast<int>(library::Col::DetailId)];
      detail = value ? std::stoll(value) : 0;
      return false;
    });
    return detail;
  }

  TempDir dir_;
  library::Library library_;
  library::ScopedLibrary current_{library_};

 private:
  static std::map<std::string, Track>& TrackTable() {
    static std::map<std::string, Track> table;
    return table;
  }

  // The details store of AddTracks: the table's tags for the path.
  static std::int64_t StoreTableTrack(const std::string& path, const std::string&) {
    auto found = TrackTable().find(path);
    if (found == TrackTable().end()) return 0;
    const Track& track = found->second;
    metadata::MediaDetails details;
    details.path = path;
    details.size = 1000;
    details.duration = "0:03:00.000";
    details.bitrate = 100000;
    details.sampleRate = 44100;
    details.channels = 2;
    details.title = track.title;
    details.creator = details.artist = track.artist.value_or("");
    details.album = track.album;
    details.albumArtist = track.albumArtist.value_or("");
    details.genre = track.genre;
    details.date = track.date;
    details.disc = track.disc;
    details.track = track.track;
    details.mime = "audio/x-flac";
    return library::StoreMediaDetails(details);
  }

  std::int64_t stored_ = 0;
};

}  // namespace testing_support
