// The library scan over real folders and small real audio files: which
// entries are taken, the change test, rescans, removal of folder subtrees,
// the full scan and its stop.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/log.h"
#include "core/log_settings.h"
#include "core/server.h"
#include "core/services.h"
#include "core/text.h"
#include "library/library_control.h"
#include "library/scan.h"
#include "tests/library/library_rows.h"

namespace library_test {
namespace {

// Builds small folder trees on disk, scans them into a newly made library and reads the result
// back through SQL, where OBJECTS holds the browse tree and DETAILS the data behind each object. A
// typical test creates its files, shares the folder with the core, calls the scan and then
// compares names, ids and row counts; a second scan or a removal shows what survives. The folder
// scan returns 1 when the walk was done, 0 when the progress hook refused the start folder and -1
// when the folder could not be walked. Later tests run the same work as jobs on another thread, so
// they wait for the job to end before they query.
const std::string kFixtures = std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/";

// Overwrites a file already at the target, and throws if the copy fails, so a missing fixture ends
// the test instead of leaving an empty folder to scan.
void CopyFixture(const std::string& fixture, const std::string& to) {
  std::filesystem::copy_file(kFixtures + fixture, to, std::filesystem::copy_options::overwrite_existing);
}

// Sets the access and modification times to the same whole second. The ASSERT leaves only this
// helper; the calling test goes on with the failure recorded.
void Touch(const std::string& path, time_t when) {
  utimbuf times{when, when};
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

// Gives each test a fresh library and a new Music folder that is not yet shared. Tests share it
// themselves, because some need it unshared or shared together with others.
class ScanTest : public testing_support::LibraryFixture {
 protected:
  void SetUp() override {
    testing_support::LibraryFixture::SetUp();
    FreshLibrary();
    music_ = folder() + "/Music";
    mkdir(music_.c_str(), 0700);
  }

  // The source file has no tags, so the title comes from the file name, as the markup test below
  // shows for "Rock & Roll.mp3".
  void Mp3(const std::string& path) { CopyFixture("mpeg2_mono_untagged.mp3", path); }

  // One file has several objects, for example under 64$0, 1$14$0 and 1$4. The condition on REF_ID
  // keeps the original and drops the references, so each stored file gives one name.
  std::vector<std::string> TrackNames() {
    return Column("SELECT NAME from OBJECTS where CLASS like 'item.%' and REF_ID is NULL order by NAME");
  }

  std::string music_;
};

// The answer comes from the text of the path alone; none of these files exist. The dot is part of
// the match, so "mp3" is no audio file, while ".ts" counts as video with nothing before the dot.
// The kinds may overlap: an .mp4 is both audio and video.
TEST(ExtensionTests, MatchTheEndIgnoringCase) {
  struct Case {
    const char* path;
    int audio, video, image, playlist;
  };
  const Case cases[] = {
      {"/m/a.MP3", 1, 0, 0, 0}, {"/m/a.flac", 1, 0, 0, 0},     {"/m/a.Aif", 1, 0, 0, 0},  {"/m/a.mp4", 1, 1, 0, 0},
      {"/m/a.oga", 0, 0, 0, 0}, {"/m/a.txt", 0, 0, 0, 0},      {"/m/a.JPEG", 0, 0, 1, 0}, {"/m/a.m3u", 0, 0, 0, 1},
      {"/m/a.pls", 0, 0, 0, 1}, {"/m/a.m2ts", 0, 1, 0, 0},     {"mp3", 0, 0, 0, 0},       {"", 0, 0, 0, 0},
      {".ts", 0, 1, 0, 0},      {"/m/a.mp3.part", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(library::IsAudioFile(c.path), c.audio);
    EXPECT_EQ(library::IsVideoFile(c.path), c.video);
    EXPECT_EQ(library::IsImageFile(c.path), c.image);
    EXPECT_EQ(library::IsPlaylistFile(c.path), c.playlist);
  }
}

// Class 1 takes audio and playlists, 2 video, 4 images and 7 all of these. The number is not
// tested bit by bit: 3 would be 1 and 2 together, yet it takes no a.mp3.
TEST(MediaClass, DecidesWhichFilesAreTaken) {
  struct Case {
    const char* path;
    int mediaClass;
    bool taken;
  };
  const Case cases[] = {
      {"a.mp3", 1, true},  {"a.m3u", 1, true},  {"a.avi", 1, false}, {"a.avi", 2, true}, {"a.mp3", 2, false},
      {"a.jpg", 4, true},  {"a.mp3", 4, false}, {"a.jpg", 7, true},  {"a.mkv", 7, true}, {"a.pls", 7, true},
      {"a.txt", 7, false}, {"a.mp3", 3, false}, {"a.mp3", 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(library::PassesMediaClass(c.path, c.mediaClass), c.taken) << c.path << " " << c.mediaClass;
}

// The kind on disk goes before the name: a directory called sub.mp3 is a folder, even under class
// 3, which takes no .mp3 file. A link is judged by what it points to, and a path that is not there
// is skipped, not reported as an error.
TEST_F(ScanTest, ClassifyEntryLooksAtTheDisk) {
  Mp3(music_ + "/a.mp3");
  std::ofstream(music_ + "/b.txt").put('x');
  mkdir((music_ + "/sub.mp3").c_str(), 0700);
  symlink((music_ + "/a.mp3").c_str(), (music_ + "/link.mp3").c_str());
  EXPECT_EQ(library::ClassifyEntry(music_ + "/a.mp3", 1), library::EntryKind::MediaFile);
  EXPECT_EQ(library::ClassifyEntry(music_ + "/b.txt", 1), library::EntryKind::Skip);
  EXPECT_EQ(library::ClassifyEntry(music_ + "/sub.mp3", 1), library::EntryKind::Folder);
  EXPECT_EQ(library::ClassifyEntry(music_ + "/sub.mp3", 3), library::EntryKind::Folder);
  EXPECT_EQ(library::ClassifyEntry(music_ + "/link.mp3", 1), library::EntryKind::MediaFile);
  EXPECT_EQ(library::ClassifyEntry(music_ + "/gone.mp3", 1), library::EntryKind::Skip);
  EXPECT_EQ(library::ClassifyEntry("/dev/null", 7), library::EntryKind::Skip);
}

// Returns 0 when the stored time equals the one on disk, the time on disk when they differ, and -1
// when there is nothing to compare: no stored time, an empty path or a missing file.
TEST_F(ScanTest, FileChangedComparesToTheSecond) {
  std::string path = music_ + "/a.mp3";
  Mp3(path);
  Touch(path, 1700000000);
  EXPECT_EQ(library::LibraryFileChanged(path, 1700000000), 0);
  // The file is one second older than the stored time and still counts as changed: the test is for
  // a different time, not for a later one.
  EXPECT_EQ(library::LibraryFileChanged(path, 1700000001), 1700000000);
  EXPECT_EQ(library::LibraryFileChanged(path, 0), -1);
  EXPECT_EQ(library::LibraryFileChanged("", 1700000000), -1);
  EXPECT_EQ(library::LibraryFileChanged(music_ + "/gone.mp3", 1700000000), -1);
}

// Of the five files only a.MP3 is stored. The hidden one is left out for its leading dot, although
// its extension would pass.
TEST_F(ScanTest, TakesOnlyAudioFilesAndSkipsDotFiles) {
  Mp3(music_ + "/a.MP3");
  std::ofstream(music_ + "/b.txt") << "text";
  Mp3(music_ + "/.hidden.mp3");
  CopyFixture("ogg_tagged.ogg", music_ + "/x.oga");
  std::ofstream(music_ + "/list.m3u") << "a.MP3\n";
  core::AddMediaFolder(music_.c_str());
  EXPECT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  EXPECT_EQ(TrackNames(), std::vector<std::string>{"a.MP3"});
  // Looks at the details as well, since a row left there without an object would not show up in
  // the track names.
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH like '%.m3u' or PATH like '%.oga'"), 0);
  EXPECT_EQ(Count("SELECT count(*) from PLAYLISTS"), 0);
  // The first track of the shared folder 64$0.
  EXPECT_EQ(Children("64$0"), std::vector<std::string>{"64$0$0"});
  // The same track is listed again in the music folder tree under 1$14 and in the list 1$4; each
  // container numbers its children from 0.
  EXPECT_EQ(Children("1$14$0"), std::vector<std::string>{"1$14$0$0"});
  EXPECT_EQ(Children("1$4"), std::vector<std::string>{"1$4$0"});
  EXPECT_EQ(ObjectValue("64$0$0", "d.PATH"), std::optional<std::string>(music_ + "/a.MP3"));
  EXPECT_EQ(ObjectValue("64$0$0", "d.MIME"), std::optional<std::string>("audio/mpeg"));
}

// A hook result other than 0 skips the entry it was asked about. A skipped folder is not entered,
// so Skipped/a.mp3 is not stored, while the walk goes on and takes b.mp3.
TEST_F(ScanTest, ProgressHookCanSkipFoldersAndFiles) {
  mkdir((music_ + "/Skipped").c_str(), 0700);
  Mp3(music_ + "/Skipped/a.mp3");
  Mp3(music_ + "/b.mp3");
  Mp3(music_ + "/c.mp3");
  core::AddMediaFolder(music_.c_str());
  std::vector<std::pair<std::string, int>> seen;
  core::ServerHooks().scanProgress = [&](const char* path, int argument) {
    seen.emplace_back(path, argument);
    std::string p(path);
    return (p.ends_with("/Skipped") || p.ends_with("/c.mp3")) ? 1 : 0;
  };
  // Refused entries below the start folder do not change the result: it is still 1.
  EXPECT_EQ(library::LibraryScanFolder("Music", music_, 9), 1);
  core::ServerHooks().scanProgress = nullptr;
  EXPECT_EQ(TrackNames(), std::vector<std::string>{"b.mp3"});
  ASSERT_FALSE(seen.empty());
  // The hook is asked about the start folder first, and gets the scan's last argument, 9,
  // unchanged.
  EXPECT_EQ(seen.front(), std::make_pair(music_, 9));
  // Works only because the hook was cleared above; it would refuse this path, which is now the
  // start folder.
  EXPECT_EQ(library::LibraryScanFolder("Skipped", music_ + "/Skipped", 0), 1);
  core::ServerHooks().scanProgress = [](const char*, int) { return 1; };
  // Refusing the start folder itself gives 0, which differs from the -1 for a folder that is
  // missing.
  EXPECT_EQ(library::LibraryScanFolder("Music", music_, 0), 0);
  core::ServerHooks().scanProgress = nullptr;
}

TEST_F(ScanTest, MissingFolderIsSkipped) {
  EXPECT_EQ(library::LibraryScanFolder("None", music_ + "/none", 0), -1);
  // Six objects are what a library holds before anything is scanned, so the failed scan left no
  // row behind.
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS"), 6);
}

// Equal counts alone would also be seen if rows were deleted and written again, so the highest ids
// are compared too.
TEST_F(ScanTest, RescanWithoutChangesAddsNothing) {
  mkdir((music_ + "/Sub").c_str(), 0700);
  Mp3(music_ + "/a.mp3");
  Mp3(music_ + "/Sub/b.mp3");
  core::AddMediaFolder(music_.c_str());
  ASSERT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  int objects = Count("SELECT count(*) from OBJECTS");
  int lastId = Count("SELECT max(ID) from OBJECTS");
  int lastDetail = Count("SELECT max(ID) from DETAILS");
  ASSERT_EQ(TrackNames(), (std::vector<std::string>{"a.mp3", "b.mp3"}));
  ASSERT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS"), objects);
  EXPECT_EQ(Count("SELECT max(ID) from OBJECTS"), lastId);
  EXPECT_EQ(Count("SELECT max(ID) from DETAILS"), lastDetail);
}

// A changed file gets a new detail row and new objects in place of the old ones, so the number of
// objects stays the same and nothing points to the old detail.
TEST_F(ScanTest, FileWithANewTimeIsStoredAgain) {
  std::string path = music_ + "/a.mp3";
  Mp3(path);
  Mp3(music_ + "/b.mp3");
  core::AddMediaFolder(music_.c_str());
  ASSERT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  // Reads the id afresh at each call; the group containers and references are kept out by the name
  // and by REF_ID being NULL.
  auto trackDetail = [&] { return Count("SELECT DETAIL_ID from OBJECTS where NAME = 'a.mp3' and REF_ID is NULL"); };
  int oldDetail = trackDetail();
  int objects = Count("SELECT count(*) from OBJECTS");
  struct stat folderStat;
  ASSERT_EQ(stat(music_.c_str(), &folderStat), 0);
  // Changing the time of a file does not touch the time of its folder, so this scan tests the
  // change of a single file and not the rebuilding of a folder.
  Touch(path, 1600000000);
  ASSERT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  int newDetail = trackDetail();
  EXPECT_NE(newDetail, oldDetail);
  EXPECT_EQ(Count("SELECT TIMESTAMP from DETAILS where ID = " + std::to_string(newDetail)), 1600000000);
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS"), objects);
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS where DETAIL_ID = " + std::to_string(oldDetail)), 0);
  EXPECT_EQ(TrackNames(), (std::vector<std::string>{"a.mp3", "b.mp3"}));
  // Group containers made for the first a.mp3 still carry its path and old
  // time (b.mp3 uses them); the file is not taken as changed again.
  int lastDetail = Count("SELECT max(ID) from DETAILS");
  ASSERT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  EXPECT_EQ(trackDetail(), newDetail);
  EXPECT_EQ(Count("SELECT max(ID) from DETAILS"), lastDetail);
  library::LibraryRemoveFile(path);
  EXPECT_EQ(TrackNames(), std::vector<std::string>{"b.mp3"});
  // The container under 1$6 outlives a.mp3, because b.mp3 is still in it.
  EXPECT_EQ(Children("1$6").size(), 1u);
}

// A folder whose time differs from the stored one is removed with its contents and scanned anew,
// even if the files in it are the same.
TEST_F(ScanTest, ChangedSubFolderIsRebuiltFromScratch) {
  std::string sub = music_ + "/Sub";
  mkdir(sub.c_str(), 0700);
  Mp3(sub + "/a.mp3");
  core::AddMediaFolder(music_.c_str());
  ASSERT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  ASSERT_EQ(Children("64$0"), std::vector<std::string>{"64$0$0"});
  // Here 64$0$0 is Sub and 64$0$0$0 the track in it. The ids look the same after the rebuild,
  // since numbering starts again, so only the detail ids can tell old rows from new.
  std::string oldFolderDetail = *ObjectValue("64$0$0", "o.DETAIL_ID");
  std::string oldTrackDetail = *ObjectValue("64$0$0$0", "o.DETAIL_ID");
  // Only the folder's time is changed. The track keeps its own, so its new detail id below must
  // come from the rebuild.
  Touch(sub, 1600000000);
  ASSERT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  // The old folder object went with its subtree; a new one holds the file.
  EXPECT_EQ(Children("64$0"), std::vector<std::string>{"64$0$0"});
  EXPECT_NE(*ObjectValue("64$0$0", "o.DETAIL_ID"), oldFolderDetail);
  EXPECT_NE(*ObjectValue("64$0$0$0", "o.DETAIL_ID"), oldTrackDetail);
  EXPECT_EQ(ObjectValue("64$0$0", "d.TIMESTAMP"), std::optional<std::string>("1600000000"));
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH = '" + sub + "'"), 1);
  EXPECT_EQ(TrackNames(), std::vector<std::string>{"a.mp3"});
}

// The first escape turns & into &amp;, and the second turns that into &amp;amp;. The object name
// keeps the extension and the title drops it, but both are escaped alike.
TEST_F(ScanTest, FileNameWithMarkupIsStoredEscapedTwice) {
  Mp3(music_ + "/Rock & Roll.mp3");
  core::AddMediaFolder(music_.c_str());
  ASSERT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  EXPECT_EQ(ObjectValue("64$0$0", "o.NAME"), std::optional<std::string>("Rock &amp;amp; Roll.mp3"));
  EXPECT_EQ(ObjectValue("64$0$0", "d.TITLE"), std::optional<std::string>("Rock &amp;amp; Roll"));
  EXPECT_EQ(ObjectValue("1$4$0", "o.NAME"), std::optional<std::string>("Rock &amp;amp; Roll.mp3"));
}

// For a folder, < becomes &lt; and then &amp;lt;. The music tree is compared with the folder tree,
// so the two cannot drift apart.
TEST_F(ScanTest, FolderNamesAreEscapedInBothTrees) {
  std::string sub = music_ + "/R&B <live>";
  mkdir(sub.c_str(), 0700);
  Mp3(sub + "/a.mp3");
  core::AddMediaFolder(music_.c_str());
  ASSERT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  EXPECT_EQ(ObjectValue("64$0$0", "o.NAME"), std::optional<std::string>("R&amp;amp;B &amp;lt;live&amp;gt;"));
  EXPECT_EQ(ObjectValue("1$14$0$0", "o.NAME"), ObjectValue("64$0$0", "o.NAME"));
  EXPECT_EQ(ObjectValue("1$14$0$0", "d.TITLE"), ObjectValue("64$0$0", "o.NAME"));
}

// "/Pop" is also the start of "/Popular". Removal must match the folder itself or paths that go on
// with a slash; matching the bare prefix would take y.mp3 along.
TEST_F(ScanTest, RemoveFolderSparesFoldersThatOnlySharePrefix) {
  std::string pop = music_ + "/Pop", popular = music_ + "/Popular";
  mkdir(pop.c_str(), 0700);
  mkdir(popular.c_str(), 0700);
  Mp3(pop + "/x.mp3");
  Mp3(popular + "/y.mp3");
  core::AddMediaFolder(music_.c_str());
  ASSERT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  // The art rows are written by hand, because the untagged files bring no pictures. %q doubles
  // single quotes, so a path containing one does not break the statement.
  library::LibraryExec("INSERT into ALBUM_ART (PATH, BUFFERSIZE) VALUES ('%q', 1)", (pop + "/x.mp3").c_str());
  library::LibraryExec("INSERT into ALBUM_ART (PATH, BUFFERSIZE) VALUES ('%q', 1)", (popular + "/y.mp3").c_str());

  // The trailing slash is on purpose: the folder is stored without it, and its own row has to go
  // as well as those below it.
  library::LibraryRemoveFolder(pop + "/");
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH = '" + pop + "' or PATH like '" + pop + "/%'"), 0);
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH = '" + popular + "'"), 1);
  // Group containers can carry the path of a track, so a non-NULL MIME is asked for to find the
  // row of the file itself.
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH = '" + popular + "/y.mp3' and MIME is not NULL"), 1);
  EXPECT_EQ(TrackNames(), std::vector<std::string>{"y.mp3"});
  EXPECT_EQ(Column("SELECT PATH from ALBUM_ART"), std::vector<std::string>{popular + "/y.mp3"});
  EXPECT_EQ(Children("1$4").size(), 1u);
}

// Sub/loop leads back to Music, so following it blindly would give Sub/loop/Sub/loop and so on.
// The walk must end, and a.mp3 must be listed once.
TEST_F(ScanTest, SymbolicLinkLoopEndsTheWalk) {
  mkdir((music_ + "/Sub").c_str(), 0700);
  Mp3(music_ + "/Sub/a.mp3");
  ASSERT_EQ(symlink(music_.c_str(), (music_ + "/Sub/loop").c_str()), 0);
  core::AddMediaFolder(music_.c_str());
  EXPECT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  EXPECT_EQ(TrackNames(), std::vector<std::string>{"a.mp3"});
}

// A link to a folder outside every shared folder is skipped, with one log
// line, unless the setting lets the scan follow it; links that stay inside
// the shared trees (this one or another) are followed.
TEST_F(ScanTest, LinksOutOfTheSharedFoldersAreFollowedOnlyWhenAllowed) {
  const std::string secret = folder() + "/Private", other = folder() + "/Other";
  for (const std::string& dir : {music_ + "/Sub", secret, other}) ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  Mp3(music_ + "/Sub/a.mp3");
  Mp3(secret + "/secret.mp3");
  Mp3(other + "/b.mp3");
  // Relative targets start from the folder that holds the link, so ".." is the parent of Music.
  // "up", "private" and "leak.mp3" lead out of the shared folders; the other four stay inside
  // Music or Other.
  const std::pair<const char*, const char*> links[] = {{"up", ".."},
                                                       {"private", "../Private"},
                                                       {"same", "Sub"},
                                                       {"other", "../Other"},
                                                       {"leak.mp3", "../Private/secret.mp3"},
                                                       {"alias.mp3", "Sub/a.mp3"},
                                                       {"b.mp3", "../Other/b.mp3"}};
  for (const auto& [name, target] : links) ASSERT_EQ(symlink(target, (music_ + "/" + name).c_str()), 0);
  core::AddMediaFolder(music_.c_str());
  core::AddMediaFolder(other.c_str());
  // The scanner must log at least warnings, or the lines counted below would not be written.
  core::SetLogLevel(core::Facility::Scanner, core::LogLevel::Warn);
  auto tracks = [] { return Column("SELECT PATH from DETAILS where MIME is not NULL order by PATH"); };

  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  // Copies the log to a temporary file for the length of this scan. The mirror is taken away again
  // before the file is closed.
  core::SetLogMirror(log);
  EXPECT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  core::SetLogMirror(nullptr);
  // Followed links are stored under the path of the link, so one file on disk can be listed
  // several times: a.mp3 appears under Sub, alias.mp3 and same. Capitals sort first, which puts
  // Sub ahead of alias.mp3.
  EXPECT_EQ(tracks(), (std::vector<std::string>{music_ + "/Sub/a.mp3", music_ + "/alias.mp3", music_ + "/b.mp3",
                                                music_ + "/other/b.mp3", music_ + "/same/a.mp3"}));
  std::rewind(log);
  std::vector<std::string> lines;
  for (char line[2048]; std::fgets(line, sizeof line, log);)
    if (std::strstr(line, "not following")) lines.emplace_back(line);
  std::fclose(log);
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& name : {music_ + "/private", music_ + "/up", music_ + "/leak.mp3"}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              // The colon ends the name, so a longer path that begins the same way
                              // is not counted.
                              return line.find("not following " + name + ":") != std::string::npos;
                            }),
              1)
        << name;
  }

  // The walk started at a link (a folder the change watcher reports) is
  // held to the same rule.
  EXPECT_EQ(library::LibraryScanFolder("private", music_ + "/private", 0), -1);
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH like '%secret%'"), 0);

  core::SetFollowExternalLinks(true);
  // Drops the rows of the first scan, so that the paths found below come from the scan with the
  // setting on.
  library::LibraryRemoveFolder(music_);
  EXPECT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  core::SetFollowExternalLinks(false);
  const std::vector<std::string> found = tracks();
  // Looks for single paths instead of comparing the whole list, because "up" now leads to the
  // parent folder and so reaches the shared folders a second time.
  EXPECT_NE(std::find(found.begin(), found.end(), music_ + "/private/secret.mp3"), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), music_ + "/up/Private/secret.mp3"), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), music_ + "/leak.mp3"), found.end());
}

// Files the server could not open are not listed: it could never play them.
TEST_F(ScanTest, UnreadableFilesAreNotAdded) {
  Mp3(music_ + "/good.mp3");
  ASSERT_EQ(symlink((music_ + "/nowhere.mp3").c_str(), (music_ + "/dangling.mp3").c_str()), 0);
  // Opening a pipe for reading normally waits for a writer, so a scan that tried it could hang
  // here.
  ASSERT_EQ(mkfifo((music_ + "/pipe.mp3").c_str(), 0600), 0);
  Mp3(music_ + "/locked.mp3");
  ASSERT_EQ(chmod((music_ + "/locked.mp3").c_str(), 0), 0);
  core::AddMediaFolder(music_.c_str());
  EXPECT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  std::vector<std::string> expected{"good.mp3"};
  // Permissions do not hold root back: as root the locked file is readable
  // and rightly listed, so that case only tells something for other users.
  if (geteuid() == 0) expected.push_back("locked.mp3");
  std::vector<std::string> names = TrackNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
}

// A return of 0 means the file was stored, and -1 that it was not. The last argument asks for the
// status reports, and the first is handed through to them.
TEST_F(ScanTest, AddFileReportsWhenAskedAndSkipsUnchangedFiles) {
  core::AddMediaFolder(music_.c_str());
  // Scans the still empty folder, so that it is in the library before a file is added to it alone.
  ASSERT_EQ(library::LibraryScanFolder("Music", music_, 0), 1);
  std::vector<std::pair<std::string, int>> calls;
  core::ServerHooks().jobStatus = [&](const char* path, int status, int argument) {
    EXPECT_EQ(argument, 7);
    calls.emplace_back(path ? path : "", status);
  };
  std::string path = music_ + "/new.mp3";
  Mp3(path);
  EXPECT_EQ(library::LibraryAddFile(7, path, "new.mp3", 1), 0);
  // One file added with reports gives status 1, 2 and 3 in that order, each with its path.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, int>>{{path, 1}, {path, 2}, {path, 3}}));
  calls.clear();
  // The file is now stored with the same time, so nothing is done and no status is reported.
  EXPECT_EQ(library::LibraryAddFile(7, path, "new.mp3", 1), -1);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(library::LibraryAddFile(7, music_ + "/notes.txt", "notes.txt", 1), -1);
  EXPECT_EQ(TrackNames(), std::vector<std::string>{"new.mp3"});
}

TEST_F(ScanTest, ScanAllWalksEveryFolderAndMarksTheLibrary) {
  std::string second = folder() + "/Second";
  mkdir(second.c_str(), 0700);
  Mp3(music_ + "/a.mp3");
  Mp3(second + "/b.mp3");
  core::AddMediaFolder(music_.c_str());
  core::AddMediaFolder(second.c_str());
  std::vector<std::pair<std::string, int>> calls;
  core::ServerHooks().jobStatus = [&](const char* path, int status, int) {
    // Status 2 is also reported for files; those calls are dropped here, so that the list shows
    // the folders.
    if (status != 2 || (path && std::filesystem::is_directory(path))) calls.emplace_back(path ? path : "", status);
  };
  library::LibraryScanAll(0);
  // The whole run has one start and one end, both reported with the first folder's path, and a
  // status 2 for each folder in between.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, int>>{{music_, 1}, {music_, 2}, {second, 2}, {music_, 3}}));
  EXPECT_EQ(TrackNames(), (std::vector<std::string>{"a.mp3", "b.mp3"}));
  // Ordering by ID shows the order in which the folders were stored, which is that of the shared
  // list.
  EXPECT_EQ(Column("SELECT NAME from OBJECTS where PARENT_ID = '1$14' order by ID"),
            (std::vector<std::string>{"Music", "Second"}));
  EXPECT_EQ(library::LibraryQueryInt("PRAGMA user_version"), library::kLibraryUserVersion);
}

// A stop asked for during a full scan ends it after the current folder and
// leaves the library unfinished, so the next start rebuilds it.
TEST_F(ScanTest, StopDuringFullScanLeavesTheLibraryUnfinished) {
  library::InstallLibraryService();
  std::string second = folder() + "/Second";
  mkdir(second.c_str(), 0700);
  Mp3(music_ + "/a.mp3");
  Mp3(music_ + "/c.mp3");
  Mp3(second + "/b.mp3");
  core::AddMediaFolder(music_.c_str());
  core::AddMediaFolder(second.c_str());
  // Atomic because the hook sets it on the job thread while the test thread reads it.
  std::atomic<bool> finished{false};
  core::ServerHooks().jobStatus = [&](const char* path, int status, int) {
    // Runs on the job thread: the abort only asks, it cannot wait for itself.
    if (status == 2 && path && std::string(path) == music_) core::AbortLibraryJob();
    if (status == 3) finished = true;
  };
  ASSERT_EQ(library::RebuildLibrary(), 1);
  // Status 3 is reported from inside the job, so the flag alone does not mean the job is over; the
  // queries below need both.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return finished.load() && !core::LibraryJobBusy(); }));
  core::SetLibraryService(nullptr);
  EXPECT_EQ(library::LibraryQueryInt("PRAGMA user_version"), 0);
  EXPECT_TRUE(TrackNames().empty());
  // The second folder has no row of its own either: the walk never reached it.
  EXPECT_EQ(Count("SELECT count(*) from DETAILS where PATH = '" + second + "'"), 0);
  library::LibraryClose();
  // Opened anew, the unfinished library is answered with 0 by the check.
  EXPECT_EQ(library::LibraryCheck(), 0);
}

// Whichever jobs scanned them, the library becomes complete once every shared
// folder has been scanned to its end, and not before.
TEST_F(ScanTest, TheLibraryIsCompleteOnceEveryFolderIsScanned) {
  constexpr int kComplete = library::kLibraryUserVersion;
  // Scan, StoppedScan and Remove run as jobs; Unshare only takes the folder off the shared list.
  // The difference matters in the fourth case: after Unshare the version is still 0, and the
  // removal job that follows makes the library complete.
  enum class Step { Scan, StoppedScan, Remove, Unshare };
  struct Action {
    Step step;
    int folder;       // 0: Music, 1: Second, 2: a folder that does not exist
    int userVersion;  // after the step
  };
  struct Case {
    const char* name;
    int shared;  // how many of the three folders are in the list
    std::vector<Action> actions;
  };
  // In the second case scanning Second gives 0, as Music is still open, and scanning Music then
  // completes the library. In the last, the folder that does not exist counts as done once its
  // scan has run, or one missing folder would keep the library unfinished.
  const Case cases[] = {
      {"one folder, one scan", 1, {{Step::Scan, 0, kComplete}}},
      {"two folders, scanned one by one", 2, {{Step::Scan, 1, 0}, {Step::Scan, 0, kComplete}}},
      {"a stopped scan does not count", 1, {{Step::StoppedScan, 0, 0}, {Step::Scan, 0, kComplete}}},
      {"the unscanned folder removed", 2, {{Step::Scan, 0, 0}, {Step::Unshare, 1, 0}, {Step::Remove, 1, kComplete}}},
      {"a missing folder has nothing to scan", 3, {{Step::Scan, 0, 0}, {Step::Scan, 1, 0}, {Step::Scan, 2, kComplete}}},
  };
  library::InstallLibraryService();
  std::string second = folder() + "/Second";
  mkdir(second.c_str(), 0700);
  Mp3(music_ + "/a.mp3");
  Mp3(second + "/b.mp3");
  const std::string folders[] = {music_, second, folder() + "/Gone"};
  // Read by the hook on the job thread, but written only between jobs: each job is waited for
  // before the next step sets it.
  bool stopNext = false;
  core::ServerHooks().jobStatus = [&](const char*, int status, int) {
    // Stops the job at its start report, so that the folder is not scanned to its end.
    if (status == 1 && stopNext) core::AbortLibraryJob();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshLibrary();
    core::ClearMediaFolders();
    // Shares the first folders of the array; with 3 that includes Gone, which is not on disk.
    for (int i = 0; i < c.shared; ++i) core::KeepMediaFolder(folders[i].c_str(), 0);
    ASSERT_EQ(library::LibraryQueryInt("PRAGMA user_version"), 0);
    for (const Action& action : c.actions) {
      const std::string& path = folders[action.folder];
      stopNext = action.step == Step::StoppedScan;
      if (action.step == Step::Unshare) {
        core::RemoveMediaFolder(path.c_str());
      } else {
        core::JobType type = action.step == Step::Remove ? core::JobType::RemoveFolder : core::JobType::ScanFolder;
        ASSERT_EQ(core::StartLibraryJob("x", static_cast<int>(type), path.c_str(), 0), 1);
        ASSERT_TRUE(testing_support::WaitUntil([] { return !core::LibraryJobBusy(); }));
      }
      EXPECT_EQ(library::LibraryQueryInt("PRAGMA user_version"), action.userVersion) << path;
    }
  }
  core::SetLibraryService(nullptr);
}

// A library opened again starts with no folder counted as scanned.
TEST_F(ScanTest, OpeningTheLibraryForgetsWhichFoldersWereScanned) {
  std::string second = folder() + "/Second";
  mkdir(second.c_str(), 0700);
  core::AddMediaFolder(music_.c_str());
  core::AddMediaFolder(second.c_str());
  library::NoteFolderScanned(music_);
  // Without this second opening, noting Second would complete the pair and the version below would
  // not be 0.
  ASSERT_EQ(library::LibraryOpen(), 0);
  library::NoteFolderScanned(second);
  EXPECT_EQ(library::LibraryQueryInt("PRAGMA user_version"), 0);
  // A trailing slash makes no difference: this counts as Music, the folder still open.
  library::NoteFolderScanned(music_ + "/");
  EXPECT_EQ(library::LibraryQueryInt("PRAGMA user_version"), library::kLibraryUserVersion);
}

// The core's scan-folder and remove-folder jobs run the library's bodies.
TEST_F(ScanTest, FolderJobsRunThroughTheLibraryService) {
  library::InstallLibraryService();
  Mp3(music_ + "/a.mp3");
  core::AddMediaFolder(music_.c_str());
  // Counts end reports for Music. The scan brings it to 1 and the removal to 2, so each wait below
  // belongs to its own job.
  std::atomic<int> finished{0};
  core::ServerHooks().jobStatus = [&](const char* path, int status, int) {
    if (status == 3 && path && std::string(path) == music_) ++finished;
  };
  ASSERT_EQ(core::StartLibraryJob("Music", static_cast<int>(core::JobType::ScanFolder), music_.c_str(), 0), 1);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return finished.load() == 1 && !core::LibraryJobBusy(); }));
  EXPECT_EQ(TrackNames(), std::vector<std::string>{"a.mp3"});
  ASSERT_EQ(core::StartLibraryJob(music_.c_str(), static_cast<int>(core::JobType::RemoveFolder), music_.c_str(), 0), 1);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return finished.load() == 2 && !core::LibraryJobBusy(); }));
  core::SetLibraryService(nullptr);
  EXPECT_TRUE(TrackNames().empty());
  // Back to the six objects and six details of a library with nothing scanned: the removal also
  // took the folder objects and the group containers, not just the track.
  EXPECT_EQ(Count("SELECT count(*) from OBJECTS"), 6);
  EXPECT_EQ(Count("SELECT count(*) from DETAILS"), 6);
}

}  // namespace
}  // namespace library_test
