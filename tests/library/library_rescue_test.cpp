// A library file that fails its check: what is kept (the backup beside it,
// a newer file left alone), what is said, and what can be used afterwards;
// bookmarks carried over a rebuild; writes that fail for want of room.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "core/log.h"
#include "core/log_settings.h"
#include "core/services.h"
#include "library/scan.h"
#include "platform/fs.h"
#include "tests/library/library_rows.h"

namespace library_test {
namespace {

namespace fs = std::filesystem;
using library::LibraryFault;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every log record written during its life (records at Error and above).
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile(), &std::fclose) {
    core::SetAllLogLevels(core::LogLevel::Error);
    core::SetLogMirror(file_.get());
  }
  ~LogCapture() {
    core::SetLogMirror(nullptr);
    core::SetAllLogLevels(core::LogLevel::Off);
  }
  std::string Text() {
    std::fflush(file_.get());
    std::rewind(file_.get());
    std::string text;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, file_.get())) text.append(buffer, got);
    return text;
  }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The backups of files.db in `folder` (journals beside them not counted).
std::vector<std::string> Backups(const std::string& folder) {
  std::vector<std::string> out;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("files.db.broken-", 0) == 0 && name.find("-wal") == std::string::npos) out.push_back(name);
  }
  return out;
}

class LibraryRescueTest : public testing_support::LibraryFixture {
 protected:
  // A complete, empty library in the current folder, closed.
  void SoundLibrary() {
    FreshLibrary();
    library::LibraryMarkComplete();
    library::LibraryClose();
  }
  // Stores the n-th track AddTracks made into the current library again, as
  // a scan would after a rebuild.
  void StoreAgain(int n) {
    const std::string music = folder() + "/Music";
    if (!library::ObjectExists("64$0")) {
      ASSERT_EQ(library::LibraryAddFolder(music, "Music", "64", "", 0), 0);
      ASSERT_EQ(library::LibraryAddFolder(music, "Music", "1$14", "", 0), 0);
    }
    const std::string name = std::to_string(n) + ".flac";
    ASSERT_EQ(library::LibraryAddTrack(music + "/" + name, "$0", name, n, 0), 0);
  }
  std::string File() const { return library::LibraryFilePath(); }
  void Overwrite(std::uint64_t at, const std::string& bytes) {
    std::optional<platform::File> out = platform::File::OpenOrCreate(File().c_str(), 0600);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->WriteAt(at, bytes));
  }
};

// Each damaged file is examined, kept aside under a backup name (where there
// is something to keep) with one log line naming the reason, and replaced by
// a new library that passes its check once scanned. A newer file, a folder
// under the name and a file in a read-only folder are left as they were.
TEST_F(LibraryRescueTest, DamagedLibrariesAreKeptAsideAndRebuilt) {
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  struct Case {
    const char* name;
    std::function<void(const std::string& place)> make;
    LibraryFault fault;
    bool backup;         // the old file is found under a backup name
    const char* logged;  // what the one log line says; null: nothing logged
    bool rebuilt;        // a new library is made
  };
  const Case cases[] = {
      {"random bytes",
       [&](const std::string&) {
         std::string bytes;
         for (int i = 0; i < 8192; ++i) bytes.push_back(static_cast<char>((i * 7919 + i / 7) & 0xFF));
         ASSERT_TRUE(testing_support::WriteFile(File(), bytes));
       },
       LibraryFault::NotDatabase, true, "is not a database: kept as", true},
      {"truncated",
       [&](const std::string&) {
         SoundLibrary();
         ASSERT_EQ(truncate(File().c_str(), 3 * 4096), 0);
       },
       LibraryFault::Damaged, true, "fails its integrity check: kept as", true},
      {"empty", [&](const std::string&) { ASSERT_TRUE(testing_support::WriteFile(File(), "")); }, LibraryFault::Empty,
       false, nullptr, true},
      {"bad header",
       [&](const std::string&) {
         SoundLibrary();
         Overwrite(0, "SQLite format 2");
       },
       LibraryFault::NotDatabase, true, "is not a database: kept as", true},
      {"corrupt page",
       [&](const std::string&) {
         SoundLibrary();
         for (int i = 0; i < 400; ++i) library::LibraryExec("INSERT into DETAILS (PATH) VALUES ('/m/%d.mp3')", i);
         library::LibraryClose();
         Overwrite(fs::file_size(File()) - 2 * 4096, std::string(4096, '\x5a'));
       },
       LibraryFault::Damaged, true, "fails its integrity check: kept as", true},
      {"not a database",
       [&](const std::string&) { ASSERT_TRUE(testing_support::WriteFile(File(), std::string(5000, 'x') + "\n")); },
       LibraryFault::NotDatabase, true, "is not a database: kept as", true},
      {"another program's database",
       [&](const std::string&) {
         library::Database other = library::Database::Open(File(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
         ASSERT_EQ(sqlite3_exec(other.get(), "CREATE TABLE notes (t TEXT); INSERT into notes values ('mine')", nullptr,
                                nullptr, nullptr),
                   SQLITE_OK);
       },
       LibraryFault::Foreign, true, "is not a library of this program: kept as", true},
      {"newer schema",
       [&](const std::string&) {
         SoundLibrary();
         library::Database other = library::Database::Open(File(), SQLITE_OPEN_READWRITE);
         ASSERT_EQ(sqlite3_exec(other.get(),
                                ("pragma user_version = " + std::to_string(library::kLibraryUserVersion + 1)).c_str(),
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
       },
       LibraryFault::NewerSchema, false, "was written by a newer version of the program: it is left as it is", false},
      {"a folder named files.db",
       [&](const std::string&) {
         ASSERT_EQ(mkdir(File().c_str(), 0700), 0);
         ASSERT_TRUE(testing_support::WriteFile(File() + "/inside", "kept"));
       },
       LibraryFault::NotAFile, false, "is not a file: it is left as it is", false},
      {"read-only folder",
       [&](const std::string& place) {
         ASSERT_EQ(mount("tmpfs", place.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
         ASSERT_TRUE(testing_support::WriteFile(File(), std::string(5000, 'x')));
         ASSERT_EQ(mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
       },
       LibraryFault::NotDatabase, false, "is not a database and cannot be moved aside (Read-only file system)", false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string place = folder() + "/" + std::to_string(index++);
    ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
    core::SetLibraryFolder(place);
    c.make(place);
    if (HasFatalFailure()) return;
    const bool isFile = fs::is_regular_file(File());
    const std::string before = isFile ? ReadAll(File()) : std::string();

    LogCapture log;
    EXPECT_EQ(library::LibraryCheck(), 0);
    EXPECT_EQ(library::LastLibraryFault(), c.fault);
    EXPECT_EQ(library::LibraryRecreate(), c.rebuilt);
    const std::string said = log.Text();

    const std::vector<std::string> backups = Backups(place);
    ASSERT_EQ(backups.size(), c.backup ? 1u : 0u);
    if (c.backup) {
      // The file as it was, under its backup name.
      const std::string kept = place + "/" + backups[0];
      if (isFile)
        EXPECT_EQ(ReadAll(kept), before);
      else
        EXPECT_EQ(ReadAll(kept + "/inside"), "kept");
    }
    if (c.logged) {
      EXPECT_EQ(Occurrences(said, c.logged), 1) << said;
      EXPECT_EQ(Occurrences(said, "files.db"), c.backup ? 2 : 1) << said;  // the file and its backup, once
    } else {
      EXPECT_EQ(said, "");
    }
    if (c.rebuilt) {
      EXPECT_EQ(RowCount("OBJECTS"), 6);
      library::LibraryMarkComplete();
      library::LibraryClose();
      EXPECT_EQ(library::LibraryCheck(), 1);
    } else {
      // Left untouched, and nothing is served from it.
      EXPECT_EQ(library::LibraryConnection(), nullptr);
      if (isFile)
        EXPECT_EQ(ReadAll(File()), before);
      else
        EXPECT_EQ(ReadAll(File() + "/inside"), "kept");
    }
    library::LibraryClose();
    umount2(place.c_str(), MNT_DETACH);  // the read-only folder's; nothing for the others
  }
}

// One backup is kept: an older one goes when a newer one is made.
TEST_F(LibraryRescueTest, OnlyTheLatestBackupIsKept) {
  ASSERT_TRUE(testing_support::WriteFile(folder() + "/files.db.broken-20200101-000000", "older"));
  ASSERT_TRUE(testing_support::WriteFile(folder() + "/files.db.broken-20200101-000000-wal", "older journal"));
  ASSERT_TRUE(testing_support::WriteFile(folder() + "/files.db.previous", "not a backup"));
  ASSERT_TRUE(testing_support::WriteFile(File(), std::string(5000, 'x')));
  EXPECT_EQ(library::LibraryCheck(), 0);
  ASSERT_TRUE(library::LibraryRecreate());
  std::vector<std::string> backups = Backups(folder());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_NE(backups[0], "files.db.broken-20200101-000000");
  EXPECT_EQ(ReadAll(folder() + "/" + backups[0]), std::string(5000, 'x'));
  EXPECT_FALSE(fs::exists(folder() + "/files.db.broken-20200101-000000-wal"));
  EXPECT_TRUE(fs::exists(folder() + "/files.db.previous"));
}

// Bookmarks outlive a rebuild: they follow their files into the new library
// and reach each track when it is stored again, over further rebuilds too.
TEST_F(LibraryRescueTest, BookmarksSurviveARebuild) {
  FreshLibrary();
  AddTracks({{"One", "X", "A", "Rock"}, {"Two", "X", "A", "Rock"}, {"Three", "X", "A", "Rock"}});
  struct Case {
    const char* name;
    bool finished;  // false: the old file fails its check (unfinished scan) and is kept aside
  };
  for (const Case& c : {Case{"a sound library rebuilt", true}, Case{"an unfinished library replaced", false}}) {
    SCOPED_TRACE(c.name);
    const std::string place = folder() + "/" + (c.finished ? "sound" : "unfinished");
    ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
    core::SetLibraryFolder(place);
    FreshLibrary();
    for (int n = 0; n < 3; ++n) StoreAgain(n);
    ASSERT_EQ(library::SetBookmark("64$0$0", "42"), library::BookmarkResult::Stored);
    ASSERT_EQ(library::SetBookmark("1$14$0$1", "300"), library::BookmarkResult::Stored);
    if (c.finished) library::LibraryMarkComplete();
    library::LibraryClose();

    EXPECT_EQ(library::LibraryCheck(), c.finished ? 1 : 0);
    ASSERT_TRUE(library::LibraryRecreate());
    EXPECT_EQ(Backups(place).size(), c.finished ? 0u : 1u);
    EXPECT_EQ(RowCount("BOOKMARKS"), 0);
    // The first track comes back at once; the others only after one more
    // rebuild (the program ended before the scan reached them).
    StoreAgain(0);
    library::LibraryClose();
    EXPECT_EQ(library::LibraryCheck(), 0);
    ASSERT_TRUE(library::LibraryRecreate());
    for (int n = 0; n < 3; ++n) StoreAgain(n);
    library::RowLookups lookups;
    EXPECT_EQ(lookups.BookmarkSeconds(DetailOf("64$0$0")), 42);
    EXPECT_EQ(lookups.BookmarkSeconds(DetailOf("64$0$1")), 300);
    EXPECT_EQ(lookups.BookmarkSeconds(DetailOf("64$0$2")), 0);
    EXPECT_EQ(RowCount("BOOKMARKS"), 2);
    // Once applied, nothing of them is left waiting.
    EXPECT_EQ(Count("SELECT count(*) from SETTINGS where KEY not in ('UPDATE_ID', 'SYSTEM_UPDATE_ID')"), 0);
    library::LibraryClose();
  }
}

// A write that fails for want of room during a scan ends the scan at once,
// says so, and leaves the library consistent and unfinished. The scan
// commits its files in batches: those committed before the failure stay,
// the batch being written when the room ran out is taken back whole. With
// room again the next scan completes the library.
TEST_F(LibraryRescueTest, AFullLibraryStopsTheScan) {
  FreshLibrary();
  constexpr int kFiles = 300;
  const std::string music = folder() + "/Full";
  ASSERT_EQ(mkdir(music.c_str(), 0700), 0);
  for (int n = 0; n < kFiles; ++n)
    fs::copy_file(std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/mpeg2_mono_untagged.mp3",
                  music + "/" + std::to_string(1000 + n) + ".mp3");
  core::AddMediaFolder(music.c_str());
  auto tracks = [] { return Count("SELECT count(*) from OBJECTS where CLASS like 'item.%' and REF_ID is NULL"); };
  // The room the whole folder takes, measured in a library of its own;
  // the scan under test gets two thirds of it, so that it fails after
  // some batches were committed.
  const int empty = library::LibraryQueryInt("pragma page_count");
  library::LibraryScanAll(0);
  ASSERT_EQ(tracks(), kFiles);
  const int full = library::LibraryQueryInt("pragma page_count");
  FreshLibrary();
  const int pages = library::LibraryQueryInt("pragma page_count");
  ASSERT_GT(pages, 0);
  ASSERT_EQ(library::LibraryExec("pragma max_page_count = %d", pages + (full - empty) * 2 / 3), 0);
  int files = 0;
  core::ServerHooks().scanProgress = [&](const char* path, int) {
    if (path && fs::is_regular_file(path)) ++files;
    return 0;
  };

  std::string said;
  {
    LogCapture log;
    library::LibraryScanAll(0);
    said = log.Text();
  }
  EXPECT_TRUE(library::LibraryWriteFailed());
  const int stored = tracks();
  EXPECT_GT(stored, 0);
  // The files of the failed batch were met but are not stored, and the
  // walk went no further.
  EXPECT_GT(files, stored);
  EXPECT_LT(files, kFiles);
  EXPECT_NE(library::LibraryQueryInt("PRAGMA user_version"), library::kLibraryUserVersion);
  EXPECT_EQ(Occurrences(said, "a write to the library failed: database or disk is full"), 1) << said;
  EXPECT_EQ(Occurrences(said, "scan of " + music + " stopped: the library cannot be written"), 1) << said;
  // Whole tracks only: each stored file has its row, its songs entry and
  // its folder-view entry; no row is left over from the failed batch.
  EXPECT_EQ(library::LibraryQueryText("PRAGMA integrity_check"), std::optional<std::string>("ok"));
  EXPECT_EQ(Count("SELECT count(*) from DETAILS d where not exists (SELECT 1 from OBJECTS o where o.DETAIL_ID = d.ID)"),
            0);
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS where PARENT_ID = '1$4'"), stored);
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS where OBJECT_ID like '1$14$0$%'"), stored);
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where MIME is not NULL"), stored);

  ASSERT_EQ(library::LibraryExec("pragma max_page_count = 1000000"), 0);
  library::LibraryScanAll(0);
  EXPECT_FALSE(library::LibraryWriteFailed());
  EXPECT_EQ(tracks(), kFiles);
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS where PARENT_ID = '1$4'"), kFiles);
  EXPECT_EQ(library::LibraryQueryInt("PRAGMA user_version"), library::kLibraryUserVersion);
}

}  // namespace
}  // namespace library_test
