// The launcher's flow against a real update server on a client host: the
// start sequence, the offer, the package download with its progress events,
// the start of the server program, and each failure on the way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_host.h"
#include "launcher/headless_view.h"
#include "launcher/launcher_flow.h"
#include "package_builder.h"
#include "shell/profile_file.h"
#include "shell/settings.h"
#include "test_support.h"
#include "tests/shell/shell_test_helpers.h"
#include "update/build_version.h"
#include "update/ftp_update.h"
#include "update_server.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using shell::testing_helpers::ReadAll;
using shell::testing_helpers::RecordingSink;
using shell::testing_helpers::ScopedEnv;
using shell::testing_helpers::WriteAll;
using testing_support::ClientHost;
using testing_support::TempDir;
using testing_support::UpdateServer;

const std::string kFakeServer = std::string(ZMS_BINARY_DIR) + "/tests/launcher/fake_server";
const std::string kRemote = "update/server/linux/";

// A view that records what the flow shows; with `accept` its loop presses
// the update button and waits for the download thread to finish.
class RecordingView final : public LauncherView {
 public:
  explicit RecordingView(bool accept = true) : accept_(accept) {}

  int Create() override { return failCreate ? -1 : 0; }
  void ShowOffer(const std::string& installed, const std::string& offered, const std::string& history,
                 std::function<void()> onUpdate) override {
    offer = {installed, offered, history};
    onUpdate_ = std::move(onUpdate);
    // Runs between the offer and the button press that Run makes, so a test can change the server
    // at that moment.
    if (onOffer) onOffer();
  }
  // Presses the button first and takes the lock afterwards, because onUpdate_ can lead to
  // ShowProgress on this same thread, and mutex_ must not be locked twice. It then waits only if a
  // download was started, since otherwise no DownloadEnded would follow. ended_ covers a download
  // that is over before the wait begins, and the 60 seconds keep a stuck one from hanging the test
  // run.
  int Run() override {
    ran = true;
    if (!accept_) return 0;
    onUpdate_();
    std::unique_lock lock(mutex_);
    if (started) changed_.wait_for(lock, std::chrono::seconds(60), [this] { return ended_; });
    return 0;
  }
  void DownloadStarted(bool s) override { started = s; }
  void ShowProgress(const Progress& p, const std::string& text) override {
    std::lock_guard lock(mutex_);
    // An empty text leaves the one shown as it is.
    if (!text.empty()) texts.push_back(text);
    // How many chunks arrive before the last depends on the network.
    if (p.event == Event::Download && p.percent < 50) return;
    // Kept as number:percent. The expected lists use 1 for Initialize, 2 Download, 3 Unpack, 4
    // Finished, 16 ConnectionFailed, 17 PackageError and 18 WriteDenied, so renumbering Event
    // breaks them.
    events.push_back(std::to_string(static_cast<int>(p.event)) + ":" + std::to_string(p.percent));
  }
  void DownloadEnded() override {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  // Waiting for the process reaps it and also makes sure its line is in the log before the test
  // calls Started().
  void ServerStarted(const std::string& program, pid_t pid) override {
    std::lock_guard lock(mutex_);
    servers.push_back(program);
    waitpid(pid, nullptr, 0);
  }
  void Close() override { ++closed; }

  bool failCreate = false;
  std::function<void()> onOffer;
  std::vector<std::string> offer;
  bool ran = false;
  bool started = false;
  std::vector<std::string> events;
  std::vector<std::string> texts;
  std::vector<std::string> servers;
  int closed = 0;

 private:
  const bool accept_;
  std::function<void()> onUpdate_;
  // Guards events, texts, servers and ended_, which the download thread can change while the test
  // thread is waiting in Run.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

// Gives each test its own update server, install folder, application folder, signing key and start
// log. The members are public because the prepare functions in the tests reach them through a
// FlowTest&, which protected access from a derived test class would not permit.
class FlowTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(service.ok());
    // From here the launcher starts the fake server, which logs its own path and arguments. The
    // key written beside it belongs to the one Publish signs with.
    fs::copy_file(kFakeServer, install.File(update::kServerProgram));
    ASSERT_TRUE(key.WritePublicKey(install.File("update_key.pem")));
    options.appFolder = appFolder;
    options.installFolder = install.path();
    options.resourceFolder = std::string(ZMS_SOURCE_DIR) + "/resources";
    options.limits.stall = std::chrono::seconds(5);
  }

  // Loads what is there before changing it, so other keys survive the save. An empty updateUrl
  // leaves that key as it was.
  void Settings(int startUpdateCheck, const std::string& updateUrl) {
    fs::create_directories(appFolder);
    shell::ProfileList profile(appFolder + "/" + shell::kProfileFileName);
    profile.LoadProfile();
    profile.SetNumber(shell::kKeyStartUpdateCheck, startUpdateCheck);
    if (!updateUrl.empty()) profile.SetText(shell::kKeyUpdateUrl, updateUrl);
    ASSERT_TRUE(profile.SaveProfile());
  }

  // Puts up the descriptor and the history but no package, so a test that calls this alone has an
  // offer that cannot be downloaded.
  void Offer(const std::string& version, const std::string& package = "pkg.zip") {
    service.Put(kRemote + update::DescriptorName(),
                "[INI_VERSION]\n=2\n[SERVER]\nversion=" + version + "\nurl_name=" + package + "\n");
    service.Put(kRemote + "history.txt", "0.4.8.0: faster\n0.4.7.0: first\n");
  }

  // A signed package whose new server program records its start as "new".
  void Publish(std::vector<testing_support::ZipEntry> entries = {}) {
    // The server program goes in front of the caller's entries, so each package has one entry more
    // than was passed. 0100755 marks a regular file that may be executed.
    entries.insert(entries.begin(), {.name = "ZanthMediaServer",
                                     .data = "#!/bin/sh\necho new \"$@\" >> \"$ZMS_FAKE_SERVER_LOG\"\n",
                                     .unixMode = 0100755});
    // The signature covers the finished zip, so writing, signing and putting up have to happen in
    // this order.
    ASSERT_TRUE(testing_support::WriteZip(published.File("pkg.zip"), entries));
    ASSERT_TRUE(key.SignFile(published.File("pkg.zip"), published.File("pkg.zip.sig")));
    service.Put(kRemote + "pkg.zip", ReadAll(published.File("pkg.zip")));
    service.Put(kRemote + "pkg.zip.sig", ReadAll(published.File("pkg.zip.sig")));
  }

  // A set, because loading and saving the file turns the order of its records round.
  std::set<std::pair<std::string, std::string>> Records() {
    shell::ProfileList profile(appFolder + "/" + shell::kProfileFileName);
    profile.LoadProfile();
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& record : profile.records()) out.emplace(record.key, record.value);
    return out;
  }

  // One line for each start. When nothing was started the log does not exist, the stream fails to
  // open and the result is empty.
  std::vector<std::string> Started() {
    std::vector<std::string> lines;
    std::ifstream in(log.path() + "/started");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Members are built in this order: service needs host and root, appFolder needs data, and
  // fakeLog needs log. Moving one above what it uses would read an object that is not built yet.
  ClientHost host;
  TempDir root, install, data, log, published;
  UpdateServer service{host, root.path()};
  std::string appFolder = data.path() + "/Tolvan/Lumo Streaming Server";
  testing_support::TestKey key;
  LauncherOptions options;
  RecordingSink messages;
  ScopedEnv fakeLog{"ZMS_FAKE_SERVER_LOG", (log.path() + "/started").c_str()};
  // Decides the language argument: ko_KR.UTF-8 is what makes the expected starts end in ko.
  ScopedEnv locale{"LC_ALL", "ko_KR.UTF-8"};
};

TEST_F(FlowTest, WithoutAnUpdateSourceTheServerStartsAtOnce) {
  Offer("99.0.0.0");
  RecordingView view;
  Launcher flow(view, options);
  EXPECT_EQ(flow.Start(), 0);
  EXPECT_TRUE(service.Requests().empty()) << "no network access";
  EXPECT_EQ(Started(), std::vector<std::string>{install.File(update::kServerProgram) + " ko"});
  EXPECT_FALSE(view.ran);
  EXPECT_TRUE(messages.messages.empty());
  // The folder was made private, and the settings file written back.
  EXPECT_EQ(fs::status(appFolder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(appFolder + "/" + shell::kProfileFileName));
}

TEST_F(FlowTest, UpdateChecksSwitchedOffMeanNoNetwork) {
  Offer("99.0.0.0");
  // The URL is valid and a newer version is waiting, so the 0 alone has to keep the launcher off
  // the network.
  Settings(0, service.url());
  const auto before = Records();
  RecordingView view;
  Launcher flow(view, options);
  EXPECT_EQ(flow.Start(), 0);
  EXPECT_TRUE(service.Requests().empty());
  EXPECT_EQ(Started().size(), 1u);
  // Written back with the same keys and values (in reverse order, as every
  // load and save of the file does).
  EXPECT_EQ(Records(), before);
}

TEST_F(FlowTest, NoNewerVersionStartsTheServer) {
  // The same version as the build does not count as newer. The one request expected below shows
  // that the history is not fetched without a real offer.
  Offer(update::kBuildVersion);
  Settings(1, service.url());
  RecordingView view;
  Launcher flow(view, options);
  EXPECT_EQ(flow.Start(), 0);
  EXPECT_EQ(service.Requests(), std::vector<std::string>{"/" + kRemote + update::DescriptorName()});
  EXPECT_EQ(Started().size(), 1u);
  EXPECT_FALSE(view.ran);
}

TEST_F(FlowTest, AFailedCheckStartsTheServerAfterItsMessage) {
  // The test starts no server on this port, so the check fails; that costs a message but must not
  // keep the server from starting.
  options.updateUrl = "http://" + host.clientAddress() + ":8099";
  RecordingView view;
  Launcher flow(view, options);
  EXPECT_EQ(flow.Start(), 0);
  EXPECT_EQ(messages.messages,
            std::vector<std::string>{"Lumo Streaming Server: Connection to the update server failed"});
  EXPECT_EQ(Started().size(), 1u);
}

TEST_F(FlowTest, OffersInstallsAndStartsTheNewServer) {
  Offer("99.0.0.0");
  // With the program that Publish adds this makes two entries, which is why the Unpack event 3:100
  // is expected twice.
  Publish({{.name = "language_en.xml", .data = "<new/>", .deflate = true}});
  options.updateUrl = service.url();
  RecordingView view;
  Launcher flow(view, options);
  EXPECT_EQ(flow.Start(), 0);
  EXPECT_EQ(view.offer,
            (std::vector<std::string>{std::string("Installed version : ") + update::kBuildVersion,
                                      "Available version : 99.0.0.0", "0.4.8.0: faster\r\n0.4.7.0: first\r\n"}));
  EXPECT_TRUE(view.started);
  // The download's last chunk and the unpacker's start are both 50 %.
  EXPECT_EQ(view.events, (std::vector<std::string>{"1:0", "2:50", "2:50", "3:100", "3:100", "4:100"}));
  EXPECT_EQ(view.texts.front(), "0% Preparing update");
  // The word new comes from the script in the package, so this shows that the unpacked program was
  // run and not the copy in the install folder.
  EXPECT_EQ(Started(), std::vector<std::string>{"new ko"});
  EXPECT_EQ(view.servers, std::vector<std::string>{appFolder + "/ZanthMediaServer"});
  EXPECT_EQ(view.closed, 1);
  EXPECT_EQ(ReadAll(appFolder + "/language_en.xml"), "<new/>");
  EXPECT_FALSE(fs::exists(appFolder + "/pkg.zip"));
  EXPECT_FALSE(fs::exists(appFolder + "/history.txt"));
  EXPECT_TRUE(messages.messages.empty());
  const std::string base = "/" + kRemote;
  EXPECT_EQ(service.Requests(), (std::vector<std::string>{base + update::DescriptorName(), base + "history.txt",
                                                          base + "pkg.zip", base + "pkg.zip.sig"}));
}

TEST_F(FlowTest, TheOfferedVersionIsShownWithoutItsLineEnd) {
  // The CR before the LF would end up in the version text if the value were taken as it stands.
  service.Put(kRemote + update::DescriptorName(), "[SERVER]\r\nversion=99.0.0.0\r\nurl_name=pkg.zip\n");
  options.updateUrl = service.url();
  RecordingView view(false);
  Launcher flow(view, options);
  EXPECT_EQ(flow.Start(), 0);
  ASSERT_EQ(view.offer.size(), 3u);
  EXPECT_EQ(view.offer[1], "Available version : 99.0.0.0");
  // No history on the server: its 404 page is what the box shows.
  EXPECT_NE(view.offer[2].find("404"), std::string::npos);
  EXPECT_TRUE(Started().empty()) << "the window waits for the user";
}

TEST_F(FlowTest, FailuresKeepTheWindowOpenAndTheServerStopped) {
  struct Case {
    const char* name;
    std::function<void(FlowTest&)> prepare;
    std::vector<std::string> events;
    std::string lastText;
    std::vector<std::string> messages;
  };
  // The cases share one server and one key, so their order counts. The first needs a server
  // without a package; the second puts one up; the third clears the second's behaviour before
  // publishing again. In the third the program is unpacked as entry 1 of 2, then nosuch/x fails
  // for lack of its folder, and the program must be gone again afterwards.
  const Case cases[] = {
      {"no package on the server", [](FlowTest&) {}, {"1:0", "2:50", "17:50"}, "Update failed", {}},
      {"no Content-Length",
       [](FlowTest& t) {
         t.Publish();
         t.service.SetBehaviour("/" + kRemote + "pkg.zip", R"({"mode": "no-length"})");
       },
       {"1:0"},
       "0% Downloading",
       {}},
      {"a file that cannot be written",
       [](FlowTest& t) {
         t.service.SetBehaviour("/" + kRemote + "pkg.zip", "");
         t.Publish({{.name = "nosuch/x", .data = "x"}});
       },
       {"1:0", "2:50", "2:50", "3:100", "18:50"},
       "100% (1/2) Unpacking",
       {"Access error: The file could not be written. Access denied."}},
  };
  Offer("99.0.0.0");
  options.updateUrl = service.url();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(*this);
    RecordingView view;
    messages.messages.clear();
    {
      Launcher flow(view, options);
      EXPECT_EQ(flow.Start(), 0);
    }
    EXPECT_EQ(view.events, c.events);
    ASSERT_FALSE(view.texts.empty());
    EXPECT_EQ(view.texts.back(), c.lastText);
    EXPECT_EQ(messages.messages, c.messages);
    EXPECT_TRUE(Started().empty());
    EXPECT_EQ(view.closed, 0);
    EXPECT_FALSE(fs::exists(appFolder + "/ZanthMediaServer"));
  }
}

TEST_F(FlowTest, AServerGoneBeforeTheDownloadIsAFailedConnection) {
  Offer("99.0.0.0");
  options.updateUrl = service.url();
  RecordingView view;
  // The descriptor and the history have been fetched by now, so the offer stands and the failure
  // hits the package download.
  view.onOffer = [this] { service.Stop(); };
  Launcher flow(view, options);
  EXPECT_EQ(flow.Start(), 0);
  EXPECT_EQ(view.events, (std::vector<std::string>{"1:0", "16:0", "16:0"}));
  EXPECT_EQ(view.texts.back(), "Connection to the update server failed: 0%");
  EXPECT_EQ(messages.messages,
            std::vector<std::string>{"Lumo Streaming Server: Connection to the update server failed"});
  EXPECT_TRUE(Started().empty());
}

TEST_F(FlowTest, APackageNameThatIsNoPlainFileIsNotFetched) {
  // The name would lead out of the application folder. It is refused before a download starts, so
  // view.started stays false and Run does not wait.
  Offer("99.0.0.0", "../../evil.zip");
  options.updateUrl = service.url();
  RecordingView view;
  Launcher flow(view, options);
  EXPECT_EQ(flow.Start(), 0);
  EXPECT_FALSE(view.started);
  EXPECT_EQ(view.events, std::vector<std::string>{"16:0"});
  EXPECT_EQ(view.texts, std::vector<std::string>{"Connection to the update server failed: 0%"});
  EXPECT_EQ(service.Requests().size(), 2u) << "the descriptor and the history only";
}

TEST_F(FlowTest, StartFailures) {
  struct Case {
    const char* name;
    std::function<void(FlowTest&, RecordingView&)> prepare;
    std::string message;
  };
  // Each case makes Start return 1 with one message. The last removes the program from the install
  // folder, which SetUp fills once for the whole test, so cases that need it have to come before.
  // Its [2] is the errno value ENOENT.
  const Case cases[] = {
      {"no application folder", [](FlowTest& t, RecordingView&) { t.options.appFolder.reset(); },
       "Lumo Streaming Server: The application data folder could not be found."},
      {"a folder that cannot be made",
       [](FlowTest& t, RecordingView&) {
         // A plain file stands where the parent folder would have to be, so no folder can be made
         // below it.
         WriteAll(t.data.File("file"), "");
         t.options.appFolder = t.data.File("file/app");
       },
       "Lumo Streaming Server: The application folder cannot be used. Access denied."},
      {"no window", [](FlowTest&, RecordingView& view) { view.failCreate = true; },
       "Lumo Streaming Server: The updater could not be started."},
      {"no server program", [](FlowTest& t, RecordingView&) { fs::remove(t.install.File(update::kServerProgram)); },
       "Lumo Streaming Server: The server program could not be started. [2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.appFolder = appFolder;
    RecordingView view;
    c.prepare(*this, view);
    messages.messages.clear();
    Launcher flow(view, options);
    EXPECT_EQ(flow.Start(), 1);
    EXPECT_EQ(messages.messages, std::vector<std::string>{c.message});
    EXPECT_TRUE(Started().empty());
  }
}

TEST(LauncherTextTest, VersionsHistoryAndProgress) {
  EXPECT_EQ(ShownInstalledVersion("0.4.7.0\""), "0.4.7.0");
  EXPECT_EQ(ShownInstalledVersion("0.4.7.0"), "0.4.7.0");
  EXPECT_EQ(ShownInstalledVersion(""), "");
  // A bare LF becomes CR LF, an existing CR LF is not doubled, and the empty line at the end
  // stays.
  EXPECT_EQ(HistoryText("a\nb\r\nc\n\n"), "a\r\nb\r\nc\r\n\r\n");
  EXPECT_EQ(HistoryText("\n"), "\r\n");
  EXPECT_EQ(HistoryText(""), "");

  shell::LanguageXML language;
  ASSERT_EQ(language.LoadLanguage(std::string(ZMS_SOURCE_DIR) + "/resources", "en"), 0);
  // The numbers after the event are the percentage and, for Unpack, the entry and the entry count,
  // as in 70% (1/3). An empty text tells a view to leave the shown one alone.
  const std::pair<Progress, const char*> cases[] = {
      {{Event::Initialize, 0}, "0% Preparing update"},
      {{Event::Download, 37}, "37% Downloading"},
      {{Event::Unpack, 70, 1, 3}, "70% (1/3) Unpacking"},
      {{Event::Finished, 100}, ""},
      {{Event::ConnectionFailed, 0}, "Connection to the update server failed: 0%"},
      {{Event::PackageError, 50}, "Update failed"},
      {{Event::WriteDenied, 50}, ""},
  };
  for (const auto& [progress, text] : cases) EXPECT_EQ(ProgressText(progress), text);
}

TEST(LauncherKeyTest, TheKeyBesideTheProgramComesFirstThenTheResources) {
  struct {
    bool installHasKey;
    bool resourcesHaveKey;
    bool resourceFolderKnown;
    const char* expectedIn;  // "install" or "resources"
  } cases[] = {
      {true, true, true, "install"},     {true, false, true, "install"},   {false, true, true, "resources"},
      {false, false, true, "resources"}, {false, false, false, "install"},
  };
  // PublicKeyPath names a path even if neither folder has a key: the resource folder when it is
  // known, otherwise the install folder.
  for (const auto& c : cases) {
    TempDir install, resources;
    if (c.installHasKey) WriteAll(install.File("update_key.pem"), "install key");
    if (c.resourcesHaveKey) WriteAll(resources.File("update_key.pem"), "resource key");
    LauncherOptions options;
    options.installFolder = install.path();
    if (c.resourceFolderKnown) options.resourceFolder = resources.path();
    const TempDir& expected = std::string(c.expectedIn) == "install" ? install : resources;
    EXPECT_EQ(PublicKeyPath(options), expected.File("update_key.pem"))
        << c.installHasKey << c.resourcesHaveKey << c.resourceFolderKnown;
  }
}

TEST(HeadlessViewTest, WritesTheOfferAndEachNewText) {
  TempDir dir;
  std::FILE* out = std::fopen(dir.File("out").c_str(), "w+");
  ASSERT_TRUE(out);
  {
    // false means the update was not agreed to in advance, so Run prints the hint about --yes and
    // returns kOfferDeclined.
    HeadlessView view(false, out);
    EXPECT_EQ(view.Create(), 0);
    view.ShowOffer("Installed version : 0.4.7.0", "Available version : 0.4.8.0", "a\r\nb\r\n", [] {});
    EXPECT_EQ(view.Run(), kOfferDeclined);
    view.ShowProgress({Event::Download, 10}, "10% Downloading");
    // The same text twice is written once, and the empty text after it writes nothing.
    view.ShowProgress({Event::Download, 10}, "10% Downloading");
    view.ShowProgress({Event::Finished, 100}, "");
    view.ServerStarted("/x/ZanthMediaServer", 42);
  }
  std::fclose(out);
  EXPECT_EQ(ReadAll(dir.File("out")),
            "Installed version : 0.4.7.0\nAvailable version : 0.4.8.0\na\nb\n\n"
            "Not installed: run with --yes to install the update.\n10% Downloading\n"
            "Started /x/ZanthMediaServer (process 42)\n");
}

TEST(HeadlessViewTest, AFailedUpdateEndsWithItsMessage) {
  shell::LanguageXML language;
  ASSERT_EQ(language.LoadLanguage(std::string(ZMS_SOURCE_DIR) + "/resources", "en"), 0);
  TempDir dir;
  // The update either does not start at all or starts and then fails. In both cases Run has to
  // return 1 and not go on waiting; w+ empties the file for the second round.
  for (bool started : {false, true}) {
    std::FILE* out = std::fopen(dir.File("out").c_str(), "w+");
    ASSERT_TRUE(out);
    {
      HeadlessView view(true, out);
      std::thread download;
      view.ShowOffer("Installed version : 0.4.7.0", "", " ", [&] {
        view.DownloadStarted(started);
        if (!started) return;
        // What the download thread reports before it ends.
        download = std::thread([&] {
          view.ShowProgress({Event::ConnectionFailed, 0}, "Connection to the update server failed: 0%");
          view.DownloadEnded();
        });
      });
      EXPECT_EQ(view.Run(), 1);
      // The thread uses view, so it has to end before view does; destroying a thread that is still
      // joinable would also end the process.
      if (download.joinable()) download.join();
    }
    std::fclose(out);
    std::string expected = "Installed version : 0.4.7.0\n";
    if (started) expected += "Connection to the update server failed: 0%\n";
    EXPECT_EQ(ReadAll(dir.File("out")), expected + "Update failed\n") << started;
  }
}

}  // namespace
}  // namespace launcher
