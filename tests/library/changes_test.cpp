// Renames of stored files and folders, and the path test the change watcher
// uses: result codes, which rows follow, which stay.
#include <sys/stat.h>

#include <filesystem>

#include "core/text.h"
#include "library/changes.h"
#include "library/scan.h"
#include "tests/library/library_rows.h"

namespace library_test {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/";

class ChangesTest : public testing_support::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    FreshLibrary();
    music_ = folder() + "/Music";
    fs::create_directories(music_ + "/A");
    fs::create_directories(music_ + "/AB");
    // One tagged track (its TITLE comes from the tag) and untagged ones
    // (their TITLE is the file name).
    fs::copy_file(kFixtures + "flac_tagged.flac", music_ + "/A/tagged.flac");
    fs::copy_file(kFixtures + "mpeg2_mono_untagged.mp3", music_ + "/A/x.mp3");
    fs::copy_file(kFixtures + "mpeg2_mono_untagged.mp3", music_ + "/AB/y.mp3");
    core::AddMediaFolder(music_.c_str());
    ASSERT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  }

  static std::string Title(const std::string& path) {
    return library::LibraryQueryText("SELECT TITLE from DETAILS where PATH = '%q' and MIME is not null", path.c_str())
        .value_or("(none)");
  }
  static std::vector<std::string> NamesOf(const std::string& path) {
    return Column("SELECT o.NAME from OBJECTS o join DETAILS d on d.ID = o.DETAIL_ID where d.PATH = '" + path +
                  "' and d.MIME is not null order by o.NAME");
  }

  std::string music_;
};

TEST_F(ChangesTest, RenameResultCodes) {
  struct Case {
    const char* from;
    const char* to;
    int code;
  };
  const Case cases[] = {
      {"", "/m/b.mp3", -1},
      {"/m/a.mp3", "", -2},
      {"", "", -1},
      {"/m/a.mp3", "/m/a.mp3", -3},
      {"/m/a.mp3", "/m/A.mp3", 0},  // byte for byte, not ignoring case
      {"/m/none.mp3", "/m/other.mp3", 0},
  };
  int before = Count("SELECT count(*) from DETAILS");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(library::LibraryRenameFile(c.from, c.to), c.code);
    EXPECT_EQ(library::LibraryRenameFolder(c.from, c.to), c.code);
  }
  EXPECT_EQ(Count("SELECT count(*) from DETAILS"), before);
}

// A renamed file keeps its objects; they take the new name, the stored path
// follows, TITLE stays (from the tag, or the old file name).
TEST_F(ChangesTest, RenamedFileKeepsItsObjectsAndTitle) {
  struct Case {
    std::string from, to;
    std::string title;  // unchanged (from the tag, or from the old file name)
    std::string name;   // the objects' new NAME
  };
  const Case cases[] = {
      {music_ + "/A/x.mp3", music_ + "/A/b.mp3", Title(music_ + "/A/x.mp3"), "b.mp3"},
      {music_ + "/A/tagged.flac", music_ + "/A/Tom & \"Jerry\".flac", Title(music_ + "/A/tagged.flac"),
       *core::XmlEscapeTwice("Tom & \"Jerry\".flac", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::vector<std::string> ids =
        Column("SELECT o.OBJECT_ID from OBJECTS o join DETAILS d on d.ID = o.DETAIL_ID where d.PATH = '" + c.from +
               "' and d.MIME is not null order by o.OBJECT_ID");
    ASSERT_GE(ids.size(), 1u);
    fs::rename(c.from, c.to);
    EXPECT_EQ(library::LibraryRenameFile(c.from, c.to), 0);
    EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH = '" + c.from + "'"), 0);
    EXPECT_EQ(Title(c.to), c.title);
    EXPECT_EQ(NamesOf(c.to), std::vector<std::string>(ids.size(), c.name));
    EXPECT_EQ(Column("SELECT o.OBJECT_ID from OBJECTS o join DETAILS d on d.ID = o.DETAIL_ID where d.PATH = '" + c.to +
                     "' and d.MIME is not null order by o.OBJECT_ID"),
              ids);
  }
  // The folder's stored time follows, so a rescan finds nothing to redo.
  library::ChangeWatch rows;
  library::LibraryScanFolder("Music", music_, 0);
  EXPECT_FALSE(rows.Changed());
}

// A renamed folder: every row at or below it takes the new path, a sibling
// whose name begins the same stays, objects keep their IDs, the folder's
// title is the new name.
TEST_F(ChangesTest, RenamedFolderMovesItsRowsOnly) {
  std::string objects = "SELECT OBJECT_ID, NAME from OBJECTS order by OBJECT_ID";
  std::vector<std::string> before = Column(objects);
  fs::rename(music_ + "/A", music_ + "/Bé");
  ASSERT_EQ(library::LibraryRenameFolder(music_ + "/A", music_ + "/Bé"), 0);
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH = '" + music_ + "/Bé/x.mp3' and MIME is not null"), 1);
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH = '" + music_ + "/Bé/tagged.flac' and MIME is not null"), 1);
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH = '" + music_ + "/A' or PATH like '" + music_ + "/A/%'"), 0);
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH = '" + music_ + "/AB/y.mp3' and MIME is not null"), 1);
  EXPECT_EQ(library::LibraryQueryText("SELECT TITLE from DETAILS where PATH = '%q'", (music_ + "/Bé").c_str()), "Bé");
  EXPECT_EQ(library::LibraryQueryText("SELECT TITLE from DETAILS where PATH = '%q'", (music_ + "/AB").c_str()), "AB");
  EXPECT_EQ(Column(objects), before);
  library::ChangeWatch rows;
  library::LibraryScanFolder("Music", music_, 0);
  EXPECT_FALSE(rows.Changed()) << "the rescan after a rename has nothing to do";
}

TEST_F(ChangesTest, PathKind) {
  struct Case {
    std::string path;
    int kind;
  };
  const Case cases[] = {
      {music_ + "/A", 1},
      {music_ + "/A/x.mp3", 0},
      {music_ + "/gone/Vol.1", 0},  // missing: judged by its end
      {music_ + "/gone/", 1},
      {"C:\\Music\\gone\\", 1},
      {"x", -1},
      {"ab", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(library::IsDirectoryPath(c.path), c.kind);
  }
}

}  // namespace
}  // namespace library_test
