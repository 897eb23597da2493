// End to end: the real ZanthMediaLauncher (headless) against a real update
// server on a client host. It checks, downloads, verifies and installs a
// signed package into a temporary application folder and starts the new
// ZanthMediaServer, which then answers HTTP. Each bad input leaves the
// installed programs as they were, says why, and the launcher still starts
// the old server.
//
// Everything runs in the private network and mount namespaces of this test
// process; the servers the launcher starts become this process's children
// (it is their subreaper) and are stopped by the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client_host.h"
#include "package_builder.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "shell/profile_file.h"
#include "shell/settings.h"
#include "test_support.h"
#include "tests/shell/shell_test_helpers.h"
#include "update/build_version.h"
#include "update/ftp_update.h"
#include "update_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using shell::testing_helpers::ScopedEnv;
using shell::testing_helpers::WriteAll;
using testing_support::ClientHost;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::UpdateServer;
using testing_support::ZipEntry;

const std::string kBuilt = std::string(ZMS_BINARY_DIR) + "/shell/";
const std::string kRemote = "update/server/linux/";
constexpr int kPort = 5601;
// Appended to the new server program: the loader ignores it, the test can
// tell the new program from the old one by it.
const std::string kNewMark = std::string("\0new build", 10);

struct Outcome {
  int status = -1;
  std::string output;
};

// Waits for `pid` at most `limit`; its exit status, or -1 (it is killed).
int WaitFor(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Every file, folder and link under `root` with its mode and content,
// except the names in `skip`.
std::map<std::string, std::string> Snapshot(const std::string& root, const std::vector<std::string>& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().filename().string();
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    struct stat st {};
    lstat(it->path().c_str(), &st);
    std::string state = std::to_string(st.st_mode) + " ";
    if (it->is_symlink())
      state += "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      state += std::to_string(std::hash<std::string>{}(ReadFile(it->path())));
    out[it->path().string().substr(root.size())] = state;
  }
  return out;
}

class UpdateEndToEnd : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(service.ok());
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The install folder: both programs, their resources and the key.
    for (const char* program : {"ZanthMediaLauncher", "ZanthMediaServer"})
      fs::copy_file(kBuilt + program, install.File(program));
    fs::copy(kBuilt + "resources", install.File("resources"), fs::copy_options::recursive);
    ASSERT_TRUE(key.WritePublicKey(install.File("update_key.pem")));
    fs::create_directories(home.File("Music"));
    fs::create_directories(home.File("work"));
    // The old version, installed by an earlier update: its server program
    // and settings (the port) in the application folder.
    fs::create_directories(appFolder);
    fs::copy_file(kBuilt + "ZanthMediaServer", appFolder + "/ZanthMediaServer");
    shell::ProfileList profile(appFolder + "/" + shell::kProfileFileName);
    profile.LoadProfile();
    profile.SetNumber(shell::kKeyServerPort, kPort);
    ASSERT_TRUE(profile.SaveProfile());
  }

  void TearDown() override {
    StopServers();
    if (mounted) umount2(appFolder.c_str(), MNT_DETACH);
  }

  // Publishes a descriptor offering `version` of pkg.zip (or `descriptor`
  // as it stands) and a history.
  void Offer(const std::string& version, const std::optional<std::string>& descriptor = std::nullopt) {
    service.Put(kRemote + update::DescriptorName(),
                descriptor.value_or("[INI_VERSION]\n=2\n[SERVER]\nversion=" + version + "\nurl_name=pkg.zip\n"));
    service.Put(kRemote + "history.txt", "99.0.0.0: everything is new\n");
  }

  // Publishes pkg.zip with `entries` after a new server program, signed by
  // `signer` (no signature file without one).
  void Publish(const std::vector<ZipEntry>& entries, const testing_support::TestKey* signer) {
    std::vector<ZipEntry> all = {NewServer()};
    all.insert(all.end(), entries.begin(), entries.end());
    ASSERT_TRUE(testing_support::WriteZip(packages.File("pkg.zip"), all));
    PublishFile(packages.File("pkg.zip"), signer);
  }
  void PublishFile(const std::string& file, const testing_support::TestKey* signer) {
    service.Put(kRemote + "pkg.zip", ReadFile(file));
    if (!signer) return;
    ASSERT_TRUE(signer->SignFile(file, packages.File("pkg.zip.sig")));
    service.Put(kRemote + "pkg.zip.sig", ReadFile(packages.File("pkg.zip.sig")));
  }
  static ZipEntry NewServer() {
    return {.name = "ZanthMediaServer", .data = ReadFile(kBuilt + "ZanthMediaServer") + kNewMark, .unixMode = 0100755};
  }

  // Runs the launcher from the install folder, in the work folder.
  Outcome Launch(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {install.File("ZanthMediaLauncher")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Spawn(argv);
  }

  // Runs a program with its output (and that of the server it may start)
  // going to a file of its own.
  Outcome Spawn(const std::vector<std::string>& argv) {
    lastLog = logs.File("output-" + std::to_string(runs++));
    // Both outputs share one open file, so their writes follow each other.
    std::optional<platform::File> log = platform::File::CreateForWriting(lastLog.c_str(), 0600);
    if (!log) return Outcome{};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log->get(), 1);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, home.File("work").c_str());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome run;
    if (rc != 0) return run;
    // The longest run waits 30 s for a stalled server.
    run.status = WaitFor(pid, std::chrono::seconds(120));
    run.output = ReadFile(lastLog);
    std::smatch m;
    if (std::regex_search(run.output, m, std::regex("Started (.*) \\(process ([0-9]+)\\)"))) {
      started = m[1].str();
      servers.push_back(std::stoi(m[2].str()));
    }
    return run;
  }

  // True when the server of the last run serves its status page.
  bool ServerAnswers() {
    if (servers.empty()) return false;
    if (!testing_support::WaitUntil([&] { return ReadFile(lastLog).find("serving on port") != std::string::npos; },
                                    std::chrono::seconds(30)))
      return false;
    const platform::Ipv4Endpoint server{platform::Ipv4Address::Parse(host.serverAddress()).value(),
                                        static_cast<std::uint16_t>(kPort)};
    platform::UniqueSocket socket = host.Within([&] { return testing_support::ConnectTcp(server); });
    if (!socket.valid() || !socket.SetTimeouts(std::chrono::seconds(10), std::chrono::seconds(10))) return false;
    std::string request = "GET / HTTP/1.1\r\nHost: " + host.serverAddress() + ":" + std::to_string(kPort) + "\r\n\r\n";
    if (!socket.SendAll(request)) return false;
    char buffer[64];
    platform::IoResult got = socket.Receive(buffer);
    return got.status == platform::IoStatus::Done && std::string_view(buffer, got.bytes).starts_with("HTTP/1.1 200");
  }

  // The program file the last started server runs from.
  std::string ServerProgram() const {
    std::error_code error;
    return servers.empty() ? "" : fs::read_symlink("/proc/" + std::to_string(servers.back()) + "/exe", error).string();
  }

  void StopServers() {
    for (pid_t pid : servers)
      if (kill(pid, SIGTERM) == 0) WaitFor(pid, std::chrono::seconds(30));
    servers.clear();
  }

  // The old version is in place, unchanged, and the launcher starts it.
  void ExpectOldVersionRuns() {
    StopServers();
    EXPECT_TRUE(ReadFile(appFolder + "/ZanthMediaServer") == ReadFile(kBuilt + "ZanthMediaServer"));
    Outcome again = Launch({"--headless", "--update-url", ""});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(started, appFolder + "/ZanthMediaServer");
    EXPECT_TRUE(ServerAnswers()) << ReadFile(lastLog);
    StopServers();
  }

  ClientHost host;
  TempDir root, install, home, packages, logs;
  UpdateServer service{host, root.path()};
  testing_support::TestKey key;
  ScopedEnv homeEnv{"HOME", home.path().c_str()};
  ScopedEnv dataEnv{"XDG_DATA_HOME", home.File("data").c_str()};
  ScopedEnv configEnv{"XDG_CONFIG_HOME", home.File("config").c_str()};
  ScopedEnv localeEnv{"LC_ALL", "de_DE.UTF-8"};
  ScopedEnv displayEnv{"DISPLAY", nullptr};
  ScopedEnv waylandEnv{"WAYLAND_DISPLAY", nullptr};
  std::string appFolder = home.File("data") + "/Tolvan/Lumo Streaming Server";
  std::vector<pid_t> servers;
  std::string started;
  std::string lastLog;
  int runs = 0;
  bool mounted = false;
};

TEST_F(UpdateEndToEnd, InstallsTheNewServerAndStartsIt) {
  Offer("99.0.0.0");
  Publish({{.name = "language_de.xml", .data = ReadFile(kBuilt + "resources/language_de.xml"), .deflate = true}}, &key);
  // In German, the language the first argument asks for.
  Outcome run = Launch({"de", "--headless", "--yes", "--update-url", service.url()});
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* line :
       {"Installierte Version : " ZMS_BUILD_VERSION, "Verfügbare Version : 99.0.0.0", "99.0.0.0: everything is new",
        "0% Aktualisierung wird vorbereitet", "50% Herunterladen", "100% (2/2) Entpacken"})
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  // The new program is in place, it is what runs, and it serves.
  EXPECT_TRUE(ReadFile(appFolder + "/ZanthMediaServer").ends_with(kNewMark));
  EXPECT_EQ(started, appFolder + "/ZanthMediaServer");
  EXPECT_EQ(ServerProgram(), appFolder + "/ZanthMediaServer");
  EXPECT_TRUE(ServerAnswers()) << ReadFile(lastLog);
  EXPECT_FALSE(fs::exists(appFolder + "/pkg.zip"));
  EXPECT_FALSE(fs::exists(appFolder + "/pkg.zip.sig"));
  // The library is the server's working folder, the launcher's.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return fs::exists(home.File("work/files.db")); }));
}

TEST_F(UpdateEndToEnd, WithoutYesTheOfferEndsTheRun) {
  Offer("99.0.0.0");
  Publish({}, &key);
  Outcome run = Launch({"--headless", "--update-url", service.url()});
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_TRUE(servers.empty());
  EXPECT_TRUE(ReadFile(appFolder + "/ZanthMediaServer") == ReadFile(kBuilt + "ZanthMediaServer"));
}

TEST_F(UpdateEndToEnd, TheServerAnswersCheckUpdate) {
  const std::string server = appFolder + "/ZanthMediaServer";
  Offer("99.0.0.0");
  Outcome newer = Spawn({server, "--check-update", "--update-url", service.url()});
  EXPECT_EQ(newer.status, 100) << newer.output;
  EXPECT_NE(newer.output.find("Available version : 99.0.0.0"), std::string::npos) << newer.output;
  Offer(ZMS_BUILD_VERSION);
  Outcome current = Spawn({server, "--check-update", "--update-url", service.url()});
  EXPECT_EQ(current.status, 0) << current.output;
  EXPECT_NE(current.output.find("You already have the most recent version."), std::string::npos) << current.output;
  Outcome failed = Spawn({server, "--check-update", "--update-url", "http://" + host.clientAddress() + ":8099"});
  EXPECT_EQ(failed.status, 0) << failed.output;
  EXPECT_NE(failed.output.find("Connection to the update server failed"), std::string::npos) << failed.output;
  EXPECT_TRUE(servers.empty()) << "--check-update starts nothing";
}

// --- Bad input ---------------------------------------------------------------

struct BadInput {
  const char* name;
  // Publishes the case; the update URL the launcher is given.
  std::function<std::string(UpdateEndToEnd&)> publish;
  // Said by the launcher's run.
  const char* message;
  // The check finds no update, so the launcher starts the old server at
  // once and no package is ever fetched.
  bool noUpdate = false;
  // The package file stays in the application folder: it was fetched and
  // verified but refused as damaged (or never complete enough to unpack).
  bool packageLeft = false;
};

void PrintTo(const BadInput& input, std::ostream* out) { *out << input.name; }

class BadInputTest : public UpdateEndToEnd, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, LeavesTheOldVersion) {
  const BadInput& bad = GetParam();
  std::string url = bad.publish(*this);
  // The settings file is written back (in reverse order) and a damaged
  // package is kept with its signature by design; everything else must stay
  // as it is.
  const std::vector<std::string> rewritten = {"pkg.zip", "pkg.zip.sig", shell::kProfileFileName};
  const auto before = Snapshot(home.path(), rewritten);
  Outcome run = Launch({"--headless", "--yes", "--update-url", url});
  EXPECT_NE(run.output.find(bad.message), std::string::npos) << run.output;
  if (bad.noUpdate) {
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(started, appFolder + "/ZanthMediaServer");
    for (const std::string& request : service.Requests()) EXPECT_FALSE(request.ends_with("pkg.zip")) << request;
  } else {
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(servers.empty()) << run.output;
    EXPECT_EQ(fs::exists(appFolder + "/pkg.zip"), bad.packageLeft);
    // Nothing installed, nothing lost, nothing written anywhere else.
    EXPECT_TRUE(Snapshot(home.path(), rewritten) == before);
  }
  EXPECT_FALSE(fs::exists(home.File("data/Tolvan/x")));
  EXPECT_FALSE(fs::exists(home.File("data/x")));
  EXPECT_FALSE(fs::exists("/etc/x"));
  ExpectOldVersionRuns();
}

std::string Offered(UpdateEndToEnd& t) {
  t.Offer("99.0.0.0");
  return t.service.url();
}

// The package after the new server: one bad entry.
std::function<std::string(UpdateEndToEnd&)> WithEntry(ZipEntry entry) {
  return [entry](UpdateEndToEnd& t) {
    t.Publish({entry}, &t.key);
    return Offered(t);
  };
}

const char kFailed[] = "Update failed";

const BadInput kBadInputs[] = {
    {"descriptor_404", [](UpdateEndToEnd& t) { return t.service.url(); }, "Started", true},
    {"descriptor_empty",
     [](UpdateEndToEnd& t) {
       t.Offer("", "");
       return t.service.url();
     },
     "Started", true},
    {"descriptor_binary",
     [](UpdateEndToEnd& t) {
       t.Offer("", std::string("\x7f"
                               "ELF\x02\x01\x01\x00\xff\xfe[SERVER]\x00version=99",
                               30));
       return t.service.url();
     },
     "Started", true},
    {"descriptor_10MB",
     [](UpdateEndToEnd& t) {
       t.Offer("", std::string(10 << 20, 'v'));
       return t.service.url();
     },
     "Started", true},
    {"descriptor_ini_version_1",
     [](UpdateEndToEnd& t) {
       t.Offer("", "[INI_VERSION]\n=1\n[SERVER]\nversion=99.0.0.0\nurl_name=pkg.zip\n");
       return t.service.url();
     },
     "Started", true},
    {"descriptor_connection_refused", [](UpdateEndToEnd& t) { return "http://" + t.host.clientAddress() + ":8099"; },
     "Connection to the update server failed", true},
    {"package_without_content_length",
     [](UpdateEndToEnd& t) {
       t.Publish({}, &t.key);
       t.service.SetBehaviour("/" + kRemote + "pkg.zip", R"({"mode": "no-length"})");
       return Offered(t);
     },
     kFailed, false, true},
    {"package_connection_refused",
     [](UpdateEndToEnd& t) {
       t.service.SetBehaviour("/" + kRemote + "pkg.zip",
                              R"({"mode": "redirect", "to": "http://)" + t.host.clientAddress() + R"(:8099/pkg.zip"})");
       return Offered(t);
     },
     "Connection to the update server failed: 0%", false, true},
    {"package_half_sent_then_stalled",
     [](UpdateEndToEnd& t) {
       t.Publish({}, &t.key);
       t.service.SetBehaviour("/" + kRemote + "pkg.zip", R"({"mode": "stall", "after": 1000000})");
       return Offered(t);
     },
     kFailed},
    {"bad_signature",
     [](UpdateEndToEnd& t) {
       testing_support::TestKey stranger;
       t.Publish({}, &stranger);
       return Offered(t);
     },
     kFailed},
    {"missing_signature_file",
     [](UpdateEndToEnd& t) {
       t.Publish({}, nullptr);
       return Offered(t);
     },
     kFailed},
    {"truncated_archive",
     [](UpdateEndToEnd& t) {
       ZipEntry server = UpdateEndToEnd::NewServer();
       EXPECT_TRUE(testing_support::WriteZip(t.packages.File("whole.zip"), {server}));
       WriteAll(t.packages.File("pkg.zip"), ReadFile(t.packages.File("whole.zip")).substr(0, server.data.size() / 2));
       t.PublishFile(t.packages.File("pkg.zip"), &t.key);
       return Offered(t);
     },
     kFailed, false, true},
    {"encrypted_entry", WithEntry({.name = "secret", .data = "x", .password = "pw"}), kFailed, false, true},
    {"entry_dotdot_dotdot_x", WithEntry({.name = "../../x", .data = "x"}), kFailed, false, true},
    {"entry_etc_x", WithEntry({.name = "/etc/x", .data = "x"}), kFailed, false, true},
    {"entry_drive_x", WithEntry({.name = "C:\\x", .data = "x"}), kFailed, false, true},
    {"entry_a_dotdot_dotdot_x", WithEntry({.name = "a/../../x", .data = "x"}), kFailed, false, true},
    {"symlink_outside_and_a_file_behind_it",
     [](UpdateEndToEnd& t) {
       t.Publish({{.name = "link", .data = "../..", .unixMode = 0120777}, {.name = "link/x", .data = "x"}}, &t.key);
       return Offered(t);
     },
     kFailed, false, true},
    {"zip_bomb", WithEntry({.name = "zeros", .data = std::string(50 << 20, '\0'), .deflate = true}), kFailed, false,
     true},
    {"full_disk_while_unpacking",
     [](UpdateEndToEnd& t) {
       t.Publish({}, &t.key);
       // The application folder on a file system with room for the old
       // program, the package and 10 MiB: the new program does not fit.
       std::string old = ReadFile(t.appFolder + "/ZanthMediaServer");
       std::string settings = ReadFile(t.appFolder + "/" + shell::kProfileFileName);
       std::uintmax_t size = old.size() + fs::file_size(t.packages.File("pkg.zip")) + (10 << 20);
       EXPECT_EQ(mount("tmpfs", t.appFolder.c_str(), "tmpfs", 0, ("size=" + std::to_string(size)).c_str()), 0);
       t.mounted = true;
       WriteAll(t.appFolder + "/ZanthMediaServer", old);
       chmod((t.appFolder + "/ZanthMediaServer").c_str(), 0700);
       WriteAll(t.appFolder + "/" + shell::kProfileFileName, settings);
       return Offered(t);
     },
     "The file could not be written. Access denied."},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

}  // namespace
