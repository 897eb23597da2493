// The application driven through the headless window: start-up with and
// without a usable library, restart, refusals while a job runs, the exit
// sequence, folder job batches, overlap refusals, folder removal, the
// drive notifier and the single-instance rule.
//
// The network service starts here, so this runs in the private network
// namespace of the NETNS main, with a client host for an interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/server.h"
#include "library/database.h"
#include "shell/app.h"
#include "shell/headless_window.h"
#include "shell/language_xml.h"
#include "shell/profile_file.h"
#include "shell/single_instance.h"
#include "tests/shell/fake_firewall.h"
#include "tests/shell/shell_test_helpers.h"
#include "tests/support/client_host.h"
#include "tests/support/test_support.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using testing_helpers::FakeFirewall;
using testing_helpers::ReadAll;
using testing_helpers::ScopedEnv;

const std::string kFixture = std::string(ZMS_SOURCE_DIR) + "/tests/fixtures/metadata/flac_tagged.flac";

// The application with two test handles: a scan can be held inside its
// first entry (so a library job stays busy), and the folders whose jobs
// started are recorded.
class TestApp final : public ZanthMediaServerApp {
 public:
  using ZanthMediaServerApp::ZanthMediaServerApp;

  int OnScanEntry(const char* path, int value) override {
    {
      std::unique_lock lock(mutex_);
      ++entries_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
    }
    return ZanthMediaServerApp::OnScanEntry(path, value);
  }
  void OnJobStatus(const char* path, int status, int value) override {
    if (status == 1 && path) {
      std::lock_guard lock(mutex_);
      started_.emplace_back(path);
    }
    ZanthMediaServerApp::OnJobStatus(path, status, value);
  }
  void Hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    changed_.notify_all();
  }
  bool WaitForEntry() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entries_ > 0; });
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  int entries_ = 0;
  std::vector<std::string> started_;
};

std::string Message(const char* key) { return std::string(Lookup("server_title")) + ": " + Lookup(key); }

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Tracks and folder objects of the library at or below `folder`.
int LibraryRowsUnder(const std::string& folder) {
  return library::LibraryQueryInt(
      "SELECT count(*) from DETAILS where (PATH = '%q' or PATH like '%q/%%') and (MIME is not null or TITLE = '%q')",
      folder.c_str(), folder.c_str(), std::string(core::LastPathComponent(folder)).c_str());
}

// 1 when the library holds the track `file` (group containers made for it
// carry its path too, without a MIME type).
int LibraryTracks(const std::string& file) {
  return library::LibraryQueryInt("SELECT count(*) from DETAILS where PATH = '%q' and MIME is not null", file.c_str());
}

std::vector<std::string> SharedPaths() {
  std::vector<std::string> paths;
  for (const core::MediaFolder& folder : core::MediaFolders()) paths.push_back(folder.path);
  return paths;
}

void MakeMusicFolder(const std::string& path) {
  fs::create_directories(path);
  fs::copy_file(kFixture, path + "/song.flac", fs::copy_options::overwrite_existing);
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client.ok());
    core::ClearMediaFolders();
    oldFolder = fs::current_path();
    fs::current_path(work.path());  // files.db goes to the working folder
    MakeMusicFolder(music);
  }
  void TearDown() override {
    fs::current_path(oldFolder);
    core::ClearMediaFolders();
  }

  AppOptions Options() {
    AppOptions options;
    options.appFolder = appFolder;
    options.resourceFolder = std::string(ZMS_SOURCE_DIR) + "/resources";
    options.firewall = &firewall;
    options.defaultFolders = {music};
    options.watchAddresses = false;
    options.watchMounts = false;
    return options;
  }

  // Handles the window's messages until no job or batch runs and the
  // network service runs.
  static bool Settle(HeadlessWindow& window, ZanthMediaServerApp& app) {
    return window.PumpUntil(app,
                            [&] { return !core::LibraryJobBusy() && !app.BatchRunning() && core::NetworkRunning(); });
  }

  // One start that ends with the server running, then the exit sequence.
  void StartSettleAndExit(const std::function<void(HeadlessWindow&, TestApp&)>& whileRunning = {}) {
    HeadlessWindow window(false);
    TestApp app(window, Options());
    ASSERT_EQ(app.Initialize("en"), 0);
    ASSERT_TRUE(Settle(window, app));
    if (whileRunning) whileRunning(window, app);
    app.Exit();
  }

  // A UDP socket on the client host that receives the SSDP group.
  int SsdpListener() {
    int fd = client.Socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1900);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ip_mreq group{};
    group.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    group.imr_interface.s_addr = inet_addr(client.clientAddress().c_str());
    EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0);
    timeval wait{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
  }

  // Datagrams received within `seconds` (stops early after an idle gap
  // once something arrived).
  static std::string Receive(int fd, int seconds) {
    std::string all;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      char buffer[2048];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0)
        all.append(buffer, static_cast<std::size_t>(n));
      else if (!all.empty())
        break;
    }
    return all;
  }

  // True when a TCP connection from the client host to the server's port
  // is accepted.
  bool Accepts(int port) {
    platform::UniqueFd fd(client.Socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = inet_addr(client.serverAddress().c_str());
    return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  testing_support::ClientHost client;
  testing_support::TempDir data;
  testing_support::TempDir work;
  ScopedEnv xdg{"XDG_DATA_HOME", data.path().c_str()};
  std::string appFolder = data.path() + "/Tolvan/Lumo Streaming Server";
  std::string music = data.path() + "/Music";
  FakeFirewall firewall;
  fs::path oldFolder;
};

TEST_F(AppTest, FirstStartRebuildsTheLibraryThenStartsTheNetwork) {
  firewall.state = FirewallBackend::State::Active;
  HeadlessWindow window(false);
  TestApp app(window, Options());
  ASSERT_EQ(app.Initialize("en"), 0);
  // The rebuild runs first: the network waits for its end.
  EXPECT_FALSE(core::NetworkRunning());
  EXPECT_EQ(window.Control(control::kStatusLamp)->colour, kLampStopped);
  ASSERT_TRUE(Settle(window, app));

  EXPECT_EQ(library::LibraryCheck(), 1);
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);
  EXPECT_EQ(window.Control(control::kStatusLamp)->colour, kLampRunning);
  std::string status = *window.GetText(control::kStatusText);
  EXPECT_EQ(status, app.settings().serverName + " - " + Lookup("server_status_on"));
  EXPECT_EQ(window.GetText(control::kScanText), Lookup("db_scan_complete"));
  EXPECT_EQ(window.GetText(control::kVersion), "v0.4.7.0");
  std::vector<FolderRow> rows = window.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, music);
  EXPECT_EQ(rows[0].name, "Music");
  // Language files came from the resources; the firewall was asked for the
  // HTTP port and the discovery port.
  EXPECT_TRUE(fs::exists(appFolder + "/language_en.xml"));
  EXPECT_TRUE(Contains(firewall.calls, "add 5500/tcp LUMO_STREAMING_SERVER_TCP"));
  EXPECT_TRUE(Contains(firewall.calls, "add 1900/udp LUMO_STREAMING_SERVER_UDP"));
  EXPECT_TRUE(window.Messages().empty()) << window.Messages().front();
  app.Exit();
  EXPECT_FALSE(core::NetworkRunning());
}

TEST_F(AppTest, LaterStartsUseTheLibraryUnlessARebuildIsAskedFor) {
  // First start: rebuild, then ask for a rebuild at every start.
  StartSettleAndExit([](HeadlessWindow& window, TestApp& app) {
    app.OnCommand(control::kStartLibraryRebuild);
    EXPECT_EQ(window.GetCheck(control::kStartLibraryRebuild), 1);
  });
  for (int start = 0; start < 2; ++start) {
    HeadlessWindow window(false);
    TestApp app(window, Options());
    ASSERT_EQ(app.Initialize("en"), 0);
    EXPECT_EQ(app.settings().startLibraryRebuild, 1);
    EXPECT_FALSE(core::NetworkRunning()) << "start " << start << " rebuilds first";
    ASSERT_TRUE(Settle(window, app));
    EXPECT_TRUE(Contains(app.Started(), music));
    EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);
    if (start == 1) app.OnCommand(control::kStartLibraryRebuild);  // switched off again
    app.Exit();
  }
  // A current library without the rebuild switch: the network starts at once.
  HeadlessWindow window(false);
  TestApp app(window, Options());
  ASSERT_EQ(app.Initialize("en"), 0);
  EXPECT_TRUE(core::NetworkRunning());
  EXPECT_FALSE(core::LibraryJobBusy());
  EXPECT_TRUE(app.Started().empty());
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);
  app.Exit();
}

TEST_F(AppTest, RestartStopsAndStartsOnTheBoxPort) {
  HeadlessWindow window(false);
  TestApp app(window, Options());
  ASSERT_EQ(app.Initialize("en"), 0);
  ASSERT_TRUE(Settle(window, app));
  EXPECT_TRUE(Accepts(5500));

  // A port typed into the box is used by the next start as it stands
  // (1024 passes the start rule, though not the settings rule).
  window.SetText(control::kServerPort, "1024");
  EXPECT_EQ(app.RestartServer(), 0);
  EXPECT_TRUE(core::NetworkRunning());
  EXPECT_EQ(core::HttpPort(), 1024);
  EXPECT_TRUE(Accepts(1024));
  EXPECT_FALSE(Accepts(5500));
  EXPECT_EQ(window.Messages(), std::vector<std::string>{Message("server_restart")});

  // A box outside the start rule falls back to 5500.
  window.SetText(control::kServerPort, "70000");
  app.OnCommand(control::kRestart);
  EXPECT_EQ(core::HttpPort(), 5500);
  EXPECT_TRUE(Accepts(5500));
  app.Exit();
}

TEST_F(AppTest, RebuildAndResetAreRefusedWhileAJobRuns) {
  HeadlessWindow window(false);
  TestApp app(window, Options());
  ASSERT_EQ(app.Initialize("en"), 0);
  ASSERT_TRUE(Settle(window, app));

  std::string extra = data.path() + "/Extra";
  MakeMusicFolder(extra);
  app.Hold(true);
  ASSERT_EQ(app.AddSharedFolder(extra), 1);
  ASSERT_TRUE(app.WaitForEntry());
  ASSERT_TRUE(core::LibraryJobBusy());
  window.ClearMessages();

  EXPECT_EQ(app.RebuildCommand(), -1);
  EXPECT_EQ(app.ResetCommand(), 0);
  app.OnCommand(control::kRestart);  // skipped without a message
  app.OnCommand(control::kClearLibrary);
  EXPECT_EQ(window.Messages(), (std::vector<std::string>{Message("db_already_used"), Message("db_already_used")}));
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);

  app.Hold(false);
  ASSERT_TRUE(Settle(window, app));
  EXPECT_EQ(LibraryTracks(extra + "/song.flac"), 1);

  // Idle, the reset asks first; the headless answer No leaves the library.
  window.ClearMessages();
  EXPECT_EQ(app.ResetCommand(), 0);
  ASSERT_EQ(window.Messages().size(), 1u);
  EXPECT_NE(window.Messages()[0].find(Lookup("db_clear_all")), std::string::npos);
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);

  // Idle, the rebuild stops the network and scans every folder again.
  EXPECT_EQ(app.RebuildCommand(), 0);
  EXPECT_FALSE(core::NetworkRunning());
  ASSERT_TRUE(Settle(window, app));
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);
  EXPECT_EQ(LibraryTracks(extra + "/song.flac"), 1);
  app.Exit();
}

TEST_F(AppTest, ExitSavesSettingsAndFoldersAndSaysByebye) {
  HeadlessWindow window(false);
  TestApp app(window, Options());
  ASSERT_EQ(app.Initialize("en"), 0);
  ASSERT_TRUE(Settle(window, app));
  window.SetText(control::kServerName, "Den & Study");
  window.SetText(control::kServerPort, "8200");
  app.OnCommand(control::kStartUpdateCheck);  // 1 -> 0

  platform::UniqueFd ssdp(SsdpListener());
  Receive(ssdp.get(), 1);  // whatever was on its way
  app.Exit();
  EXPECT_FALSE(core::NetworkRunning());
  std::string sent = Receive(ssdp.get(), 5);
  EXPECT_NE(sent.find("ssdp:byebye"), std::string::npos) << sent;

  ProfileList profile(appFolder + "/ProfileListFile.dat");
  profile.LoadProfile();
  std::string name;
  int port = 0, updates = -1;
  EXPECT_TRUE(profile.GetText("ServerName", name));
  EXPECT_EQ(name, "Den & Study");
  EXPECT_TRUE(profile.GetNumber("ServerPort", port));
  EXPECT_EQ(port, 8200);
  EXPECT_TRUE(profile.GetNumber("StartUpdateCheck", updates));
  EXPECT_EQ(updates, 0);
  std::string list = ReadAll(appFolder + "/SharedListFile.dat");
  EXPECT_NE(list.find(music), std::string::npos);
  // The instance lock is free again.
  SingleInstance next;
  EXPECT_TRUE(next.Acquire(appFolder, {}));
}

TEST_F(AppTest, DroppedFoldersRunAsOneBatchAndFilesAreIgnored) {
  HeadlessWindow window(false);
  TestApp app(window, Options());
  ASSERT_EQ(app.Initialize("en"), 0);
  ASSERT_TRUE(Settle(window, app));

  std::vector<std::string> folders = {data.path() + "/drop/A", data.path() + "/drop/B", data.path() + "/drop/C"};
  for (const auto& f : folders) MakeMusicFolder(f);
  std::string file = data.path() + "/drop/A/song.flac";
  app.OnDropFiles({folders[0], file, folders[1], folders[2]});
  EXPECT_TRUE(app.BatchRunning());
  ASSERT_TRUE(Settle(window, app));

  std::vector<std::string> started;
  for (const std::string& path : app.Started())
    if (path != music) started.push_back(path);
  EXPECT_EQ(started, folders);
  for (const auto& f : folders) {
    EXPECT_EQ(LibraryTracks(f + "/song.flac"), 1) << f;
    EXPECT_TRUE(Contains(SharedPaths(), f)) << f;
  }
  EXPECT_FALSE(Contains(SharedPaths(), file));
  for (int id :
       {control::kRestart, control::kRebuild, control::kAddFolder, control::kRemoveFolders, control::kClearLibrary})
    EXPECT_TRUE(window.Control(id)->enabled) << id;
  EXPECT_FALSE(window.Control(control::kStopScan)->visible);
  EXPECT_EQ(window.GetText(control::kScanText), Lookup("db_scan_complete"));
  EXPECT_EQ(window.Rows().size(), 4u);
  EXPECT_TRUE(window.Messages().empty());
  // The folder list was saved after the batch.
  std::string list = ReadAll(appFolder + "/SharedListFile.dat");
  EXPECT_NE(list.find(folders[2]), std::string::npos);

  // Only files dropped: the empty batch ends at once with the server running.
  app.OnDropFiles({file});
  ASSERT_TRUE(Settle(window, app));
  EXPECT_EQ(SharedPaths().size(), 4u);
  app.Exit();
}

TEST_F(AppTest, OverlappingAndInvalidFoldersAreRefused) {
  HeadlessWindow window(false);
  TestApp app(window, Options());
  ASSERT_EQ(app.Initialize("en"), 0);
  ASSERT_TRUE(Settle(window, app));

  std::string root = data.path() + "/ov";
  for (const char* f : {"/Music", "/other/Music", "/Music/Jazz", "/Music2/x", "/music", "2/Music"})
    fs::create_directories(root + f);
  testing_helpers::WriteAll(root + "/file.txt", "x");
  ASSERT_EQ(app.AddSharedFolder(root + "/Music"), 1);
  ASSERT_TRUE(Settle(window, app));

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
      {root + "/Music/", -3, overlap(root + "/Music")},      // the trailing "/" is dropped
      {root + "/Music2", 1, ""},                             // a different name
      {root + "/Music2/x", -3, overlap(root + "/Music")},    // ".../Music" is a prefix of the text
      {root + "/music", 1, ""},                              // names differ by case
      {root + "/file.txt", -1, Message("text_add_folder_not_file")},
      {root + "/missing.dir", -1, Message("text_add_folder_not_file")},
      {"/ab", -1, Message("text_add_folder_not_file")},
  };
  for (const Case& c : cases) {
    window.ClearMessages();
    EXPECT_EQ(app.AddSharedFolder(c.path), c.result) << c.path;
    ASSERT_TRUE(Settle(window, app)) << c.path;  // refusals end with the server running as well
    std::vector<std::string> expected;
    if (!c.message.empty()) expected.push_back(c.message);
    EXPECT_EQ(window.Messages(), expected) << c.path;
    EXPECT_EQ(Contains(SharedPaths(), NormaliseFolderPath(c.path)), c.result == 1 || c.path == root + "/Music/")
        << c.path;
  }
  app.Exit();
}

TEST_F(AppTest, RemovingAFolderRemovesItsLibraryRows) {
  HeadlessWindow window(false);
  TestApp app(window, Options());
  ASSERT_EQ(app.Initialize("en"), 0);
  ASSERT_TRUE(Settle(window, app));
  std::string other = data.path() + "/Other";
  MakeMusicFolder(other);
  ASSERT_EQ(app.AddSharedFolder(other), 1);
  ASSERT_TRUE(Settle(window, app));
  ASSERT_EQ(LibraryTracks(music + "/song.flac"), 1);
  ASSERT_EQ(LibraryTracks(other + "/song.flac"), 1);
  ASSERT_EQ(LibraryRowsUnder(music), 2);  // the folder object and the track

  std::vector<FolderRow> rows = window.Rows();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].path == music) window.SelectRow(i);
  app.OnCommand(control::kRemoveFolders);
  ASSERT_TRUE(Settle(window, app));
  EXPECT_EQ(LibraryRowsUnder(music), 0);
  EXPECT_EQ(LibraryTracks(other + "/song.flac"), 1);
  EXPECT_EQ(SharedPaths(), std::vector<std::string>{other});
  ASSERT_EQ(window.Rows().size(), 1u);
  EXPECT_EQ(window.Rows()[0].path, other);
  app.Exit();
  std::string list = ReadAll(appFolder + "/SharedListFile.dat");
  EXPECT_EQ(list.find(music + std::string(1, '\0')), std::string::npos);
  EXPECT_NE(list.find(other), std::string::npos);
}

TEST_F(AppTest, SelectedRowsAreRemovedTopFirstAsOneBatch) {
  HeadlessWindow window(false);
  TestApp app(window, Options());
  ASSERT_EQ(app.Initialize("en"), 0);
  ASSERT_TRUE(Settle(window, app));
  std::vector<std::string> folders = {data.path() + "/r/A", data.path() + "/r/B"};
  for (const auto& f : folders) MakeMusicFolder(f);
  app.OnDropFiles(folders);
  ASSERT_TRUE(Settle(window, app));
  ASSERT_EQ(window.Rows().size(), 3u);

  std::size_t before = app.Started().size();
  std::vector<FolderRow> rows = window.Rows();
  std::vector<std::string> selected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].path == music || rows[i].path == folders[1]) {
      window.SelectRow(i);
      selected.push_back(rows[i].path);
    }
  }
  app.OnCommand(control::kRemoveFolders);
  // A second batch is refused while this one runs.
  window.ClearMessages();
  app.OnCommand(control::kRemoveFolders);
  EXPECT_EQ(window.Messages(), std::vector<std::string>{Message("db_already_used")});
  ASSERT_TRUE(Settle(window, app));
  std::vector<std::string> started = app.Started();
  EXPECT_EQ(std::vector<std::string>(started.begin() + static_cast<std::ptrdiff_t>(before), started.end()), selected);
  EXPECT_EQ(SharedPaths(), std::vector<std::string>{folders[0]});
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 0);
  EXPECT_EQ(LibraryTracks(folders[1] + "/song.flac"), 0);
  EXPECT_EQ(LibraryTracks(folders[0] + "/song.flac"), 1);
  app.Exit();
}

TEST_F(AppTest, StopScanEndsTheJobAndStartsTheServer) {
  HeadlessWindow window(false);
  TestApp app(window, Options());
  ASSERT_EQ(app.Initialize("en"), 0);
  ASSERT_TRUE(Settle(window, app));
  std::string extra = data.path() + "/Extra";
  MakeMusicFolder(extra);
  app.Hold(true);
  ASSERT_EQ(app.AddSharedFolder(extra), 1);
  ASSERT_TRUE(app.WaitForEntry());
  ASSERT_TRUE(window.PumpUntil(app, [&] { return !window.Control(control::kRestart)->enabled; }));
  EXPECT_TRUE(window.Control(control::kStopScan)->visible);
  EXPECT_FALSE(core::NetworkRunning());
  // The abort waits for the held scan: let it go a moment later.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    app.Hold(false);
  });
  app.OnCommand(control::kStopScan);
  release.join();
  EXPECT_FALSE(core::LibraryJobBusy());
  ASSERT_TRUE(Settle(window, app));
  EXPECT_TRUE(window.Control(control::kRestart)->enabled);
  EXPECT_FALSE(window.Control(control::kStopScan)->visible);
  EXPECT_EQ(LibraryTracks(extra + "/song.flac"), 0);  // stopped before the file
  app.Exit();
}

TEST_F(AppTest, ConnectionEventsColourTheLamp) {
  HeadlessWindow window(false);
  TestApp app(window, Options());
  ASSERT_EQ(app.Initialize("en"), 0);
  ASSERT_TRUE(Settle(window, app));
  app.OnConnectionEvent("10.0.0.2", 0, 0);
  EXPECT_EQ(window.Control(control::kStatusLamp)->colour, kLampBusy);
  app.OnConnectionEvent("10.0.0.2", 1, 0);
  EXPECT_EQ(window.Control(control::kStatusLamp)->colour, kLampRunning);
  app.OnConnectionEvent("10.0.0.2", 1, 0);  // a late close never makes the count negative
  EXPECT_EQ(app.ConnectionCount(), 0);
  app.Exit();
}

TEST_F(AppTest, ASecondStartShowsTheTrayWindowOrReportsTheRunningServer) {
  HeadlessWindow window(false);
  TestApp app(window, Options());
  ASSERT_EQ(app.Initialize("en"), 0);
  ASSERT_TRUE(Settle(window, app));

  // In this process: the lock is held.
  {
    SingleInstance other;
    EXPECT_FALSE(other.Acquire(appFolder, {}));
  }
  const std::string program = std::string(ZMS_BINARY_DIR) + "/shell/ZanthMediaServer";
  auto start = [&](int* status) {
    return testing_support::RunCapture({"sh", "-c", "exec timeout 30 '" + program + "' --headless 2>&1"}, status);
  };
  // The window is shown: the second start reports the running server.
  int status = -1;
  std::string output = start(&status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(output.find(Message("server_already_running")), std::string::npos) << output;

  // The window sits in the tray: it is shown again and the second start
  // ends quietly.
  window.ToTray();
  output = start(&status);
  EXPECT_EQ(status, 255);
  EXPECT_EQ(output.find("server_already_running"), std::string::npos) << output;
  EXPECT_TRUE(window.PumpUntil(app, [&] { return window.MainWindowVisible(); }));
  app.Exit();
}

TEST_F(AppTest, FailedInitialisationEndsWithItsMessageAndSavesNothing) {
  struct Case {
    const char* name;
    std::function<void(HeadlessWindow&, AppOptions&)> arrange;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"no application folder",
       [](HeadlessWindow&, AppOptions& o) { o.appFolder.reset(); },
       {std::string(kServerTitle) + ": Error Occurred 2"}},
      {"no language file",
       [](HeadlessWindow&, AppOptions& o) { o.resourceFolder = "/nonexistent"; },
       {std::string(kServerTitle) + ": Error Occurred 2"}},
      {"windows cannot be made",
       [](HeadlessWindow& w, AppOptions&) { w.FailWindowCreation(); },
       {"Lumo Streaming Server: Error Occurred 3"}},
      {"a control is missing", [](HeadlessWindow& w, AppOptions&) { w.RemoveControl(control::kScanText); }, {}},
      {"no folder to share",
       [](HeadlessWindow&, AppOptions& o) { o.defaultFolders = {"/nonexistent/Music"}; },
       {"Lumo Streaming Server: Getting Windows Common Music folder path failed"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(data.path() + "/Tolvan");
    HeadlessWindow window(false);
    AppOptions options = Options();
    c.arrange(window, options);
    {
      TestApp app(window, options);
      EXPECT_LT(app.Initialize("en"), 0) << c.name;
      EXPECT_FALSE(core::NetworkRunning()) << c.name;
    }
    EXPECT_EQ(window.Messages(), c.messages) << c.name;
    EXPECT_FALSE(fs::exists(appFolder + "/ProfileListFile.dat")) << c.name;
    EXPECT_FALSE(fs::exists(appFolder + "/SharedListFile.dat")) << c.name;
  }
}

TEST_F(AppTest, NameAndPortBoxesRestartOnlyWhenChanged) {
  HeadlessWindow window(false);
  TestApp app(window, Options());
  ASSERT_EQ(app.Initialize("en"), 0);
  ASSERT_TRUE(Settle(window, app));
  firewall.calls.clear();

  app.OnNameChange();  // unchanged: no restart
  window.SetText(control::kServerPort, "5500");
  app.OnPortChange();
  EXPECT_TRUE(window.Messages().empty());
  EXPECT_TRUE(firewall.calls.empty());

  window.SetText(control::kServerName, "Kitchen");
  app.OnEditFinished(control::kServerName);
  EXPECT_EQ(core::Identity().friendlyName.view(), "Kitchen");
  EXPECT_EQ(window.Messages(), std::vector<std::string>{Message("server_restart")});
  EXPECT_EQ(*window.GetText(control::kStatusText), "Kitchen - " + std::string(Lookup("server_status_on")));

  // While a job runs a new port is stored and opened but the server keeps
  // its port until the next restart.
  window.ClearMessages();
  app.Hold(true);
  std::string extra = data.path() + "/Extra";
  MakeMusicFolder(extra);
  ASSERT_EQ(app.AddSharedFolder(extra), 1);
  ASSERT_TRUE(app.WaitForEntry());
  firewall.state = FirewallBackend::State::Active;
  window.SetText(control::kServerPort, "5601");
  app.OnEditFinished(control::kServerPort);
  EXPECT_EQ(app.settings().serverPort, 5601);
  EXPECT_TRUE(Contains(firewall.calls, "add 5601/tcp LUMO_STREAMING_SERVER_TCP"));
  EXPECT_TRUE(window.Messages().empty());
  app.Hold(false);
  ASSERT_TRUE(Settle(window, app));
  EXPECT_EQ(core::HttpPort(), 5601);  // the box's port, taken by the start after the scan
  app.Exit();
}

TEST_F(AppTest, AnAddressChangeRestartsTheServerSilently) {
  HeadlessWindow window(false);
  AppOptions options = Options();
  options.watchAddresses = true;
  TestApp app(window, options);
  ASSERT_EQ(app.Initialize("en"), 0);
  ASSERT_TRUE(Settle(window, app));
  auto hasAddress = [](const char* text) {
    core::NetworkInterfaceTable table = core::Interfaces();
    for (int i = 0; i < table.count; ++i)
      if (std::string(table.entries[static_cast<std::size_t>(i)].text) == text) return true;
    return false;
  };
  ASSERT_FALSE(hasAddress("10.79.0.1"));
  ASSERT_EQ(testing_support::Run({"ip", "addr", "add", "10.79.0.1/24", "dev", client.serverDevice()}), 0);
  // The restart rebuilds the interface table.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return hasAddress("10.79.0.1") && core::NetworkRunning(); },
                                         std::chrono::seconds(10)));
  EXPECT_TRUE(window.Messages().empty());
  EXPECT_EQ(window.Control(control::kStatusLamp)->colour, kLampRunning);
  app.Exit();
}

TEST(SingleInstance, OneHolderAnswersShowRequests) {
  testing_support::TempDir dir;
  EXPECT_EQ(AskRunningInstanceToShow(dir.path()), ShowRequest::NoInstance);
  std::atomic<bool> hidden{true};
  SingleInstance first;
  ASSERT_TRUE(first.Acquire(dir.path(), [&] { return hidden.exchange(false); }));
  SingleInstance second;
  EXPECT_FALSE(second.Acquire(dir.path(), {}));
  EXPECT_EQ(AskRunningInstanceToShow(dir.path()), ShowRequest::Restored);
  EXPECT_EQ(AskRunningInstanceToShow(dir.path()), ShowRequest::AlreadyVisible);
  first.Release();
  EXPECT_EQ(AskRunningInstanceToShow(dir.path()), ShowRequest::NoInstance);
  EXPECT_TRUE(second.Acquire(dir.path(), {}));
  // A socket file left behind by a holder that died is replaced.
  second.Release();
  testing_helpers::WriteAll(dir.File(kInstanceSocketName), "");
  SingleInstance third;
  ASSERT_TRUE(third.Acquire(dir.path(), [] { return false; }));
  EXPECT_EQ(AskRunningInstanceToShow(dir.path()), ShowRequest::AlreadyVisible);
}

// A mount point plays the part of a drive: unmounting it parks its shared
// folder and removes the folder's library rows; mounting it again brings
// the folder back and scans it. The mounts are made in a mount namespace
// of this process, private from the machine's.
TEST_F(AppTest, AnUnmountedFolderIsParkedAndRestoredWhenMountedAgain) {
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

  HeadlessWindow window(false);
  AppOptions options = Options();
  options.watchMounts = true;
  TestApp app(window, options);
  ASSERT_EQ(app.Initialize("en"), 0);
  ASSERT_TRUE(Settle(window, app));
  ASSERT_EQ(app.AddSharedFolder(point), 1);
  ASSERT_TRUE(Settle(window, app));
  ASSERT_EQ(LibraryTracks(point + "/track.flac"), 1);
  ASSERT_EQ(LibraryRowsUnder(point), 2);

  ASSERT_EQ(umount2(point.c_str(), 0), 0) << strerror(errno);
  ASSERT_TRUE(window.PumpUntil(app, [&] {
    return app.ParkedFolders() == std::vector<std::string>{point} && !core::LibraryJobBusy() &&
           LibraryRowsUnder(point) == 0;
  }));
  EXPECT_FALSE(Contains(SharedPaths(), point));
  EXPECT_TRUE(Contains(SharedPaths(), music));
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);

  insert();
  ASSERT_TRUE(window.PumpUntil(app, [&] {
    return app.ParkedFolders().empty() && Contains(SharedPaths(), point) && !core::LibraryJobBusy() &&
           core::NetworkRunning() && LibraryTracks(point + "/track.flac") == 1;
  }));
  std::size_t rowsForPoint = 0;
  for (const FolderRow& row : window.Rows()) rowsForPoint += row.path == point;
  EXPECT_EQ(rowsForPoint, 1u);
  EXPECT_TRUE(window.Messages().empty());
  app.Exit();
  umount2(point.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace shell
