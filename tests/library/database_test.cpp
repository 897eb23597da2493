// The library file: open, validity check, schema, recreate, the access
// layer and the library control operations.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/services.h"
#include "library/changes.h"
#include "library/library_control.h"
#include "platform/fs.h"
#include "tests/library/library_rows.h"

namespace library_test {
namespace {

// A failed stat for whatever reason counts as absent, and a folder at the path counts as present.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

using DatabaseTest = testing_support::LibraryFixture;

// The check opens the file itself, which creates it, and leaves the connection open even though
// the answer is 0. That open connection is what lets the queries below look into the empty file.
TEST_F(DatabaseTest, MissingFileFailsTheCheckAndLeavesANewEmptyFile) {
  std::string file = folder() + "/files.db";
  ASSERT_FALSE(Exists(file));
  EXPECT_EQ(library::LibraryCheck(), 0);
  EXPECT_TRUE(Exists(file));
  EXPECT_NE(library::LibraryConnection(), nullptr);
  EXPECT_EQ(library::LibraryQueryInt("PRAGMA user_version"), 0);
  EXPECT_EQ(Count("SELECT count(*) from sqlite_master where type = 'table'"), 0);
}

// LibraryOpen has three results: 1 for a file it had to create, 0 for one already there and -1
// when it cannot open one, as the next test shows.
TEST_F(DatabaseTest, OpenReportsWhetherTheFileIsNew) {
  EXPECT_EQ(library::LibraryOpen(), 1);
  library::LibraryClose();
  EXPECT_EQ(library::LibraryOpen(), 0);
  // WAL mode is stored in the file, but the synchronous setting belongs to a connection. Reading
  // both on the second opening shows that the setting is applied on each open and not just when
  // the file is created.
  EXPECT_EQ(library::LibraryQueryText("pragma journal_mode"), std::optional<std::string>("wal"));
  EXPECT_EQ(library::LibraryQueryInt("pragma synchronous"), 1);  // NORMAL
}

TEST_F(DatabaseTest, OpenFailsInAFolderThatDoesNotExist) {
  // SQLite can create a missing file but not the folders above it, and here two levels are
  // missing. The check and the recreate must then report failure by their results and not work on
  // a null connection.
  core::SetLibraryFolder(folder() + "/missing/deeper");
  EXPECT_EQ(library::LibraryOpen(), -1);
  EXPECT_EQ(library::LibraryConnection(), nullptr);
  EXPECT_EQ(library::LibraryCheck(), 0);
  EXPECT_FALSE(library::LibraryRecreate());
}

// Marker row and user_version decide; only 4102 with the current schema
// version passes. A library written by an older build (version 9, before
// bit depth and the picture hash) is rebuilt.
TEST_F(DatabaseTest, CheckNeedsTheMarkerAndTheCurrentVersion) {
  struct Case {
    const char* marker;
    int userVersion;
    int expected;
  };
  const int current = library::kLibraryUserVersion;
  ASSERT_GT(current, 9);  // the version before bit depth must fail
  // The rows vary marker and version separately, so neither can pass for the other: 4101 fails
  // with the right version, and 4102 fails with 0, 8, 9 and current + 1. New cases belong before
  // the last one, since each turn begins with FreshLibrary.
  const Case cases[] = {
      {"0", current, 0},    {"4102", 8, 0},       {"4102", 9, 0},           {"4102", 0, 0},
      {"4101", current, 0}, {"4102", current, 1}, {"4102", current + 1, 0},  // last: a newer file is never recreated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.marker) + " / " + std::to_string(c.userVersion));
    FreshLibrary();
    ASSERT_EQ(library::LibraryExec("UPDATE SETTINGS set VALUE = '%q' where KEY = 'UPDATE_ID'", c.marker), 0);
    ASSERT_EQ(library::LibraryExec("pragma user_version = %d;", c.userVersion), 0);
    // Closing stores the in-memory counter into the marker row.
    library::SetSystemUpdateID(static_cast<std::uint32_t>(std::atoi(c.marker)));
    library::LibraryClose();
    // Clearing the counter in memory makes sure the value compared below was read from the file.
    // It is loaded even when the check fails: 4102 with version 8 gives 0, yet the counter comes
    // back as 4102.
    library::SetSystemUpdateID(0);
    EXPECT_EQ(library::LibraryCheck(), c.expected);
    EXPECT_EQ(library::SystemUpdateID(), static_cast<std::uint32_t>(std::atoi(c.marker)));
    library::LibraryClose();
  }
}

// Each Library keeps its own connection, counter and seam; a scope makes one
// current and gives the previous one back.
TEST_F(DatabaseTest, LibrariesKeepTheirOwnState) {
  FreshLibrary();
  library::Library& outerLibrary = library::CurrentLibrary();
  library::SetSystemUpdateID(11);
  sqlite3* outer = library::LibraryConnection();
  ASSERT_NE(outer, nullptr);
  {
    // The order of these two declarations matters. Locals are destroyed in reverse, so the scope
    // first makes the outer library current again and only then does the inner one go away.
    library::Library inner;
    library::ScopedLibrary current(inner);
    EXPECT_EQ(&library::CurrentLibrary(), &inner);
    EXPECT_EQ(library::LibraryConnection(), nullptr);
    EXPECT_EQ(library::SystemUpdateID(), 0u);
    EXPECT_EQ(library::LibraryOpen(), 0);  // the same file, a second connection
    EXPECT_NE(library::LibraryConnection(), outer);
    library::SetSystemUpdateID(22);
    EXPECT_EQ(Count("SELECT count(*) from OBJECTS"), 6);
  }
  // The 22 set inside the scope must not reach the outer counter, and closing the inner connection
  // must not disturb the outer one on the same file.
  EXPECT_EQ(&library::CurrentLibrary(), &outerLibrary);
  EXPECT_EQ(library::LibraryConnection(), outer);
  EXPECT_EQ(library::SystemUpdateID(), 11u);
}

TEST_F(DatabaseTest, GarbageFileFailsTheCheckAndIsRebuilt) {
  std::string file = folder() + "/files.db";
  {
    std::ofstream out(file, std::ios::binary);
    // The multiplier is odd, so the low byte runs through all 256 values before it repeats. The
    // file starts 00 EF DE, which is no SQLite header.
    for (int i = 0; i < 8192; ++i) out.put(static_cast<char>((i * 7919) & 0xFF));
  }
  EXPECT_EQ(library::LibraryCheck(), 0);
  ASSERT_TRUE(library::LibraryRecreate());
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS"), 6);
  // A recreated library still has user_version 0, so without this call the check after reopening
  // would give 0 again.
  library::LibraryMarkComplete();
  library::LibraryClose();
  EXPECT_EQ(library::LibraryCheck(), 1);
}

TEST_F(DatabaseTest, DamagedPagesFailTheCheck) {
  FreshLibrary();
  // The rows are there for their bulk: the file has to grow past three pages so that there is a
  // page to damage away from the first one.
  for (int i = 0; i < 400; ++i)
    library::LibraryExec("INSERT into DETAILS (PATH, TITLE) VALUES ('/m/%d.mp3', 'title %d')", i, i);
  library::LibraryMarkComplete();
  // Closing the last connection moves the write-ahead log into the main file. Before that, the
  // size read below could be short, and a good copy of the damaged page could still sit in the
  // log.
  library::LibraryClose();
  std::string file = folder() + "/files.db";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // This keeps the write off the first page. With more than 12288 bytes, the offset of size minus
  // 8192 lies above 4096; a file of 16384 bytes would be overwritten from 8192 to 12287.
  ASSERT_GT(st.st_size, 3 * 4096);
  // Overwrite a page in the middle of the file, past the header and schema.
  std::optional<platform::File> out = platform::File::OpenOrCreate(file.c_str(), 0600);
  ASSERT_TRUE(out.has_value());
  const std::string junk(4096, '\x5a');
  ASSERT_TRUE(out->WriteAt(static_cast<std::uint64_t>(st.st_size) - 2 * 4096, junk));
  out.reset();
  // The version number sits in the header on the first page, which was not touched, so the version
  // alone would still match. The check has to notice the broken page itself.
  EXPECT_EQ(library::LibraryCheck(), 0);
}

TEST_F(DatabaseTest, RecreatedLibraryIsMarkedButUnfinished) {
  // 7 is below the marker, so recreating lifts the counter to 4102. A counter already above it
  // would be kept, as the rebuild test further down shows.
  library::SetSystemUpdateID(7);
  FreshLibrary();
  EXPECT_EQ(library::SystemUpdateID(), library::kLibraryMarker);
  EXPECT_EQ(library::LibraryQueryInt("SELECT VALUE from SETTINGS where KEY = 'UPDATE_ID'"), 4102);
  // The version stays 0 until LibraryMarkComplete sets it. A library whose scan was cut short
  // therefore fails the next check, although its marker row is already right.
  EXPECT_EQ(library::LibraryQueryInt("PRAGMA user_version"), 0);
  library::LibraryClose();
  EXPECT_EQ(library::LibraryCheck(), 0);
}

TEST_F(DatabaseTest, FreshSchemaHoldsExactlyTheSixFixedContainers) {
  FreshLibrary();
  // Each row is packed into one string as id<parent:name:class, so "1$4<0:SONGS:..." is object 1$4
  // under parent 0. Sorting by ID also pins the order in which the containers are created.
  EXPECT_EQ(
      Column("SELECT OBJECT_ID || '<' || PARENT_ID || ':' || NAME || ':' || CLASS from OBJECTS order by ID"),
      (std::vector<std::string>{"0<-1:root:container.storageFolder", "1$4<0:SONGS:container.storageFolder",
                                "1$5<0:GENRES:container.storageFolder", "1$6<0:ARTISTS:container.storageFolder",
                                "1$7<0:ALBUMS:container.storageFolder", "1$14<0:FOLDER:container.storageFolder"}));
  // Each has its own DETAILS row titled with its name.
  EXPECT_EQ(Column("SELECT d.TITLE from OBJECTS o join DETAILS d on (d.ID = o.DETAIL_ID) order by o.ID"),
            (std::vector<std::string>{"root", "SONGS", "GENRES", "ARTISTS", "ALBUMS", "FOLDER"}));
  // Left out of the count are sqlite_sequence, which SQLite makes for AUTOINCREMENT, and the title
  // index with its helper tables. What remains are the seven plain tables of the schema.
  EXPECT_EQ(Count("SELECT count(*) from sqlite_master where type = 'table' and name != 'sqlite_sequence' and name "
                  "not like 'TITLE_TRIGRAMS%' and name != 'TITLES_UNINDEXED'"),
            7);
  // The trigram index of the folded titles and the triggers that keep it.
  EXPECT_EQ(Column("SELECT name from sqlite_master where name like 'TITLE%' and (type = 'trigger' "
                   "or sql not like 'CREATE TABLE ''TITLE_TRIGRAMS_%') order by name"),
            (std::vector<std::string>{"TITLES_UNINDEXED", "TITLE_TRIGRAMS", "TITLE_TRIGRAMS_DELETE",
                                      "TITLE_TRIGRAMS_INSERT", "TITLE_TRIGRAMS_UPDATE"}));
  // Titles are indexed in folded form, so SONGS is stored as songs. The rows follow the order of
  // the DETAILS rows, whose ID serves as the rowid here.
  EXPECT_EQ(Column("SELECT TITLE from TITLE_TRIGRAMS order by rowid"),
            (std::vector<std::string>{"root", "songs", "genres", "artists", "albums", "folder"}));
  // The eight indexes of the object tree and details, the picture hash and
  // the three of the folded names searches compare.
  EXPECT_EQ(Count("SELECT count(*) from sqlite_master where type = 'index' and name like 'IDX_%'"), 12);
  EXPECT_EQ(Count("SELECT count(*) from sqlite_master where type = 'index' and name = 'IDX_ALBUM_ART_HASH'"), 1);
  EXPECT_EQ(Count("SELECT count(*) from sqlite_master where type = 'index' and name like 'IDX_DETAILS_FOLD_%'"), 3);
  // The validity mark and the live update counter.
  EXPECT_EQ(
      Column("SELECT KEY || '=' || VALUE from SETTINGS order by KEY"),
      (std::vector<std::string>{"SYSTEM_UPDATE_ID=" + std::to_string(library::SystemUpdateID()), "UPDATE_ID=4102"}));
}

// A library written before the title index gets one when it is opened,
// holding every title, and searches read it from then on.
TEST_F(DatabaseTest, LibraryWithoutTheTitleIndexGetsOneOnOpening) {
  FreshLibrary();
  for (const char* title : {"Straße Live", "Ölfeld", "Night"})
    ASSERT_GT(library::LibraryInsert("INSERT into DETAILS (PATH, TITLE) values ('/m/%q', '%q')", title, title), 0);
  // The triggers must go along with the tables. They hang on DETAILS, so they would outlive the
  // index and make the next insert fail on a table that is gone.
  ASSERT_EQ(library::LibraryExec("DROP TRIGGER TITLE_TRIGRAMS_INSERT; DROP TRIGGER TITLE_TRIGRAMS_DELETE; "
                                 "DROP TRIGGER TITLE_TRIGRAMS_UPDATE; DROP TABLE TITLE_TRIGRAMS; "
                                 "DROP TABLE TITLES_UNINDEXED;"),
            SQLITE_OK);
  // This row arrives while no index and no trigger exist, so it can only be found later if opening
  // the library indexes the titles already stored.
  ASSERT_GT(library::LibraryInsert("INSERT into DETAILS (PATH, TITLE) values ('/m/x', 'ÖLFELD 2')"), 0);
  library::LibraryMarkComplete();
  library::LibraryClose();
  ASSERT_EQ(library::LibraryCheck(), 1);
  // Ten rows on both sides: the six containers, the three titles inserted first and the one added
  // without an index.
  EXPECT_EQ(RowCount("TITLE_TRIGRAMS"), RowCount("DETAILS"));
  // The inner double quotes make the word a phrase for the full-text match. One lower-case search
  // finds both Ölfeld and ÖLFELD 2, which shows that the folding covers letters beyond ASCII.
  EXPECT_EQ(Column("SELECT d.TITLE from TITLE_TRIGRAMS t join DETAILS d on (d.ID = t.rowid) where TITLE_TRIGRAMS "
                   "match '\"ölfeld\"' order by d.ID"),
            (std::vector<std::string>{"Ölfeld", "ÖLFELD 2"}));
  EXPECT_EQ(Count("SELECT count(*) from sqlite_master where type = 'trigger' and name like 'TITLE_TRIGRAMS_%'"), 3);
  // Opening it again changes nothing.
  library::LibraryClose();
  ASSERT_EQ(library::LibraryCheck(), 1);
  EXPECT_EQ(RowCount("TITLE_TRIGRAMS"), RowCount("DETAILS"));
  ASSERT_EQ(library::LibraryExec("DELETE from DETAILS where TITLE = 'Ölfeld'"), SQLITE_OK);
  // The delete trigger does not bring the index up to date at once but notes the title here. The
  // note stays in the file until it is worked off.
  EXPECT_EQ(RowCount("TITLES_UNINDEXED"), 1);
  // What is still noted when the library closes is taken on the next opening.
  library::LibraryClose();
  ASSERT_EQ(library::LibraryCheck(), 1);
  EXPECT_EQ(RowCount("TITLES_UNINDEXED"), 0);
  // Two titles matched before. With the deletion taken over on opening, only ÖLFELD 2 is left.
  EXPECT_EQ(Count("SELECT count(*) from TITLE_TRIGRAMS where TITLE_TRIGRAMS match '\"ölfeld\"'"), 1);
}

// No library is opened here, so the schema call meets a null connection. Its 1 means failure,
// unlike LibraryCheck, where 1 means the library passed.
TEST_F(DatabaseTest, SchemaCreationFailsWithoutAConnection) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(library::LibraryCreateSchema(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error creating SQLite3 database!\n");
}

// The second call must neither fail on the search index that already exists nor add another, and
// the version must stay at the current one.
TEST_F(DatabaseTest, MarkCompleteTwiceIsHarmless) {
  FreshLibrary();
  library::LibraryMarkComplete();
  library::LibraryMarkComplete();
  EXPECT_EQ(library::LibraryQueryInt("PRAGMA user_version"), library::kLibraryUserVersion);
  EXPECT_EQ(Count("SELECT count(*) from sqlite_master where name = 'IDX_SEARCH_OPT'"), 1);
  library::LibraryClose();
  EXPECT_EQ(library::LibraryCheck(), 1);
}

TEST_F(DatabaseTest, QueryFormsReportNoRowNullAndErrorsApart) {
  FreshLibrary();
  // For an integer query, no row and NULL both give 0, and only a failed statement gives -1. A
  // caller that has to tell a stored 0 from a missing row needs another query form.
  EXPECT_EQ(library::LibraryQueryInt("SELECT ID from DETAILS where PATH = '%q'", "/nowhere"), 0);
  EXPECT_EQ(library::LibraryQueryInt("SELECT PATH from DETAILS where ID = 1"), 0);  // NULL
  EXPECT_EQ(library::LibraryQueryInt("SELEKT nothing"), -1);
  EXPECT_EQ(library::LibraryQueryInt("SELECT count(*) from OBJECTS"), 6);
  EXPECT_EQ(library::LibraryQueryText("SELECT NAME from OBJECTS where OBJECT_ID = '%q'", "1$4"),
            std::optional<std::string>("SONGS"));
  // The text form gives nullopt for NULL and for a failed statement alike, so it does not say
  // which of the two happened.
  EXPECT_EQ(library::LibraryQueryText("SELECT PATH from DETAILS where ID = 1"), std::nullopt);
  EXPECT_EQ(library::LibraryQueryText("SELEKT nothing"), std::nullopt);
  EXPECT_NE(library::LibraryExec("SELEKT nothing"), 0);

  library::QueryTable table;
  EXPECT_EQ(library::LibraryQueryTable("SELECT OBJECT_ID, NAME from OBJECTS where PARENT_ID = '0' order by ID", table),
            0);
  // Five and not six, because the root container has parent -1 and is not its own child.
  ASSERT_EQ(table.rows(), 5);
  ASSERT_EQ(table.columns(), 2);
  EXPECT_STREQ(table.columnName(1), "NAME");
  EXPECT_STREQ(table.value(4, 0), "1$14");
  // Rows count from 0, so row 5 is one past the end. It gives a null pointer and does not read
  // beyond the table.
  EXPECT_EQ(table.value(5, 0), nullptr);
  EXPECT_NE(library::LibraryQueryTable("SELEKT", table), 0);
  // A failed query empties the table it was given, so a caller that reuses one cannot mistake the
  // five old rows for a new result.
  EXPECT_EQ(table.rows(), 0);
}

// Two conditions are tested one at a time: first a running server without a connection, then an
// open library whose server has ended. Each alone is enough to make the calls fail.
TEST_F(DatabaseTest, AccessLayerFailsWithoutConnectionOrServer) {
  EXPECT_EQ(library::LibraryExec("SELECT 1"), -1);
  EXPECT_EQ(library::LibraryQueryInt("SELECT 1"), -1);
  EXPECT_EQ(library::LibraryQueryText("SELECT 'x'"), std::nullopt);
  library::QueryTable table;
  EXPECT_EQ(library::LibraryQueryTable("SELECT 1", table), -1);

  FreshLibrary();
  core::ShutdownServer();  // ends the server (and closes nothing: no service registered)
  EXPECT_EQ(library::LibraryExec("SELECT 1"), -1);
  EXPECT_EQ(library::LibraryQueryInt("SELECT 1"), -1);
  EXPECT_EQ(library::LibraryQueryText("SELECT 'x'"), std::nullopt);
}

// Pictures are read back through the text query: every byte, NULs included.
TEST_F(DatabaseTest, QueryTextReturnsBlobsWhole) {
  FreshLibrary();
  // The hex literal holds five bytes, two of them NUL. Read as a C string it would end after the
  // first byte.
  ASSERT_EQ(library::LibraryExec("INSERT into ALBUM_ART (PATH, BUFFERSIZE, BUFFER) VALUES ('/m/a', 5, x'FF00D80001')"),
            0);
  std::optional<std::string> bytes = library::LibraryQueryText("SELECT BUFFER from ALBUM_ART where PATH = '/m/a'");
  ASSERT_TRUE(bytes);
  // The length is passed because the constructor would otherwise stop at the first NUL and compare
  // just one byte.
  EXPECT_EQ(*bytes, std::string("\xFF\x00\xD8\x00\x01", 5));
}

// Values go in through %q/%Q: quotes cannot end the literal early.
TEST_F(DatabaseTest, FormattedValuesCannotChangeTheStatement) {
  FreshLibrary();
  // Put in unescaped, the quote and bracket would end the VALUES list and the DELETE would run as
  // a second statement. With %q the quote is doubled and stays part of the text.
  const char* hostile = "x'); DELETE from OBJECTS; --";
  // %Q writes the surrounding quotes itself, so only the %q value has them in the format.
  EXPECT_EQ(library::LibraryExec("INSERT into DETAILS (PATH, TITLE) VALUES ('%q', %Q)", hostile, hostile), 0);
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS"), 6);
  EXPECT_EQ(library::LibraryQueryText("SELECT TITLE from DETAILS where PATH = '%q'", hostile),
            std::optional<std::string>(hostile));
}

// A long statement (a quarter of a megabyte of text) runs whole instead of
// cut.
TEST_F(DatabaseTest, LongStatementRunsWhole) {
  FreshLibrary();
  std::string longText(300000, 'a');
  // The different last letter shows whether the end arrived. A shortened text would not match the
  // pattern below, and the query would give 0 in place of 300000.
  longText.back() = 'z';
  EXPECT_EQ(library::LibraryExec("INSERT into DETAILS (PATH) VALUES ('%q')", longText.c_str()), 0);
  // The format turns %% into a single percent sign, so SQLite sees the pattern '%z'.
  EXPECT_EQ(library::LibraryQueryInt("SELECT length(PATH) from DETAILS where PATH like '%%z'"),
            static_cast<int>(longText.size()));
}

// SQLite keeps one last row id per connection. If another thread could insert between a thread's
// insert and its reading of that id, it would get the other's id, so LibraryInsert has to do both
// as one step.
TEST_F(DatabaseTest, InsertReturnsItsOwnRowIdUnderConcurrentInserts) {
  FreshLibrary();
  std::atomic<bool> mismatch{false};
  auto worker = [&](int thread) {
    for (int i = 0; i < 200; ++i) {
      std::string path = "/t" + std::to_string(thread) + "/" + std::to_string(i);
      std::int64_t id = library::LibraryInsert("INSERT into DETAILS (PATH) VALUES ('%q')", path.c_str());
      // Looking the path up by the returned id proves that it is the thread's own row, since each
      // path holds the thread number and the turn.
      if (library::LibraryQueryText("SELECT PATH from DETAILS where ID = %lld", static_cast<long long>(id)) != path)
        mismatch = true;
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  EXPECT_FALSE(mismatch);
  // A failed insert returns 0, which is no id that SQLite hands out by itself.
  EXPECT_EQ(library::LibraryInsert("INSERT into NOWHERE values (1)"), 0);
}

// The live counter has a row of its own; the marker row keeps 4102, so the
// library still passes its check with any counter value.
TEST_F(DatabaseTest, CloseStoresTheUpdateCounterBesideTheMarker) {
  FreshLibrary();
  library::LibraryMarkComplete();
  library::SetSystemUpdateID(4321);
  library::LibraryClose();
  EXPECT_EQ(library::LibraryConnection(), nullptr);
  library::LibraryClose();  // harmless when closed
  EXPECT_EQ(library::LibraryOpen(), 0);
  EXPECT_EQ(library::LibraryQueryInt("SELECT VALUE from SETTINGS where KEY = 'UPDATE_ID'"), 4102);
  EXPECT_EQ(library::LibraryQueryInt("SELECT VALUE from SETTINGS where KEY = 'SYSTEM_UPDATE_ID'"), 4321);
  // Storing the counter replaces its row. If each close added another one, the lookup by key could
  // return an old value.
  EXPECT_EQ(library::LibraryQueryInt("SELECT count(*) from SETTINGS where KEY = 'SYSTEM_UPDATE_ID'"), 1);
  library::LibraryClose();
  library::SetSystemUpdateID(0);
  EXPECT_EQ(library::LibraryCheck(), 1);
  EXPECT_EQ(library::SystemUpdateID(), 4321u);
}

// The counter never goes back: not over a rebuild, not past 2^32 (it wraps),
// and a file without the counter's row starts from the marker.
TEST_F(DatabaseTest, TheUpdateCounterRisesAcrossRebuildsAndWraps) {
  // Recreating keeps the larger of the counter and the marker: 0 becomes 4102, while 9000 stays.
  // The raise then adds one, and 4294967295, the largest 32-bit value, goes to 0.
  struct Case {
    std::uint32_t before;
    std::uint32_t afterRecreate;
    std::uint32_t afterRaise;
  };
  const Case cases[] = {
      {0, 4102, 4103},
      {4102, 4102, 4103},
      {9000, 9000, 9001},
      {4294967295u, 4294967295u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    library::SetSystemUpdateID(c.before);
    FreshLibrary();
    EXPECT_EQ(library::SystemUpdateID(), c.afterRecreate);
    library::RaiseSystemUpdateID();
    EXPECT_EQ(library::SystemUpdateID(), c.afterRaise);
    // The raise writes the row at once, with no close in between, so the new value is already in
    // the file if the server stops abruptly.
    EXPECT_EQ(library::LibraryQueryText("SELECT VALUE from SETTINGS where KEY = 'SYSTEM_UPDATE_ID'"),
              std::to_string(c.afterRaise));
  }
  library::LibraryMarkComplete();
  library::LibraryClose();
  {
    // A file written before the counter had its row.
    library::Database other = library::Database::Open(library::LibraryFilePath(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other);
    ASSERT_EQ(
        sqlite3_exec(other.get(), "DELETE from SETTINGS where KEY = 'SYSTEM_UPDATE_ID'", nullptr, nullptr, nullptr),
        SQLITE_OK);
  }
  // 77 is neither the marker nor the value last stored, so reading 4102 afterwards shows that the
  // counter came from the marker row.
  library::SetSystemUpdateID(77);
  EXPECT_EQ(library::LibraryCheck(), 1);
  EXPECT_EQ(library::SystemUpdateID(), 4102u);
}

// The listener hears each rise; a job or batch raises the counter only when
// it changed rows.
TEST_F(DatabaseTest, ChangeWatchRaisesOnlyAfterChanges) {
  FreshLibrary();
  int heard = 0;
  // The listener holds a reference to a local variable, so it has to be taken off before the test
  // ends. A later raise would otherwise write to a variable that is gone.
  library::SetSystemUpdateListener([&] { ++heard; });
  std::uint32_t start = library::SystemUpdateID();
  // The watch counts from the moment it is made, so the rows written by FreshLibrary do not count
  // as changes.
  library::ChangeWatch watch;
  watch.RaiseIfChanged();
  EXPECT_EQ(library::SystemUpdateID(), start);
  library::LibraryExec("INSERT into DETAILS (PATH) VALUES ('/m/x.mp3')");
  EXPECT_TRUE(watch.Changed());
  // Raising also sets a new starting point. Changed is false again afterwards, and the next
  // RaiseIfChanged leaves the counter and the listener alone.
  watch.RaiseIfChanged();
  EXPECT_EQ(library::SystemUpdateID(), start + 1);
  EXPECT_FALSE(watch.Changed());
  watch.RaiseIfChanged();
  EXPECT_EQ(library::SystemUpdateID(), start + 1);
  EXPECT_EQ(heard, 1);
  library::SetSystemUpdateListener(nullptr);
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
  FreshLibrary();
  sqlite3* db = library::LibraryConnection();
  {
    // The destructor undoes the insert because the block is left without a Commit. The same insert
    // in the second block is committed and stays.
    library::Transaction transaction(db);
    ASSERT_TRUE(transaction.active());
    library::LibraryExec("INSERT into BOOKMARKS values (1, 10)");
  }
  EXPECT_EQ(Count("SELECT count(*) from BOOKMARKS"), 0);
  {
    library::Transaction transaction(db);
    library::LibraryExec("INSERT into BOOKMARKS values (1, 10)");
    EXPECT_TRUE(transaction.Commit());
    // Once committed, the transaction is over, so a second Commit reports false and does nothing
    // to the stored row.
    EXPECT_FALSE(transaction.Commit());
  }
  EXPECT_EQ(Count("SELECT count(*) from BOOKMARKS"), 1);

  library::Statement statement = library::Statement::Prepare(db, "SELECT SEC from BOOKMARKS where ID = ?");
  ASSERT_TRUE(statement);
  // SQLite numbers parameters from 1 but result columns from 0, hence the different indexes here
  // and in ColumnInt64 below.
  statement.BindInt64(1, 1);
  ASSERT_EQ(statement.Step(), SQLITE_ROW);
  EXPECT_EQ(statement.ColumnInt64(0), 10);
  library::Statement moved = std::move(statement);
  // Moving leaves the source empty, so that just one of the two objects finalizes the prepared
  // statement.
  EXPECT_FALSE(statement);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(library::Statement::Prepare(db, "SELEKT"));
}

// The backslash is escaped as well, or one in the text would swallow the character after it: a_b\c
// becomes a\_b\\c. SQLite's LIKE has no escape character by default, so a query using the result
// must name it with ESCAPE.
TEST(EscapeLikePattern, EscapesWildcardsAndTheEscape) {
  EXPECT_EQ(library::EscapeLikePattern("100%"), "100\\%");
  EXPECT_EQ(library::EscapeLikePattern("a_b\\c"), "a\\_b\\\\c");
  EXPECT_EQ(library::EscapeLikePattern("plain"), "plain");
}

// --- Control operations ---------------------------------------------------

using ControlTest = testing_support::LibraryFixture;

// One recorded call of the status hook. A null path is kept as nullopt, apart from an empty
// string, and the defaulted comparison lets whole lists be compared at once.
struct HookCall {
  std::optional<std::string> path;
  int status;
  int argument;
  bool operator==(const HookCall&) const = default;
};

TEST_F(ControlTest, RebuildWithoutFoldersReportsStartAndEndAndFails) {
  std::mutex mutex;
  std::vector<HookCall> calls;
  core::ServerHooks().jobStatus = [&](const char* path, int status, int argument) {
    std::lock_guard lock(mutex);
    // The path is copied into a string, so the record does not depend on the pointer once the hook
    // has returned.
    calls.push_back({path ? std::optional<std::string>(path) : std::nullopt, status, argument});
  };
  // -1 says that no scan was started. The hook still hears status 1 and then 3, so whoever follows
  // the job sees it end.
  EXPECT_EQ(library::RebuildLibrary(), -1);
  EXPECT_EQ(calls, (std::vector<HookCall>{{std::nullopt, 1, 0}, {std::nullopt, 3, 0}}));
  // The library itself was recreated.
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS"), 6);
  EXPECT_EQ(library::SystemUpdateID(), 4102u);
}

TEST_F(ControlTest, RebuildScansTheSharedFoldersOnTheJobThread) {
  library::InstallLibraryService();
  testing_support::TempDir music;
  core::AddMediaFolder(music.path().c_str());
  // Atomic because the hook sets it on the job thread while the test thread polls it.
  std::atomic<bool> finished{false};
  core::ServerHooks().jobStatus = [&](const char*, int status, int) {
    if (status == 3) finished = true;
  };
  EXPECT_EQ(library::RebuildLibrary(), 1);
  // Both conditions are needed: status 3 is reported from within the job, which may still be busy
  // for a moment. The queries and the close below must not run beside it.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return finished.load() && !core::LibraryJobBusy(); }));
  // The shared folder is in the file tree and the folder view; the library
  // passes the check once the scan has marked it.
  EXPECT_EQ(Children("64"), std::vector<std::string>{"64$0"});
  EXPECT_EQ(Children("1$14"), std::vector<std::string>{"1$14$0"});
  // The scan changed the library: the counter rose once; the marker stays.
  EXPECT_EQ(library::SystemUpdateID(), 4103u);
  EXPECT_EQ(library::LibraryQueryInt("SELECT VALUE from SETTINGS where KEY = 'UPDATE_ID'"), 4102);
  library::LibraryClose();
  EXPECT_EQ(library::LibraryCheck(), 1);
  // The service is registered globally, so it is taken out again and does not stay in place after
  // this test.
  core::SetLibraryService(nullptr);
}

TEST_F(ControlTest, ResetEmptiesTheFolderListAndTheLibrary) {
  testing_support::TempDir music;
  core::AddMediaFolder(music.path().c_str());
  FreshLibrary();
  library::LibraryExec("INSERT into DETAILS (PATH) VALUES ('/m/x.mp3')");
  EXPECT_EQ(library::ResetLibrary(), 1);
  EXPECT_TRUE(core::MediaFolders().empty());
  // The fixed containers have DETAILS rows too, but without a path, so this counts media rows
  // only.
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH is not NULL"), 0);
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS"), 6);
}

TEST_F(ControlTest, ShutdownThroughTheServiceStoresTheCounterAndCloses) {
  library::InstallLibraryService();
  FreshLibrary();
  library::SetSystemUpdateID(5000);
  // Here the service is registered, so the shutdown reaches the library, stores 5000 and closes
  // it. Without a service the connection would stay open.
  core::ShutdownServer();
  EXPECT_EQ(library::LibraryConnection(), nullptr);
  core::SetLibraryService(nullptr);
  core::ServerConfig config;
  config.logLevel = 0;
  // The access layer answers -1 once the server has ended, so a server has to be running again
  // before the stored value can be read.
  core::InitServer(&config);
  EXPECT_EQ(library::LibraryOpen(), 0);
  EXPECT_EQ(library::LibraryQueryInt("SELECT VALUE from SETTINGS where KEY = 'SYSTEM_UPDATE_ID'"), 5000);
}

}  // namespace
}  // namespace library_test
