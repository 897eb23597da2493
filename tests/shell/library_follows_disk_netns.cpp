// The library follows the disk, through the whole application: a folder
// shared from the command line makes a complete library that the next start
// serves at once; a stopped rebuild is finished by the next start; changes
// made while the program was not running are found by the background
// rescan; changes made while it runs reach the library through the change
// watcher; a shared folder missing at start stays listed and is scanned
// when it is mounted.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "library/changes.h"
#include "shell/shared_list.h"
#include "tests/shell/app_test_fixture.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using LibraryFollowsDisk = testing_helpers::AppTest;
using testing_helpers::Contains;
using testing_helpers::kFixture;
using testing_helpers::LibraryRowsUnder;
using testing_helpers::LibraryTracks;
using testing_helpers::MakeMusicFolder;
using testing_helpers::SharedPaths;

int UserVersion() { return library::LibraryQueryInt("PRAGMA user_version"); }

// The tracks below `folder`, by path, sorted.
std::vector<std::string> TracksUnder(const std::string& folder) {
  library::QueryTable table;
  std::string sql = "SELECT PATH from DETAILS where MIME is not null and PATH like '" + folder + "/%' order by PATH";
  library::LibraryQueryTable(sql.c_str(), table);
  std::vector<std::string> out;
  for (int row = 0; row < table.rows(); ++row) out.emplace_back(table.value(row, 0));
  return out;
}

// What --share does: no default folder, the folder added after start-up.
AppOptions ShareOptions(AppOptions options) {
  options.defaultFolders = {};
  options.foldersFollow = true;
  return options;
}

TEST_F(LibraryFollowsDisk, AFolderSharedAtStartMakesACompleteLibraryServedAtTheNextStart) {
  ASSERT_EQ(Launch(ShareOptions(Options())), 0);
  ASSERT_EQ(app->AddSharedFolder(music), 1);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(UserVersion(), library::kLibraryUserVersion) << "the folder job scanned every shared folder";
  app->Exit();

  ASSERT_EQ(Launch(ShareOptions(Options())), 0);
  // Served as it is, at once: no rebuild started, the track is there.
  EXPECT_TRUE(core::NetworkRunning());
  EXPECT_EQ(UserVersion(), library::kLibraryUserVersion);
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);
  EXPECT_TRUE(window->Messages().empty()) << window->Messages().front();
  app->Exit();
}

TEST_F(LibraryFollowsDisk, AStoppedRebuildIsFinishedByTheNextStart) {
  for (int i = 0; i < 3; ++i) fs::copy_file(kFixture, music + "/extra" + std::to_string(i) + ".flac");
  app.reset();
  window = std::make_unique<HeadlessWindow>(false);
  app = std::make_unique<testing_helpers::TestApp>(*window, Options());
  app->Hold(true);
  ASSERT_EQ(app->Initialize("en"), 0);
  ASSERT_TRUE(app->WaitForEntry());
  // The exit sequence a SIGTERM runs, in the middle of the rebuild.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    app->Hold(false);
  });
  app->Exit();
  release.join();

  ASSERT_EQ(Launch(), 0);
  // A part of the library must not pass for all of it: the check fails and
  // the rebuild runs again before the network starts.
  EXPECT_FALSE(core::NetworkRunning());
  EXPECT_EQ(UserVersion(), 0);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(TracksUnder(music).size(), 4u);
  EXPECT_EQ(UserVersion(), library::kLibraryUserVersion);
  app->Exit();
}

TEST_F(LibraryFollowsDisk, ChangesMadeWhileStoppedAreFoundByTheBackgroundRescan) {
  fs::create_directories(music + "/Album");
  fs::copy_file(kFixture, music + "/Album/old.flac");
  fs::copy_file(kFixture, music + "/Album/gone.flac");
  ASSERT_TRUE(Start());
  std::uint32_t counter = library::SystemUpdateID();
  app->Exit();

  fs::remove(music + "/Album/gone.flac");
  fs::rename(music + "/Album/old.flac", music + "/Album/renamed.flac");
  fs::create_directories(music + "/New");
  fs::copy_file(kFixture, music + "/New/a.flac");
  fs::copy_file(kFixture, music + "/b.flac");
  // Folder stamps have a resolution of one second and all of this ran
  // within the first start's second: date the changed folders later, as
  // changes made while the program was stopped are.
  const auto later = fs::file_time_type::clock::now() + std::chrono::seconds(5);
  for (const std::string& changed : {music, music + "/Album"}) fs::last_write_time(changed, later);

  ASSERT_EQ(Launch(), 0);
  EXPECT_TRUE(core::NetworkRunning()) << "served while the rescan runs";
  ASSERT_TRUE(Settle());
  EXPECT_EQ(TracksUnder(music), (std::vector<std::string>{music + "/Album/renamed.flac", music + "/New/a.flac",
                                                          music + "/b.flac", music + "/song.flac"}));
  EXPECT_EQ(UserVersion(), library::kLibraryUserVersion);
  EXPECT_GT(library::SystemUpdateID(), counter) << "the rescan changed the library";
  app->Exit();
}

// Changes made while the program runs, through the real change watcher.
TEST_F(LibraryFollowsDisk, ChangesWhileRunningReachTheLibrary) {
  ASSERT_TRUE(Start());
  std::uint32_t counter = library::SystemUpdateID();
  auto settled = [&](const std::vector<std::string>& tracks) {
    return window->PumpUntil(
        *app, [&] { return !core::LibraryJobBusy() && TracksUnder(music) == tracks; }, std::chrono::seconds(10));
  };
  // An album copied in, as a file manager does it.
  std::string album = data.path() + "/Album";
  fs::create_directories(album);
  for (const char* name : {"1.flac", "2.flac", "3.flac", "cover.txt"}) fs::copy_file(kFixture, album + "/" + name);
  fs::copy(album, music + "/Album", fs::copy_options::recursive);
  ASSERT_TRUE(
      settled({music + "/Album/1.flac", music + "/Album/2.flac", music + "/Album/3.flac", music + "/song.flac"}));
  EXPECT_GT(library::SystemUpdateID(), counter);
  EXPECT_TRUE(core::NetworkRunning());

  fs::rename(music + "/Album/1.flac", music + "/Album/one.flac");
  fs::copy_file(kFixture, music + "/Album/x.tmp");
  fs::rename(music + "/Album/x.tmp", music + "/Album/x.flac");
  fs::rename(music + "/Album/2.flac", music + "/Album/2.bak");
  ASSERT_TRUE(
      settled({music + "/Album/3.flac", music + "/Album/one.flac", music + "/Album/x.flac", music + "/song.flac"}));
  fs::rename(music + "/Album", music + "/Renamed");
  ASSERT_TRUE(settled(
      {music + "/Renamed/3.flac", music + "/Renamed/one.flac", music + "/Renamed/x.flac", music + "/song.flac"}));
  fs::remove_all(music + "/Renamed");
  ASSERT_TRUE(settled({music + "/song.flac"}));
  // The folder itself goes with the removal job its own event starts.
  EXPECT_TRUE(window->PumpUntil(
      *app, [&] { return !core::LibraryJobBusy() && LibraryRowsUnder(music + "/Renamed") == 0; },
      std::chrono::seconds(10)));
  EXPECT_TRUE(window->Messages().empty()) << window->Messages().front();
  app->Exit();
}

void PutLe(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A file copied slowly (a large download) is added once, after its close,
// with the duration of the whole file.
TEST_F(LibraryFollowsDisk, ALargeFileWrittenSlowlyIsAddedOnceWhole) {
  ASSERT_TRUE(Start());
  constexpr std::uint32_t kData = 100u * 1024 * 1024;  // 44.1 kHz, 16 bits, stereo: 594.43 s
  std::string head = "RIFF";
  PutLe(head, kData + 36, 4);
  head += "WAVEfmt ";
  PutLe(head, 16, 4);
  PutLe(head, 1, 2);
  PutLe(head, 2, 2);
  PutLe(head, 44100, 4);
  PutLe(head, 44100 * 4, 4);
  PutLe(head, 4, 2);
  PutLe(head, 16, 2);
  head += "data";
  PutLe(head, kData, 4);
  std::uint32_t counter = library::SystemUpdateID();
  {
    std::ofstream out(music + "/long.wav", std::ios::binary);
    out << head << std::flush;
    const std::string chunk(kData / 30, '\0');
    for (int i = 0; i < 30; ++i) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      out.flush();
      window->PumpUntil(
          *app, [] { return false; }, std::chrono::milliseconds(100));
      EXPECT_EQ(LibraryTracks(music + "/long.wav"), 0) << "not before its close";
    }
    out.write(chunk.data(), static_cast<std::streamsize>(kData - 30 * chunk.size()));
  }
  // The counter goes up once the change is stored; a second addition would
  // raise it again within the debounce time that follows.
  ASSERT_TRUE(window->PumpUntil(
      *app, [&] { return LibraryTracks(music + "/long.wav") == 1 && library::SystemUpdateID() != counter; }));
  window->PumpUntil(
      *app, [] { return false; }, std::chrono::milliseconds(1500));
  std::optional<std::string> duration = library::LibraryQueryText(
      "SELECT DURATION from DETAILS where PATH = '%q' and MIME is not null", (music + "/long.wav").c_str());
  ASSERT_TRUE(duration);
  EXPECT_EQ(duration->substr(0, 7), "0:09:54") << *duration;
  EXPECT_EQ(library::SystemUpdateID(), counter + 1) << "added once";
  app->Exit();
}

// A shared folder whose storage is not mounted at start (the music folder on
// a disk or share mounted later) stays listed (and saved), keeps its library
// entries, is shown unavailable, and is watched and scanned once it is
// mounted.
TEST_F(LibraryFollowsDisk, AMissingFolderStaysAndIsScannedWhenMounted) {
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  std::string point = data.path() + "/nas";
  std::string shared = point + "/Music";
  fs::create_directories(point);
  ASSERT_EQ(mount("tmpfs", point.c_str(), "tmpfs", 0, "size=4m"), 0) << strerror(errno);
  fs::create_directories(shared);
  fs::copy_file(kFixture, shared + "/kept.flac");

  AppOptions options = Options();
  options.watchMounts = true;
  ASSERT_TRUE(Start(options));
  ASSERT_EQ(app->AddSharedFolder(shared), 1);
  ASSERT_TRUE(Settle());
  ASSERT_EQ(LibraryTracks(shared + "/kept.flac"), 1);
  app->Exit();

  ASSERT_EQ(umount2(point.c_str(), 0), 0) << strerror(errno);
  ASSERT_TRUE(Start(options));
  EXPECT_TRUE(Contains(SharedPaths(), shared));
  EXPECT_EQ(app->UnavailableFolders(), std::vector<std::string>{shared});
  EXPECT_EQ(LibraryTracks(shared + "/kept.flac"), 1) << "entries stay while the folder is away";
  bool shownUnavailable = false;
  for (const FolderRow& row : window->Rows())
    if (row.path == shared) shownUnavailable = row.open == Lookup("folder_unavailable");
  EXPECT_TRUE(shownUnavailable);
  app->Exit();
  // Saved with the list, so the next start still knows it.
  std::vector<std::string> saved;
  ReadSharedList(appFolder + "/SharedListFile.dat",
                 [&](const std::string& path, std::int32_t) { saved.push_back(path); });
  EXPECT_TRUE(Contains(saved, shared));

  ASSERT_TRUE(Start(options));
  std::string staging = data.path() + "/staging";
  fs::create_directories(staging);
  ASSERT_EQ(mount("tmpfs", staging.c_str(), "tmpfs", 0, "size=4m"), 0) << strerror(errno);
  fs::create_directories(staging + "/Music");
  fs::copy_file(kFixture, staging + "/Music/kept.flac");
  fs::copy_file(kFixture, staging + "/Music/new.flac");
  ASSERT_EQ(mount(staging.c_str(), point.c_str(), nullptr, MS_MOVE, nullptr), 0) << strerror(errno);
  ASSERT_TRUE(window->PumpUntil(*app, [&] {
    return app->UnavailableFolders().empty() && !core::LibraryJobBusy() && LibraryTracks(shared + "/new.flac") == 1;
  }));
  EXPECT_EQ(LibraryTracks(shared + "/kept.flac"), 1);
  bool shownAvailable = false;
  for (const FolderRow& row : window->Rows())
    if (row.path == shared) shownAvailable = row.open == ">>";
  EXPECT_TRUE(shownAvailable);
  // Watched from now on.
  fs::copy_file(kFixture, shared + "/later.flac");
  EXPECT_TRUE(window->PumpUntil(*app, [&] { return LibraryTracks(shared + "/later.flac") == 1; }));
  app->Exit();
  umount2(point.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace shell
