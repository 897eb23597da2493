// The object tree: identifiers of the rows made for each track, and the
// album / artist / genre grouping. A fake details store gives each file the
// tags of a table, so the grouping is tested without real audio files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/text.h"
#include "library/details_store.h"
#include "library/scan.h"
#include "metadata/media_details.h"
#include "tests/library/library_rows.h"

namespace library_test {
namespace {

// The tests fill this by position as {album, artist, genre}, so the order of the members must not
// change. A missing tag is nullopt, not an empty text.
struct Tags {
  std::optional<std::string> album, artist, genre;
};

// Tags by file path, read by the fake details store.
std::map<std::string, Tags>& FakeTags() {
  // The inserter is a plain function with no object to hold data, so the tags reach it through
  // this one map, built at first use. It outlives each test, which is why SetUp clears it.
  static std::map<std::string, Tags> tags;
  return tags;
}

// Stands in for reading a real file: the tags are looked up under the exact path, and the row is
// then stored through the real StoreMediaDetails. A path without tags gives 0 and stores nothing.
std::int64_t FakeInsertDetails(const std::string& path, const std::string& name) {
  auto found = FakeTags().find(path);
  if (found == FakeTags().end()) return 0;
  metadata::MediaDetails details;
  details.path = path;
  details.timestamp = 1;
  details.title = name;
  // The artist set here is replaced by the next line. For a file without an artist tag, creator
  // therefore stays "Unknown" while artist becomes an empty text; with the tag, both hold the
  // artist.
  details.creator = details.artist = found->second.artist.value_or("Unknown");
  details.artist = found->second.artist.value_or("");
  details.album = found->second.album;
  details.genre = found->second.genre;
  details.mime = "audio/mpeg";
  return library::StoreMediaDetails(details);
}

class TreeTest : public testing_support::LibraryFixture {
 protected:
  // The tests spell out identifiers, so the steps must keep this order: old tags dropped, the fake
  // inserter in place, a new library, then one scan of the still empty Music folder. That scan
  // takes index 0 under 64 and under 1$14 before any track exists.
  void SetUp() override {
    testing_support::LibraryFixture::SetUp();
    FakeTags().clear();
    library::SetDetailsInserter(&FakeInsertDetails);
    FreshLibrary();
    music_ = folder() + "/Music";
    mkdir(music_.c_str(), 0700);
    core::AddMediaFolder(music_.c_str());
    // An empty shared folder: its objects are 64$0 and 1$14$0.
    ASSERT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  }

  // Creates the file and adds it with `tags`, as the change watcher would.
  void AddTrack(const std::string& name, const Tags& tags, const std::string& subFolder = "") {
    // A sub-folder must already exist, since only the file is created here.
    std::string dir = subFolder.empty() ? music_ : music_ + "/" + subFolder;
    std::string path = dir + "/" + name;
    // The temporary stream is closed at the end of this statement, so the one-byte file is
    // complete on disk before the library is told of it.
    std::ofstream(path).put('x');
    // The tags must be in the map before LibraryAddFile runs, because the inserter looks them up
    // during that call.
    FakeTags()[path] = tags;
    library::LibraryAddFile(0, path, *core::XmlEscapeTwice(name, true), 0);
  }

  // The same for a file outside Music, given by its full path; the name is taken from the last
  // part of the path.
  void AddTrackAt(const std::string& path, const Tags& tags) {
    std::ofstream(path).put('x');
    FakeTags()[path] = tags;
    library::LibraryAddFile(0, path, *core::XmlEscapeTwice(core::LastPathComponent(path), true), 0);
  }

  std::string music_;
};

TEST_F(TreeTest, FirstTrackMakesEveryRowWithItsIdentifier) {
  AddTrack("a.mp3", {"Album", "Artist", "Rock"});
  struct Row {
    const char* id;
    const char* parent;
  };
  // An identifier is the parent's identifier, a "$" and the child's index. In 1$6$0$1$0, 1$6 is
  // the artist view, 0 the first artist, 1 the album and the last 0 the track. The album has index
  // 1 because "- All Albums -" takes 0 under each artist, as "- All Artists -" does under each
  // genre.
  const Row rows[] = {
      {"64$0$0", "64$0"},        // primary item
      {"1$14$0$0", "1$14$0"},    // folder view
      {"1$7$0$0", "1$7$0"},      // album
      {"1$6$0$1$0", "1$6$0$1"},  // artist's album
      {"1$6$0$0$0", "1$6$0$0"},  // artist's "- All Albums -"
      {"1$5$0$1$0", "1$5$0$1"},  // genre's artist
      {"1$5$0$0$0", "1$5$0$0"},  // genre's "- All Artists -"
      {"1$4$0", "1$4"},          // songs
  };
  // All eight objects must share this one DETAILS row. ObjectValue's query names the tables o and
  // d, hence the prefixes in the column names.
  std::string detail = *ObjectValue("64$0$0", "o.DETAIL_ID");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(ObjectValue(row.id, "o.PARENT_ID"), std::optional<std::string>(row.parent));
    EXPECT_EQ(ObjectValue(row.id, "o.CLASS"), std::optional<std::string>("item.audioItem.musicTrack"));
    EXPECT_EQ(ObjectValue(row.id, "o.DETAIL_ID"), std::optional<std::string>(detail));
    EXPECT_EQ(ObjectValue(row.id, "o.NAME"), std::optional<std::string>("a.mp3"));
    // Just the item in the file tree is the original; the seven others refer to it, and its own
    // REF_ID is checked to be NULL after the loop.
    if (std::string(row.id) != "64$0$0") {
      EXPECT_EQ(ObjectValue(row.id, "o.REF_ID"), std::optional<std::string>("64$0$0"));
    }
  }
  EXPECT_EQ(ObjectValue("64$0$0", "o.REF_ID"), std::nullopt);
  // Exactly the eight rows listed above, so an additional entry in some view would be noticed as
  // well.
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS where DETAIL_ID = " + detail), 8);

  struct Container {
    const char* id;
    const char* name;
    const char* containerClass;
  };
  const Container containers[] = {
      {"1$14$0", "Music", "container.storageFolder"},      {"1$7$0", "Album", "container.album.musicAlbum"},
      {"1$6$0", "Artist", "container.person.musicArtist"}, {"1$6$0$0", "- All Albums -", "container.album"},
      {"1$6$0$1", "Album", "container.album.musicAlbum"},  {"1$5$0", "Rock", "container.genre.musicGenre"},
      {"1$5$0$0", "- All Artists -", "container.person"},  {"1$5$0$1", "Artist", "container.person.musicArtist"},
  };
  for (const Container& c : containers) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ObjectValue(c.id, "o.NAME"), std::optional<std::string>(c.name));
    EXPECT_EQ(ObjectValue(c.id, "o.CLASS"), std::optional<std::string>(c.containerClass));
  }
  // Top-level folder entries stay when empty; the album container records
  // its artist and genre and the track that made it.
  EXPECT_EQ(ObjectValue("1$14$0", "o.ROOT"), std::optional<std::string>("1"));
  // The folder view's entry refers to the file-tree folder in the way a track's entries refer to
  // the primary item.
  EXPECT_EQ(ObjectValue("1$14$0", "o.REF_ID"), std::optional<std::string>("64$0"));
  EXPECT_EQ(ObjectValue("1$7$0", "d.ARTIST"), std::optional<std::string>("Artist"));
  EXPECT_EQ(ObjectValue("1$7$0", "d.GENRE"), std::optional<std::string>("Rock"));
  EXPECT_EQ(ObjectValue("1$7$0", "d.PATH"), std::optional<std::string>(music_ + "/a.mp3"));
  // The artist's album and the genre's artist share the rows they refer to.
  EXPECT_EQ(ObjectValue("1$6$0$1", "o.REF_ID"), std::optional<std::string>("1$7$0"));
  EXPECT_EQ(ObjectValue("1$6$0$1", "o.DETAIL_ID"), ObjectValue("1$7$0", "o.DETAIL_ID"));
  EXPECT_EQ(ObjectValue("1$5$0$1", "o.REF_ID"), std::optional<std::string>("1$6$0"));
  EXPECT_EQ(ObjectValue("1$5$0$1", "o.DETAIL_ID"), ObjectValue("1$6$0", "o.DETAIL_ID"));
}

TEST_F(TreeTest, SeventeenthChildGetsHexIndexTen) {
  // Seventeen tracks take the indexes 0 to 16, and 16 is written as 10 in hexadecimal. This
  // crosses both places where decimal and hexadecimal text part: after 9 and after F.
  for (int i = 0; i < 17; ++i) AddTrack("t" + std::to_string(i) + ".mp3", {"Album", "Artist", std::nullopt});
  std::vector<std::string> album = Children("1$7$0");
  ASSERT_EQ(album.size(), 17u);
  EXPECT_EQ(album[9], "1$7$0$9");
  EXPECT_EQ(album[10], "1$7$0$A");
  EXPECT_EQ(album[15], "1$7$0$F");
  EXPECT_EQ(album[16], "1$7$0$10");
  EXPECT_EQ(Children("64$0").back(), "64$0$10");
  EXPECT_EQ(Children("1$4").back(), "1$4$10");
  // Read as hexadecimal, the last index 10 is 16, so 17 (0x11) comes next. Reading it as decimal
  // would give 11, an index that is already in use as B.
  EXPECT_EQ(library::NextChildIndexIn("1$7$0"), 0x11);
}

TEST(NextChildIndex, ReadsTheHexIndexAfterTheLastDollar) {
  struct Case {
    std::optional<std::string> id;
    std::int64_t next;
  };
  // No child yet, or an identifier without "$", starts at 0. Otherwise the part after the last "$"
  // is read as hexadecimal and one is added: F gives 15 + 1 = 16, and 1F gives 31 + 1 = 32. The
  // last case needs more than 32 bits.
  const Case cases[] = {{std::nullopt, 0}, {"64", 0},       {"1$4$0", 1},
                        {"1$4$F", 16},     {"64$0$1F", 32}, {"1$7$FFFFFFFF", 0x100000000}};
  for (const Case& c : cases) EXPECT_EQ(library::LibraryNextChildIndex(c.id), c.next) << c.id.value_or("(none)");
}

// Album containers under "1$7" by name (and the first track's artist).
TEST_F(TreeTest, AlbumGrouping) {
  // albumNames and albumSizes run in parallel, in the order in which the containers were made.
  struct Case {
    const char* title;
    std::vector<Tags> tracks;
    std::vector<std::string> albumNames;  // names of the containers under 1$7
    std::vector<int> albumSizes;
  };
  // A track whose title matches the album just before it joins that container whatever its artist,
  // as "Hits" shows. With another album between, title and artist must both match, ignoring ASCII
  // case. Several cases put "Other" or "Y" in between to force that search. There "100%" would
  // match "100 Hits" and "A_C" would match "ABC" if they were used as LIKE patterns.
  const Case cases[] = {
      {"same title by two artists with another album between",
       {{"X", "A", std::nullopt}, {"Y", "A", std::nullopt}, {"X", "B", std::nullopt}},
       {"X", "Y", "X"},
       {1, 1, 1}},
      {"title differing in ASCII case joins",
       {{"Blue", "A", std::nullopt}, {"Other", "A", std::nullopt}, {"BLUE", "a", std::nullopt}},
       {"Blue", "Other"},
       {2, 1}},
      {"consecutive tracks of one title and different artists share the first container",
       {{"Hits", "A", std::nullopt}, {"Hits", "B", std::nullopt}, {"Hits", "C", std::nullopt}},
       {"Hits"},
       {3}},
      {"LIKE wildcards in the title are literal",
       {{"100 Hits", "A", std::nullopt}, {"Other", "A", std::nullopt}, {"100%", "A", std::nullopt}},
       {"100 Hits", "Other", "100%"},
       {1, 1, 1}},
      {"LIKE wildcards in the artist are literal",
       {{"Same", "ABC", std::nullopt}, {"Other", "ABC", std::nullopt}, {"Same", "A_C", std::nullopt}},
       {"Same", "Other", "Same"},
       {1, 1, 1}},
      {"an artist without album makes no album container", {{std::nullopt, "A", std::nullopt}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh library for each case, with nothing remembered.
    library::Library fresh;
    // Declared after `fresh` so that it is destroyed first, while the library it made current
    // still exists.
    library::ScopedLibrary current(fresh);
    library::SetDetailsInserter(&FakeInsertDetails);
    FreshLibrary();
    // The previous case's files must go before the scan. Their tags are still in the map, so a
    // leftover t0.mp3 would be stored by the scan and counted in this case.
    std::filesystem::remove_all(music_);
    mkdir(music_.c_str(), 0700);
    ASSERT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
    for (std::size_t i = 0; i < c.tracks.size(); ++i) AddTrack("t" + std::to_string(i) + ".mp3", c.tracks[i]);
    std::vector<std::string> names = Column("SELECT NAME from OBJECTS where PARENT_ID = '1$7' order by ID");
    EXPECT_EQ(names, c.albumNames);
    std::vector<int> sizes;
    // The direct children of an album container are its tracks, so their number is the album's
    // size.
    for (const std::string& id : Children("1$7")) sizes.push_back(static_cast<int>(Children(id).size()));
    EXPECT_EQ(sizes, c.albumSizes);
  }
}

// A compilation: the album container is the first artist's; every artist
// still gets one container for it, however the tracks alternate.
TEST_F(TreeTest, AlternatingArtistsOfOneAlbumGetOneContainerEach) {
  AddTrack("1.mp3", {"Mix", "A", std::nullopt});
  AddTrack("2.mp3", {"Mix", "B", std::nullopt});
  AddTrack("3.mp3", {"Mix", "A", std::nullopt});
  AddTrack("4.mp3", {"Mix", "B", std::nullopt});
  // The second track follows one of the same title, so it joins the container that artist A's
  // track made instead of getting one for B.
  EXPECT_EQ(Children("1$7"), std::vector<std::string>{"1$7$0"});
  EXPECT_EQ(Children("1$7$0").size(), 4u);
  for (const std::string& artist : Children("1$6")) {
    SCOPED_TRACE(artist);
    EXPECT_EQ(Column("SELECT NAME from OBJECTS where PARENT_ID = '" + artist + "' order by ID"),
              (std::vector<std::string>{"- All Albums -", "Mix"}));
    // Index 1 is "Mix", after "- All Albums -". Tracks 1 and 3 are in A's container and 2 and 4 in
    // B's. If only the container used last were remembered, track 3 would make a second "Mix" for
    // A.
    EXPECT_EQ(Children(artist + "$1").size(), 2u);
    EXPECT_EQ(ObjectValue(artist + "$1", "o.REF_ID"), std::optional<std::string>("1$7$0"));
  }
}

TEST_F(TreeTest, ArtistWithoutAlbumIsListedUnderUnknownAlbum) {
  AddTrack("a.mp3", {std::nullopt, "Solo", std::nullopt});
  EXPECT_TRUE(Children("1$7").empty());
  EXPECT_EQ(Children("1$6"), std::vector<std::string>{"1$6$0"});
  EXPECT_EQ(Column("SELECT NAME from OBJECTS where PARENT_ID = '1$6$0' order by ID"),
            (std::vector<std::string>{"- All Albums -", "Unknown Album"}));
  // There is no album container under 1$7 to refer to, so this one stands alone with a DETAILS row
  // of its own, which carries the title and artist checked next.
  EXPECT_EQ(ObjectValue("1$6$0$1", "o.REF_ID"), std::nullopt);
  EXPECT_EQ(ObjectValue("1$6$0$1", "d.TITLE"), std::optional<std::string>("Unknown Album"));
  EXPECT_EQ(ObjectValue("1$6$0$1", "d.ARTIST"), std::optional<std::string>("Solo"));
  EXPECT_EQ(Children("1$6$0$0").size(), 1u);
  EXPECT_EQ(Children("1$6$0$1").size(), 1u);
}

TEST_F(TreeTest, TrackWithoutGenreIsInNoGenreContainer) {
  AddTrack("a.mp3", {"Album", "Artist", std::nullopt});
  // A missing genre gets no "unknown" container, unlike a missing album under an artist. The track
  // still appears among the songs and in the folder view.
  EXPECT_TRUE(Children("1$5").empty());
  EXPECT_EQ(Children("1$4").size(), 1u);
  EXPECT_EQ(Children("1$14$0").size(), 1u);
}

TEST_F(TreeTest, TrackWithGenreButNoArtistIsUnderUnknownArtist) {
  AddTrack("a.mp3", {std::nullopt, std::nullopt, "Jazz"});
  // The fake store records "Unknown" as the creator of such a track, and this checks that the name
  // makes no entry in the artist view. Only the genre gets a placeholder.
  EXPECT_TRUE(Children("1$6").empty());
  EXPECT_EQ(Column("SELECT NAME from OBJECTS where PARENT_ID = '1$5$0' order by ID"),
            (std::vector<std::string>{"- All Artists -", "Unknown Artist"}));
}

TEST_F(TreeTest, SameArtistInTwoGenresIsListedInEach) {
  AddTrack("a.mp3", {"Album", "Artist", "Rock"});
  AddTrack("b.mp3", {"Album", "Artist", "Jazz"});
  EXPECT_EQ(Column("SELECT NAME from OBJECTS where PARENT_ID = '1$5' order by ID"),
            (std::vector<std::string>{"Rock", "Jazz"}));
  for (const std::string& genre : Children("1$5")) {
    SCOPED_TRACE(genre);
    EXPECT_EQ(Column("SELECT NAME from OBJECTS where PARENT_ID = '" + genre + "' order by ID"),
              (std::vector<std::string>{"- All Artists -", "Artist"}));
    // Each genre lists just its own track, once under "- All Artists -" and once under the artist,
    // although the artist is the same in both genres.
    for (const std::string& container : Children(genre)) EXPECT_EQ(Children(container).size(), 1u) << container;
  }
  // One artist, whose album holds both tracks.
  EXPECT_EQ(Children("1$6"), std::vector<std::string>{"1$6$0"});
  EXPECT_EQ(Children("1$6$0$1").size(), 2u);
  EXPECT_EQ(Children("1$6$0$0").size(), 2u);
}

TEST_F(TreeTest, TracksInNestedFoldersGetTheFolderChainInBothTrees) {
  // mkdir makes one level at a time, so A has to come before A/B. Neither folder is scanned;
  // adding x.mp3 alone must create the objects for both.
  mkdir((music_ + "/A").c_str(), 0700);
  mkdir((music_ + "/A/B").c_str(), 0700);
  AddTrack("x.mp3", {std::nullopt, std::nullopt, std::nullopt}, "A/B");
  // Music is 64$0, A is 64$0$0, B is 64$0$0$0 and the track 64$0$0$0$0, each being the first child
  // of the one before.
  EXPECT_EQ(Children("64$0"), std::vector<std::string>{"64$0$0"});
  EXPECT_EQ(Children("64$0$0"), std::vector<std::string>{"64$0$0$0"});
  EXPECT_EQ(Children("64$0$0$0"), std::vector<std::string>{"64$0$0$0$0"});
  EXPECT_EQ(ObjectValue("64$0$0", "d.PATH"), std::optional<std::string>(music_ + "/A"));
  EXPECT_EQ(ObjectValue("64$0$0$0", "o.NAME"), std::optional<std::string>("B"));
  EXPECT_EQ(ObjectValue("64$0$0$0", "o.ROOT"), std::optional<std::string>("1"));
  // The folder view mirrors it, each entry referring to its file-tree folder.
  EXPECT_EQ(Children("1$14$0$0"), std::vector<std::string>{"1$14$0$0$0"});
  EXPECT_EQ(ObjectValue("1$14$0$0$0", "o.REF_ID"), std::optional<std::string>("64$0$0$0"));
  EXPECT_EQ(ObjectValue("1$14$0$0$0", "o.DETAIL_ID"), ObjectValue("64$0$0$0", "o.DETAIL_ID"));
  EXPECT_EQ(ObjectValue("1$14$0$0", "o.NAME"), std::optional<std::string>("A"));
  // Only the top entry of the folder view carries ROOT, as 1$14$0 does; in the file tree, nested
  // folders carry it too.
  EXPECT_EQ(ObjectValue("1$14$0$0", "o.ROOT"), std::nullopt);
  EXPECT_EQ(Children("1$14$0$0$0"), std::vector<std::string>{"1$14$0$0$0$0"});
}

// The upward search for a stored folder never looks at a folder with fewer
// than two "/": a new file in a missing sub-folder of such a shared folder
// goes directly into the file-tree root.
TEST_F(TreeTest, NewFolderUnderAShallowSharedFolderIsNotMade) {
  // The array must be writable, because mkdtemp replaces the X characters in place with the name
  // it made.
  char pattern[] = "/zms-lib-XXXXXX";
  if (!mkdtemp(pattern)) GTEST_SKIP() << "needs a folder directly under / (the suite runs as root)";
  std::string shallow = pattern;
  struct Cleanup {
    std::string path;
    // A failed ASSERT returns from the test early; the destructor still removes the folder from
    // the root of the file system.
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{shallow};
  core::AddMediaFolder(shallow.c_str());
  ASSERT_EQ(library::LibraryScanFolder(core::LastPathComponent(shallow), shallow, 0), 1);
  // Music, scanned in SetUp, holds index 0, so the shallow folder becomes 64$1.
  ASSERT_EQ(Children("64"), (std::vector<std::string>{"64$0", "64$1"}));
  // A file directly in the shared folder finds its parent by exact path and is placed normally, in
  // contrast to the one in New below.
  AddTrackAt(shallow + "/top.mp3", {});
  EXPECT_EQ(Children("64$1"), std::vector<std::string>{"64$1$0"});

  mkdir((shallow + "/New").c_str(), 0700);
  AddTrackAt(shallow + "/New/x.mp3", {});
  // New is not stored, and its parent has a single "/" in its path, so the search ends without a
  // folder. The track becomes 64$2, beside the two shared folders instead of below 64$1.
  EXPECT_EQ(Children("64"), (std::vector<std::string>{"64$0", "64$1", "64$2"}));
  EXPECT_EQ(ObjectValue("64$2", "o.CLASS"), std::optional<std::string>("item.audioItem.musicTrack"));
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH = '" + shallow + "/New'"), 0);
}

// --- Removal -------------------------------------------------------------

TEST_F(TreeTest, RemovingAGenresOnlyTrackRemovesItsContainers) {
  AddTrack("a.mp3", {"Album", "Artist", "Rock"});
  AddTrack("b.mp3", {"Album", "Artist", "Jazz"});
  // Rock was made first and is 1$5$0, so Jazz with its two containers is 1$5$1. All of that has to
  // go with b.mp3, while the artist and album are still used by a.mp3.
  library::LibraryRemoveFile(music_ + "/b.mp3");
  EXPECT_EQ(Column("SELECT NAME from OBJECTS where PARENT_ID = '1$5' order by ID"), std::vector<std::string>{"Rock"});
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS where PARENT_ID like '1$5$1%'"), 0);
  // The artist container is shared with the Rock genre and keeps its row.
  EXPECT_EQ(ObjectValue("1$6$0", "d.TITLE"), std::optional<std::string>("Artist"));
  EXPECT_EQ(ObjectValue("1$5$0$1", "d.TITLE"), std::optional<std::string>("Artist"));
  EXPECT_EQ(Children("1$6$0$1").size(), 1u);
  // There is no MIME condition here on purpose: container rows that carry the path of b.mp3 would
  // be counted as well, so 0 means that none of them is left.
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH = '" + music_ + "/b.mp3'"), 0);
}

TEST_F(TreeTest, RemovingTheLastTrackKeepsTheFixedAndFolderContainers) {
  AddTrack("a.mp3", {"Album", "Artist", "Rock"});
  library::LibraryRemoveFile(music_ + "/a.mp3");
  // What remains is the root, the five fixed views and the shared folder's two entries. 64 is used
  // as a parent but has no row of its own.
  EXPECT_EQ(Column("SELECT OBJECT_ID from OBJECTS order by ID"),
            (std::vector<std::string>{"0", "1$4", "1$5", "1$6", "1$7", "1$14", "64$0", "1$14$0"}));
  // Every removed object must take its DETAILS row along unless another object still uses it.
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where ID not in (SELECT DETAIL_ID from OBJECTS)"), 0);
}

TEST_F(TreeTest, RemovingAFolderSparesContainersStillUsedElsewhere) {
  std::string other = folder() + "/Other";
  mkdir(other.c_str(), 0700);
  core::AddMediaFolder(other.c_str());
  ASSERT_EQ(library::LibraryScanFolder("Other", other, 0), 1);
  // Added first so that the shared containers' rows carry a path inside Music. Removing Music by
  // path must not take them while b.mp3 is still listed in them.
  AddTrack("a.mp3", {"Shared", "Artist", "Rock"});  // makes the containers
  AddTrackAt(other + "/b.mp3", {"Shared", "Artist", "Rock"});
  ASSERT_EQ(Children("1$7$0").size(), 2u);

  library::LibraryRemoveFolder(music_);
  // The remaining folder keeps its identifier 64$1; indexes are not closed up after a removal.
  EXPECT_EQ(Children("64"), std::vector<std::string>{"64$1"});
  EXPECT_EQ(Children("1$14"), std::vector<std::string>{"1$14$1"});
  // The album made by a.mp3 still lists b.mp3, with its title.
  ASSERT_EQ(Children("1$7$0").size(), 1u);
  EXPECT_EQ(ObjectValue("1$7$0", "d.TITLE"), std::optional<std::string>("Shared"));
  EXPECT_EQ(Children("1$4").size(), 1u);
  // Every reference left points at an existing container.
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS o where PARENT_ID not in ('-1', '64') and not exists "
                  "(SELECT 1 from OBJECTS p where p.OBJECT_ID = o.PARENT_ID)"),
            0);
  // With both folders gone, the root and the five fixed views are left, six objects with one
  // DETAILS row each.
  library::LibraryRemoveFolder(other);
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS"), 6);
  EXPECT_EQ(Count("SELECT count(*) from DETAILS"), 6);
}

TEST_F(TreeTest, EmptiedSubFolderLeavesTheSharedFolderInTheFolderView) {
  mkdir((music_ + "/Sub").c_str(), 0700);
  AddTrack("a.mp3", {"Album", "Artist", "Rock"}, "Sub");
  ASSERT_EQ(Children("1$14$0"), std::vector<std::string>{"1$14$0$0"});
  // The track was the only one in every container it was in, so the four grouping views end up
  // empty. Clearing emptied containers must stop at the shared folder's entry 1$14$0, and in the
  // file tree Sub itself stays as 64$0$0.
  library::LibraryRemoveFile(music_ + "/Sub/a.mp3");
  EXPECT_EQ(Children("1$14"), std::vector<std::string>{"1$14$0"});
  EXPECT_EQ(Children("64$0"), std::vector<std::string>{"64$0$0"});
  EXPECT_TRUE(Children("1$7").empty());
  EXPECT_TRUE(Children("1$6").empty());
  EXPECT_TRUE(Children("1$5").empty());
  EXPECT_TRUE(Children("1$4").empty());
}

// The job thread and the change watcher add files at the same time; their
// insertions must not interleave (duplicate indexes would lose rows).
TEST_F(TreeTest, ConcurrentAdditionsKeepEveryRow) {
  constexpr int kPerThread = 12;
  std::vector<std::string> paths[2];
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string path = music_ + "/t" + std::to_string(t) + "_" + std::to_string(i) + ".mp3";
      std::ofstream(path).put('x');
      // All tags are entered before the threads start. The inserter then only reads the map, so it
      // needs no lock; adding tags from the threads would be a data race. Each thread has its own
      // album and artist, while the two genres are shared between them.
      FakeTags()[path] = {"Album " + std::to_string(t), "Artist " + std::to_string(t), i % 2 ? "Rock" : "Jazz"};
      paths[t].push_back(path);
    }
  }
  auto add = [&](int t) {
    for (const std::string& path : paths[t])
      library::LibraryAddFile(0, path, std::string(core::LastPathComponent(path)), 0);
  };
  std::thread a(add, 0), b(add, 1);
  // Both threads use `paths` by reference and write to the library, so they must have ended before
  // anything is counted.
  a.join();
  b.join();
  // Two additions that read the same next index would give two tracks one identifier. All 24 must
  // be present under each parent, and the total below is 8 x 2 x 12 = 192.
  EXPECT_EQ(Children("64$0").size(), 2u * kPerThread);
  EXPECT_EQ(Children("1$14$0").size(), 2u * kPerThread);
  EXPECT_EQ(Children("1$4").size(), 2u * kPerThread);
  // Each track has its eight rows.
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS where CLASS = 'item.audioItem.musicTrack'"), 8 * 2 * kPerThread);
  std::vector<std::string> albums = Children("1$7");
  ASSERT_EQ(albums.size(), 2u);
  // The tracks of the two albums may arrive in any mixture, yet each container must hold exactly
  // the twelve of its own thread.
  for (const std::string& album : albums) EXPECT_EQ(Children(album).size(), static_cast<std::size_t>(kPerThread));
}

}  // namespace
}  // namespace library_test
