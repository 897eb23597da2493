// The application object driven through the headless window: the first
// start and the later ones, the exit sequence, the single-instance rule
// between two processes, and the failures that end the initialisation.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "shell/profile_file.h"
#include "shell/single_instance.h"
#include "tests/shell/app_test_fixture.h"
#include "tests/update/update_server.h"
#include "update/ftp_update.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using testing_helpers::AppTest;
using testing_helpers::Contains;
using testing_helpers::LibraryTracks;
using testing_helpers::Message;
using testing_helpers::ReadAll;
using testing_helpers::TestApp;

// A Browse of the root's children from the client host, as a player sends
// it: the whole answer, or nothing when the server did not answer.
std::string BrowseRoot(const testing_support::ClientHost& client) {
  const platform::Ipv4Endpoint server{platform::Ipv4Address::Parse(client.serverAddress()).value(),
                                      static_cast<std::uint16_t>(core::HttpPort())};
  platform::UniqueSocket socket = client.Within([&] { return testing_support::ConnectTcp(server); });
  if (!socket.valid() || !socket.SetTimeouts(std::chrono::seconds(10), std::chrono::seconds(10))) return {};
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0</ObjectID>"
      "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
      "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
  const std::string request = "POST /ctl/ContentDir HTTP/1.0\r\nHost: " + client.serverAddress() + ":" +
                              std::to_string(core::HttpPort()) +
                              "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                              "SOAPAction: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!socket.SendAll(request)) return {};
  return testing_support::ReceiveUntilClosed(socket);
}

// A first start makes the library new and serves it at once: players browse
// what is there while the first scan fills it (held here in its first
// entry), and the library is complete once the scan has ended.
TEST_F(AppTest, FirstStartServesWhileTheFirstScanFillsTheLibrary) {
  firewall.state = FirewallBackend::State::Active;
  window = std::make_unique<HeadlessWindow>(false);
  app = std::make_unique<TestApp>(*window, Options());
  app->Hold(true);
  ASSERT_EQ(app->Initialize("en"), 0);
  ASSERT_TRUE(app->WaitForEntry());
  EXPECT_TRUE(core::LibraryJobBusy());
  EXPECT_TRUE(core::NetworkRunning());
  const std::string answer = BrowseRoot(client);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  // The fixed containers are there; nothing the scan has yet to store.
  EXPECT_NE(answer.find("<NumberReturned>5</NumberReturned>"), std::string::npos) << answer;
  EXPECT_NE(answer.find("FOLDER"), std::string::npos) << answer;
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 0);
  EXPECT_NE(library::LibraryQueryInt("PRAGMA user_version"), library::kLibraryUserVersion);
  app->Hold(false);
  ASSERT_TRUE(Settle());

  EXPECT_EQ(library::LibraryCheck(), 1);
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);
  EXPECT_EQ(window->Control(control::kStatusLamp)->colour, kLampRunning);
  std::string status = *window->GetText(control::kStatusText);
  EXPECT_EQ(status, app->settings().serverName + " - " + Lookup("server_status_on"));
  EXPECT_EQ(window->GetText(control::kScanText), Lookup("db_scan_complete"));
  EXPECT_EQ(window->GetText(control::kVersion), "v0.4.7.0");
  std::vector<FolderRow> rows = window->Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, music);
  EXPECT_EQ(rows[0].name, "Music");
  // Language files came from the resources; the firewall was asked for the
  // HTTP port and the discovery port.
  EXPECT_TRUE(fs::exists(appFolder + "/language_en.xml"));
  EXPECT_TRUE(Contains(firewall.calls, "add 5500/tcp LUMO_STREAMING_SERVER_TCP"));
  EXPECT_TRUE(Contains(firewall.calls, "add 1900/udp LUMO_STREAMING_SERVER_UDP"));
  EXPECT_TRUE(window->Messages().empty()) << window->Messages().front();
  app->Exit();
  EXPECT_FALSE(core::NetworkRunning());
}

TEST_F(AppTest, LaterStartsUseTheLibraryUnlessARebuildIsAskedFor) {
  // First start: rebuild, then ask for a rebuild at every start.
  ASSERT_TRUE(Start());
  app->OnCommand(control::kStartLibraryRebuild);
  EXPECT_EQ(window->GetCheck(control::kStartLibraryRebuild), 1);
  app->Exit();
  for (int start = 0; start < 2; ++start) {
    ASSERT_EQ(Launch(), 0);
    EXPECT_EQ(app->settings().startLibraryRebuild, 1);
    EXPECT_FALSE(core::NetworkRunning()) << "start " << start << " rebuilds first";
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(Contains(app->Started(), music));
    EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);
    if (start == 1) app->OnCommand(control::kStartLibraryRebuild);  // switched off again
    app->Exit();
  }
  // A current library without the rebuild switch: the network starts at
  // once on the library as it is (not recreated: still complete, the track
  // there); a rescan in the background follows the disk.
  ASSERT_EQ(Launch(), 0);
  EXPECT_TRUE(core::NetworkRunning());
  EXPECT_EQ(library::LibraryQueryInt("PRAGMA user_version"), library::kLibraryUserVersion);
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(LibraryTracks(music + "/song.flac"), 1);
  app->Exit();
}

TEST_F(AppTest, ExitSavesSettingsAndFoldersAndSaysByebye) {
  ASSERT_TRUE(Start());
  window->SetText(control::kServerName, "Den & Study");
  window->SetText(control::kServerPort, "8200");
  app->OnCommand(control::kStartUpdateCheck);  // 1 -> 0

  std::optional<platform::UdpSocket> ssdp = SsdpListener();
  Receive(ssdp, 1);  // whatever was on its way
  app->Exit();
  EXPECT_FALSE(core::NetworkRunning());
  std::string sent = Receive(ssdp, 5);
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

TEST_F(AppTest, ASecondStartShowsTheTrayWindowOrReportsTheRunningServer) {
  ASSERT_TRUE(Start());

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
  window->ToTray();
  output = start(&status);
  EXPECT_EQ(status, 255);
  EXPECT_EQ(output.find("server_already_running"), std::string::npos) << output;
  EXPECT_TRUE(window->PumpUntil(*app, [&] { return window->MainWindowVisible(); }));
  app->Exit();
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
       {std::string("Lumo Streaming Server: ") + kNoMusicFolderText}},
  };
  for (const Case& c : cases) {
    fs::remove_all(data.path() + "/Tolvan");
    HeadlessWindow bare(false);
    AppOptions options = Options();
    c.arrange(bare, options);
    {
      TestApp attempt(bare, options);
      EXPECT_LT(attempt.Initialize("en"), 0) << c.name;
      EXPECT_FALSE(core::NetworkRunning()) << c.name;
    }
    EXPECT_EQ(bare.Messages(), c.messages) << c.name;
    EXPECT_FALSE(fs::exists(appFolder + "/ProfileListFile.dat")) << c.name;
    EXPECT_FALSE(fs::exists(appFolder + "/SharedListFile.dat")) << c.name;
  }
}

// A library written by a newer version is left exactly as it is: the start
// ends with its message, in the window and headless (with a failure status).
TEST_F(AppTest, ALibraryOfANewerVersionEndsTheStartUntouched) {
  ASSERT_TRUE(Start());
  const std::string file = fs::absolute(library::LibraryFilePath()).string();
  app->Exit();
  app.reset();
  {
    library::Database other = library::Database::Open(file, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other);
    const std::string newer = "pragma user_version = " + std::to_string(library::kLibraryUserVersion + 1);
    ASSERT_EQ(sqlite3_exec(other.get(), newer.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const std::string before = ReadAll(file);
  const std::string said = "was written by a newer version of the program and is left as it is";

  {
    HeadlessWindow bare(false);
    TestApp attempt(bare, Options());
    EXPECT_EQ(attempt.Initialize("en"), ZanthMediaServerApp::kNewerLibrary);
    EXPECT_FALSE(core::NetworkRunning());
    ASSERT_EQ(bare.Messages().size(), 1u);
    EXPECT_NE(bare.Messages()[0].find(said), std::string::npos) << bare.Messages()[0];
  }
  EXPECT_EQ(ReadAll(file), before);

  const std::string program = std::string(ZMS_BINARY_DIR) + "/shell/ZanthMediaServer";
  int status = -1;
  std::string output =
      testing_support::RunCapture({"sh", "-c", "exec timeout 30 '" + program + "' --headless 2>&1"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find(said), std::string::npos) << output;
  EXPECT_EQ(ReadAll(file), before);
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(file).parent_path()))
    EXPECT_EQ(entry.path().filename().string().find("files.db.broken"), std::string::npos) << entry.path();
}

// With folders given on the command line, a missing default music folder
// is no reason to speak: something will be shared.
TEST_F(AppTest, FoldersFromTheCommandLineNeedNoDefaultFolder) {
  AppOptions options = Options();
  options.defaultFolders = {"/nonexistent/Music"};
  options.foldersFollow = true;
  window = std::make_unique<HeadlessWindow>(false);
  window->QueueFolderChoice(music);
  window->QueueCommand(control::kAddFolder);
  app = std::make_unique<TestApp>(*window, std::move(options));
  ASSERT_EQ(app->Initialize("en"), 0);
  ASSERT_TRUE(window->PumpUntil(*app, [&] {
    return Contains(testing_helpers::SharedPaths(), music) && LibraryTracks(music + "/song.flac") == 1;
  }));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(window->Messages(), std::vector<std::string>{});
  app->Exit();
}

// The "LogLevel" setting (a name or a number) sets every facility's level;
// --verbose raises it to debug at least. The log file shows the result.
TEST_F(AppTest, TheLogLevelComesFromTheSettingAndVerbose) {
  struct Case {
    const char* setting;  // nullptr: not set
    bool verbose;
    core::LogLevel level;
  };
  const Case cases[] = {
      {nullptr, false, core::LogLevel::Error}, {"info", false, core::LogLevel::Info},
      {"DEBUG", false, core::LogLevel::Debug}, {"3", false, core::LogLevel::Warn},
      {"off", false, core::LogLevel::Off},     {"loud", false, core::LogLevel::Error},
      {"9", false, core::LogLevel::Error},     {nullptr, true, core::LogLevel::Debug},
      {"warn", true, core::LogLevel::Debug},   {"maxdebug", true, core::LogLevel::MaxDebug},
  };
  fs::create_directories(appFolder);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(none)") + (c.verbose ? " verbose" : ""));
    fs::remove(appFolder + "/ProfileListFile.dat");
    fs::remove(appFolder + "/log.txt");
    if (c.setting) {
      ProfileList profile(appFolder + "/ProfileListFile.dat");
      profile.LoadProfile();
      ASSERT_EQ(profile.SetText(kKeyLogLevel, c.setting), 1);
      ASSERT_TRUE(profile.SaveProfile());
    }
    AppOptions options = Options();
    options.verbose = c.verbose;
    ASSERT_TRUE(Start(options));
    for (core::Facility facility : {core::Facility::General, core::Facility::Http, core::Facility::Scanner})
      EXPECT_EQ(core::GetLogLevel(facility), c.level);
    const std::string log = fs::exists(appFolder + "/log.txt") ? ReadAll(appFolder + "/log.txt") : "";
    EXPECT_EQ(log.find("general info: server initialised") != std::string::npos, c.level >= core::LogLevel::Info)
        << log;
    app->Exit();
  }
}

TEST_F(AppTest, TheUpdateCommandAsksTheUpdateService) {
  testing_support::TempDir published;
  testing_support::UpdateServer service(client, published.path());
  ASSERT_TRUE(service.ok());
  service.Put(std::string("update/server/linux/") + update::DescriptorName(), "[SERVER]\nversion=99.0.0.0\n");
  ASSERT_TRUE(Start());
  auto answer = [&](int command) {
    window->ClearMessages();
    window->QueueCommand(command);
    EXPECT_TRUE(window->PumpUntil(*app, [&] { return !window->Messages().empty(); }));
    return window->Messages();
  };
  // Without an update source nothing is asked: this is the newest version.
  EXPECT_EQ(answer(control::kCheckUpdate), std::vector<std::string>{Message("firmware_recently_version")});
  EXPECT_TRUE(service.Requests().empty());
  // With one, the newer version is offered; without windows the answer is
  // No and the server goes on.
  app->settings().updateUrl = service.url();
  EXPECT_EQ(answer(control::kMenuUpdate), std::vector<std::string>{Message("server_update_needed") + " [Yes/No] No"});
  EXPECT_EQ(service.Requests(), std::vector<std::string>{"/update/server/linux/" + update::DescriptorName()});
  EXPECT_TRUE(core::NetworkRunning());
  app->Exit();
}

}  // namespace
}  // namespace shell
