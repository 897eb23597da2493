// Reading ahead: what the helpers hand the writer equals what the writer
// would have read itself, each queued file is read once, and a scan stores
// the same rows whether its files were read ahead by helpers (finishing in
// any order) or one by one on the job thread.
#include "library/read_ahead.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/server.h"
#include "library/scan.h"
#include "tests/library/library_rows.h"
#include "tests/support/test_support.h"

namespace library_test {
namespace {

namespace fs = std::filesystem;
const std::string kFixtures = std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/";

// Fixtures of several formats, with tags, pictures and without.
const char* const kFiles[] = {
    "flac_tagged.flac",       "cbr_128_tagged.mp3", "png_cover.mp3", "ogg_tagged.ogg",          "aac_tagged.m4a",
    "flac_two_pictures.flac", "pcm16_info.wav",     "tagged.aiff",   "mpeg2_mono_untagged.mp3", "dsd64.dsf"};

// The values a DETAILS row is made of, as one text.
std::string Describe(const std::optional<metadata::MediaDetails>& d) {
  if (!d) return "(refused)";
  return d->path + "|" + d->title + "|" + d->artist + "|" + d->album.value_or("-") + "|" + d->genre.value_or("-") +
         "|" + d->duration + "|" + std::to_string(d->sampleRate) + "|" + std::to_string(d->picture.size()) + "|" +
         d->mime;
}

TEST(ReadAhead, HandsOverWhatTheWriterWouldReadEachFileReadOnce) {
  std::vector<std::string> paths;
  for (const char* file : kFiles) paths.push_back(kFixtures + file);
  paths.push_back(kFixtures + "no_such_file.mp3");
  for (int helpers : {1, 2, 3}) {
    library::ReadAhead ahead(helpers);
    EXPECT_EQ(library::ReadAhead::OfThisThread(), &ahead);
    for (const std::string& path : paths) ahead.Queue(path, fs::path(path).filename().string());
    std::size_t readByWriter = 0;
    for (const std::string& path : paths) {
      const std::string name = fs::path(path).filename().string();
      std::optional<std::optional<metadata::MediaDetails>> taken = ahead.Take(path, name);
      // A file no helper had started on yet is the writer's to read.
      readByWriter += !taken;
      const std::optional<metadata::MediaDetails> read =
          taken ? std::move(*taken) : metadata::ReadMediaDetails(path, name);
      EXPECT_EQ(Describe(read), Describe(metadata::ReadMediaDetails(path, name))) << helpers << " " << path;
    }
    // Every file read once, by a helper or by the writer.
    EXPECT_EQ(ahead.ReadCount() + readByWriter, paths.size()) << helpers;
    // Taken once: asked again, a file is not queued any more.
    EXPECT_FALSE(ahead.Take(paths.front(), fs::path(paths.front()).filename().string()).has_value());
  }
  EXPECT_EQ(library::ReadAhead::OfThisThread(), nullptr);
}

TEST(ReadAhead, TakingALaterFileDropsThoseBeforeItAndClearDropsTheRest) {
  library::ReadAhead ahead(2);
  for (const char* file : kFiles) ahead.Queue(kFixtures + file, file);
  // The writer skipped the first three (refused or unchanged files).
  const std::string fourth = kFixtures + kFiles[3];
  std::optional<std::optional<metadata::MediaDetails>> taken = ahead.Take(fourth, kFiles[3]);
  if (taken) {
    EXPECT_EQ(Describe(*taken), Describe(metadata::ReadMediaDetails(fourth, kFiles[3])));
  }
  for (int n = 0; n <= 3; ++n) EXPECT_FALSE(ahead.Take(kFixtures + kFiles[n], kFiles[n]).has_value()) << n;
  // The same path under another name is another file.
  EXPECT_FALSE(ahead.Take(kFixtures + kFiles[4], "other.m4a").has_value());
  ahead.Clear();
  for (const char* file : kFiles) EXPECT_FALSE(ahead.Take(kFixtures + file, file).has_value()) << file;
}

TEST(ReadAhead, HelpersReadNoFurtherThanTheWindowAheadOfTheWriter) {
  library::ReadAhead ahead(2);
  const std::string path = kFixtures + "cbr_128_tagged.mp3";
  for (int n = 0; n < 40; ++n) ahead.Queue(path, std::to_string(n) + ".mp3");
  const std::size_t window = library::kReadAheadWindow;
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ahead.ReadCount() == window; }));
  // The first file taken moves the window on by one file.
  EXPECT_TRUE(ahead.Take(path, "0.mp3").has_value());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ahead.ReadCount() == window + 1; }));
  EXPECT_EQ(ahead.ReadCount(), window + 1);
}

class ReadAheadScanTest : public testing_support::LibraryFixture {
 protected:
  void TearDown() override {
    library::SetScanReadAheadHelpers(-1);
    testing_support::LibraryFixture::TearDown();
  }

  // Every stored row of OBJECTS, DETAILS and ALBUM_ART, in row order.
  static std::vector<std::string> Rows() {
    std::vector<std::string> rows = Column(
        "SELECT ID||'|'||OBJECT_ID||'|'||PARENT_ID||'|'||ifnull(REF_ID,'-')||'|'||CLASS||'|'||ifnull(DETAIL_ID,'-')"
        "||'|'||ifnull(NAME,'-')||'|'||ifnull(ROOT,'-') from OBJECTS order by ID");
    for (const std::string& row :
         Column("SELECT ID||'|'||ifnull(PATH,'-')||'|'||ifnull(TITLE,'-')||'|'||ifnull(ARTIST,'-')||'|'||"
                "ifnull(ALBUM,'-')||'|'||ifnull(GENRE,'-')||'|'||ifnull(DURATION,'-')||'|'||ifnull(SAMPLERATE,'-')"
                "||'|'||ifnull(MIME,'-')||'|'||ifnull(ALBUM_ART,'-')||'|'||ifnull(TIMESTAMP,'-') from DETAILS "
                "order by ID"))
      rows.push_back(row);
    for (const std::string& row : Column("SELECT ID||'|'||PATH||'|'||BUFFERSIZE||'|'||HASH from ALBUM_ART order by ID"))
      rows.push_back(row);
    return rows;
  }
};

// Albums of every fixture, with sub-folders between the files of a folder
// so that its files fall into several runs.
TEST_F(ReadAheadScanTest, AScanStoresTheSameRowsWhoeverReadTheFiles) {
  const std::string music = folder() + "/Music";
  for (int album = 0; album < 3; ++album) {
    const std::string dir = music + "/Artist " + std::to_string(album) + "/Album";
    fs::create_directories(dir + "/Disc 2");
    for (int copy = 0; copy < 3; ++copy)
      for (const char* file : kFiles) {
        const std::string name = std::to_string(copy) + " " + file;
        fs::copy_file(kFixtures + file, dir + "/" + name);
        if (copy == 1) fs::copy_file(kFixtures + file, dir + "/Disc 2/" + name);
      }
  }
  core::AddMediaFolder(music.c_str());
  int taken = 0;
  for (const char* file : kFiles) taken += metadata::ReadMediaDetails(kFixtures + file, file).has_value();
  std::vector<std::string> expected;
  for (int helpers : {0, 1, 2, 4}) {
    FreshLibrary();
    library::ResetInsertionState();
    library::SetScanReadAheadHelpers(helpers);
    library::LibraryScanAll(0);
    std::vector<std::string> rows = Rows();
    // Three albums of four copies of each file the library takes.
    EXPECT_EQ(Count("SELECT count(*) from OBJECTS where PARENT_ID = '1$4'"), 3 * 4 * taken) << helpers;
    if (helpers == 0) {
      expected = rows;
      continue;
    }
    EXPECT_EQ(rows, expected) << helpers << " helpers";
  }
}

}  // namespace
}  // namespace library_test
