// The shared-folder list driven through the application: batches of
// dropped and removed folders, overlap and path refusals, the removal of a
// folder's library rows, stopping a scan, and the parking of a folder whose
// mount point goes away.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "shell/folder_jobs.h"
#include "tests/shell/app_test_fixture.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using SharedFoldersTest = testing_helpers::AppTest;
using testing_helpers::Contains;
using testing_helpers::kFixture;
using testing_helpers::LibraryRowsUnder;
using testing_helpers::LibraryTracks;
using testing_helpers::MakeMusicFolder;
using testing_helpers::Message;
using testing_helpers::ReadAll;
using testing_helpers::SharedPaths;
using testing_helpers::TestApp;

TEST_F(SharedFoldersTest, DroppedFoldersRunAsOneBatchAndFilesAreIgnored) {
  ASSERT_TRUE(Start());

  std::vector<std::string> folders = {data.path() + "/drop/A", data.path() + "/drop/B", data.path() + "/drop/C"};
  for (const auto& f : folders) MakeMusicFolder(f);
  std::string file = data.path() + "/drop/A/song.flac";
  app->OnDropFiles({folders[0], file, folders[1], folders[2]});
  EXPECT_TRUE(app->BatchRunning());
  ASSERT_TRUE(Settle());

  std::vector<std::string> started;
  for (const std::string& path : app->Started())
    if (path != music) started.push_back(path);
  EXPECT_EQ(started, folders);
  for (const auto& f : folders) {
    EXPECT_EQ(LibraryTracks(f + "/song.flac"), 1) << f;
    EXPECT_TRUE(Contains(SharedPaths(), f)) << f;
  }
  EXPECT_FALSE(Contains(SharedPaths(), file));
  for (int id :
       {control::kRestart, control::kRebuild, control::kAddFolder, control::kRemoveFolders, control::kClearLibrary})
    EXPECT_TRUE(window->Control(id)->enabled) << id;
  EXPECT_FALSE(window->Control(control::kStopScan)->visible);
  EXPECT_EQ(window->GetText(control::kScanText), Lookup("db_scan_complete"));
  EXPECT_EQ(window->Rows().size(), 4u);
  EXPECT_TRUE(window->Messages().empty());
  // The folder list was saved after the batch.
  std::string list = ReadAll(appFolder + "/SharedListFile.dat");
  EXPECT_NE(list.find(folders[2]), std::string::npos);

  // Only files dropped: the empty batch ends at once with the server running.
  app->OnDropFiles({file});
  ASSERT_TRUE(Settle());
  EXPECT_EQ(SharedPaths().size(), 4u);
  app->Exit();
}

TEST_F(SharedFoldersTest, OverlappingAndInvalidFoldersAreRefused) {
  ASSERT_TRUE(Start());

  std::string root = data.path() + "/ov";
  for (const char* f : {"/Music", "/other/Music", "/Music/Jazz", "/Music2/x", "/music", "2/Music"})
    fs::create_directories(root + f);
  testing_helpers::WriteAll(root + "/file.txt", "x");
  ASSERT_EQ(app->AddSharedFolder(root + "/Music"), 1);
  ASSERT_TRUE(Settle());

  auto overlap = [&](const std::string& existing) {
    return std::string(Lookup("server_title")) + ": " + Lookup("text_add_shared_folder_failed") + "\r\n<" + existing +
           ">";
  };
  struct Case {
    std::string path;
    int result;
    std::string message;  // empty: accepted without a message
  };
  const Case cases[] = {
      {root + "2/Music", -3, overlap(root + "/Music")},      // same depth and last name
      {root + "/other/Music", 1, ""},                        // same last name, other depth
      {root + "/Music/Jazz", -3, overlap(root + "/Music")},  // nested
      {root + "/Music/", 0, ""},                             // shared already: the trailing "/" is dropped
      {root + "/Music", 0, ""},                              // shared already
      {root + "/Music2", 1, ""},                             // a different name
      {root + "/Music2/x", -3, overlap(root + "/Music")},    // ".../Music" is a prefix of the text
      {root + "/music", 1, ""},                              // names differ by case
      {root + "/file.txt", -1, Message("text_add_folder_not_file")},
      {root + "/missing.dir", -1, Message("text_add_folder_not_file")},
      {"/ab", -1, Message("text_add_folder_not_file")},
  };
  for (const Case& c : cases) {
    window->ClearMessages();
    EXPECT_EQ(app->AddSharedFolder(c.path), c.result) << c.path;
    ASSERT_TRUE(Settle()) << c.path;  // refusals end with the server running as well
    std::vector<std::string> expected;
    if (!c.message.empty()) expected.push_back(c.message);
    EXPECT_EQ(window->Messages(), expected) << c.path;
    EXPECT_EQ(Contains(SharedPaths(), NormaliseFolderPath(c.path)), c.result >= 0) << c.path;
  }
  app->Exit();
}

// Sharing a folder that is shared already, by every way in, changes
// nothing: no message, the list as it was, and the network service is
// neither stopped nor started again. A refused overlap leaves it alone too.
TEST_F(SharedFoldersTest, AFolderSharedAgainLeavesTheServiceRunning) {
  auto starts = std::make_shared<std::atomic<int>>(0);
  AppOptions options = Options();
  options.serving = [starts](int) { ++*starts; };
  ASSERT_TRUE(Start(options));
  ASSERT_EQ(SharedPaths(), std::vector<std::string>{music});
  const int startsBefore = starts->load();
  ASSERT_GE(startsBefore, 1);

  struct Case {
    const char* name;
    std::function<void()> share;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"direct", [&] { EXPECT_EQ(app->AddSharedFolder(music), 0); }, {}},
      {"trailing slash", [&] { EXPECT_EQ(app->AddSharedFolder(music + "/"), 0); }, {}},
      {"folder dialog (--share)",
       [&] {
         window->QueueFolderChoice(music);
         app->OnCommand(control::kAddFolder);
       },
       {}},
      {"dropped",
       [&] {
         app->OnDropFiles({music, music + "/"});
       },
       {}},
      {"overlap refused",
       [&] { EXPECT_EQ(app->AddSharedFolder(music + "/sub"), -3); },
       {Message("text_add_shared_folder_failed") + "\r\n<" + music + ">"}},
  };
  std::filesystem::create_directories(music + "/sub");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window->ClearMessages();
    c.share();
    EXPECT_TRUE(core::NetworkRunning());
    ASSERT_TRUE(Settle());
    EXPECT_EQ(window->Messages(), c.messages);
    EXPECT_EQ(SharedPaths(), std::vector<std::string>{music});
    EXPECT_EQ(window->Rows().size(), 1u);
    EXPECT_EQ(starts->load(), startsBefore);
  }
  app->Exit();

  // The next start with "--share" of the same folder, as a start script
  // does every time: the service starts once.
  starts->store(0);
  AppOptions again = Options();
  again.serving = [starts](int) { ++*starts; };
  again.foldersFollow = true;
  app.reset();
  window = std::make_unique<HeadlessWindow>(false);
  window->QueueFolderChoice(music);
  window->QueueCommand(control::kAddFolder);
  app = std::make_unique<TestApp>(*window, std::move(again));
  ASSERT_EQ(app->Initialize("en"), 0);
  ASSERT_TRUE(Settle());
  // Queued commands run once the application is idle; pump a little more.
  window->PumpUntil(
      *app, [] { return false; }, std::chrono::milliseconds(300));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(starts->load(), 1);
  EXPECT_EQ(window->Messages(), std::vector<std::string>{});
  EXPECT_EQ(SharedPaths(), std::vector<std::string>{music});
  app->Exit();
}

TEST_F(SharedFoldersTest, RemovingAFolderRemovesItsLibraryRows) {
  ASSERT_TRUE(Start());
  std::string other = data.path() + "/Other";
  MakeMusicFolder(other);
  ASSERT_EQ(app->AddSharedFolder(other), 1);
  ASSERT_TRUE(Settle());
  ASSERT_EQ(LibraryTracks(music + "/song.flac"), 1);
  ASSERT_EQ(LibraryTracks(other + "/song.flac"), 1);
  ASSERT_EQ(LibraryRowsUnder(music), 2);  // the folder object and the track

  std::vector<FolderRow> rows = window->Rows();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].path == music) window->SelectRow(i);
  app->OnCommand(control::kRemoveFolders);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(LibraryRowsUnder(music), 0);
  EXPECT_EQ(LibraryTracks(other + "/song.flac"), 1);
  EXPECT_EQ(SharedPaths(), std::vector<std::string>{other});
  ASSERT_EQ(window->Rows().size(), 1u);
  EXPECT_EQ(window->Rows()[0].path, other);
  app->Exit();
  std::string list = ReadAll(appFolder + "/SharedListFile.dat");
  EXPECT_EQ(list.find(music + std::string(1, '\0')), std::string::npos);
  EXPECT_NE(list.find(other), std::string::npos);
}

TEST_F(SharedFoldersTest, SelectedRowsAreRemovedTopFirstAsOneBatch) {
  ASSERT_TRUE(Start());
  std::vector<std::string> folders = {data.path() + "/r/A", data.path() + "/r/B"};
  for (const auto& f : folders) MakeMusicFolder(f);
  app->OnDropFiles(folders);
  ASSERT_TRUE(Settle());
  ASSERT_EQ(window->Rows().size(), 3u);

  std::size_t before = app->Started().size();
  std::vector<FolderRow> rows = window->Rows();
  std::vector<std::string> selected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].path == music || rows[i].path == folders[1]) {
      window->SelectRow(i);
      selected.push_back(rows[i].path);
    }
  }
  app->OnCommand(control::kRemoveFolders);
  // A second batch is refused while this one runs.
  window->ClearMessages();
  app->OnCommand(control::kRemoveFolders);
  EXPECT_EQ(window->Messages(), std::vector<std::string>{Message("db_already_used")});
  ASSERT_TRUE(Settle());
  std::vector<std::string> started = app->Started();
  EXPECT_EQ(std::vector<std::string>(started.begin() + static_cast<std::ptrdiff_t>(before), started.end()), selected);
  EXPECT_EQ(SharedPaths(), std::vector<std::string>{folders[0]});
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 0);
  EXPECT_EQ(LibraryTracks(folders[1] + "/song.flac"), 0);
  EXPECT_EQ(LibraryTracks(folders[0] + "/song.flac"), 1);
  app->Exit();
}

TEST_F(SharedFoldersTest, StopScanEndsTheJobAndStartsTheServer) {
  ASSERT_TRUE(Start());
  std::string extra = data.path() + "/Extra";
  ASSERT_TRUE(ShareWithHeldScan(extra));
  ASSERT_TRUE(window->PumpUntil(*app, [&] { return !window->Control(control::kRestart)->enabled; }));
  EXPECT_TRUE(window->Control(control::kStopScan)->visible);
  EXPECT_TRUE(core::NetworkRunning()) << "the server keeps serving while a folder is scanned";
  // The abort waits for the held scan: let it go a moment later.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    app->Hold(false);
  });
  app->OnCommand(control::kStopScan);
  release.join();
  EXPECT_FALSE(core::LibraryJobBusy());
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(window->Control(control::kRestart)->enabled);
  EXPECT_FALSE(window->Control(control::kStopScan)->visible);
  EXPECT_EQ(LibraryTracks(extra + "/song.flac"), 0);  // stopped before the file
  app->Exit();
}

// A mount point plays the part of a drive: unmounting it parks its shared
// folder and removes the folder's library rows; mounting it again brings
// the folder back and scans it. The mounts are made in a mount namespace
// of this process, private from the machine's.
TEST_F(SharedFoldersTest, AnUnmountedFolderIsParkedAndRestoredWhenMountedAgain) {
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  std::string point = data.path() + "/usb";
  std::string staging = data.path() + "/staging";
  fs::create_directories(point);
  fs::create_directories(staging);
  // Each "drive" is a tmpfs filled at a staging point and moved into place
  // whole, so the notifier never sees it empty.
  auto insert = [&] {
    ASSERT_EQ(mount("tmpfs", staging.c_str(), "tmpfs", 0, "size=4m"), 0) << strerror(errno);
    fs::copy_file(kFixture, staging + "/track.flac");
    ASSERT_EQ(mount(staging.c_str(), point.c_str(), nullptr, MS_MOVE, nullptr), 0) << strerror(errno);
  };
  insert();

  AppOptions options = Options();
  options.watchMounts = true;
  ASSERT_TRUE(Start(options));
  ASSERT_EQ(app->AddSharedFolder(point), 1);
  ASSERT_TRUE(Settle());
  ASSERT_EQ(LibraryTracks(point + "/track.flac"), 1);
  ASSERT_EQ(LibraryRowsUnder(point), 2);

  ASSERT_EQ(umount2(point.c_str(), 0), 0) << strerror(errno);
  ASSERT_TRUE(window->PumpUntil(*app, [&] {
    return app->ParkedFolders() == std::vector<std::string>{point} && !core::LibraryJobBusy() &&
           LibraryRowsUnder(point) == 0;
  }));
  EXPECT_FALSE(Contains(SharedPaths(), point));
  EXPECT_TRUE(Contains(SharedPaths(), music));
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);
  // Parked, it is still a shared folder: it is saved with the list.
  bool saved = false;
  for (const core::MediaFolder& folder : app->FoldersToSave()) saved = saved || folder.path == point;
  EXPECT_TRUE(saved);

  insert();
  ASSERT_TRUE(window->PumpUntil(*app, [&] {
    return app->ParkedFolders().empty() && Contains(SharedPaths(), point) && !core::LibraryJobBusy() &&
           core::NetworkRunning() && LibraryTracks(point + "/track.flac") == 1;
  }));
  std::size_t rowsForPoint = 0;
  for (const FolderRow& row : window->Rows()) rowsForPoint += row.path == point;
  EXPECT_EQ(rowsForPoint, 1u);
  EXPECT_TRUE(window->Messages().empty());
  app->Exit();
  umount2(point.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace shell
