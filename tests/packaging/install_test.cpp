// The install tree: `cmake --install` of this build into a temporary
// prefix, its layout, the desktop entry and metainfo against their
// validators, both service files against systemd-analyze, and the
// programs run from the moved tree finding their files relative to
// themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "installed_server.h"

namespace packaging_test {
namespace {

namespace fs = std::filesystem;
using shell::testing_helpers::ReadAll;
using shell::testing_helpers::WriteAll;
using testing_support::RunCaptureAll;
using testing_support::RunResult;
using testing_support::TempDir;

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// One install per test process, shared by its tests.
class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = std::make_unique<TempDir>();
    install_ = RunCaptureAll({ZMS_CMAKE_COMMAND, "--install", ZMS_BINARY_DIR, "--prefix", prefix_->path()});
  }
  static void TearDownTestSuite() { prefix_.reset(); }
  void SetUp() override { ASSERT_EQ(install_.status, 0) << install_.out << install_.err; }

  static std::string At(const std::string& relative) { return prefix_->File(relative); }

  static std::unique_ptr<TempDir> prefix_;
  static RunResult install_;
};
std::unique_ptr<TempDir> InstallTest::prefix_;
RunResult InstallTest::install_;

TEST_F(InstallTest, LayoutModesAndIcons) {
  for (const ExpectedFile& file : ExpectedInstall()) {
    const std::string path = At(file.path);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << file.path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file.path;
    EXPECT_EQ((st.st_mode & 0111) != 0, file.executable) << file.path;
    if (file.iconSize) {
      EXPECT_EQ(PngSize(path), std::make_pair(file.iconSize, file.iconSize)) << file.path;
    }
  }
  // The device icons and their drawing script stay out of the data folder.
  EXPECT_FALSE(fs::exists(At("share/zanth-media-server/icons")));
}

TEST_F(InstallTest, TheMovedProgramsFindTheirFilesBesideThem) {
  RunResult help = RunCaptureAll({At("bin/ZanthMediaServer"), "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(HelpPlace(help.out, "  default language files and skin:"), At("share/zanth-media-server")) << help.out;
}

TEST_F(InstallTest, DesktopEntryAndMetainfoValidate) {
  const std::string entry = At("share/applications/com.tolvan.ZanthMediaServer.desktop");
  RunResult desktop = RunCaptureAll({"desktop-file-validate", entry});
  EXPECT_EQ(desktop.status, 0);
  EXPECT_EQ(desktop.out + desktop.err, "");
  RunResult metainfo = RunCaptureAll({"appstreamcli", "validate", "--strict", "--no-net",
                                      At("share/metainfo/com.tolvan.ZanthMediaServer.metainfo.xml")});
  EXPECT_EQ(metainfo.status, 0) << metainfo.out << metainfo.err;

  // The entry starts the installed program and names the installed icon.
  const std::string text = ReadAll(entry);
  for (const char* line : {"Exec=ZanthMediaServer\n", "Icon=zanth-media-server\n", "Type=Application\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  const std::string meta = ReadAll(At("share/metainfo/com.tolvan.ZanthMediaServer.metainfo.xml"));
  EXPECT_NE(meta.find("<release version=\"" ZMS_FILE_VERSION "\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("<launchable type=\"desktop-id\">com.tolvan.ZanthMediaServer.desktop</launchable>"),
            std::string::npos);
}

// Both services, with the program path pointed at this install (the files
// name the configured prefix's program, which need not exist here), and a
// broken copy of each that the check must reject.
TEST_F(InstallTest, ServiceFilesVerify) {
  struct {
    const char* kind;
    std::vector<std::string> lines;  // each must be in the file
  } units[] = {
      {"user",
       {"ExecStart=" ZMS_INSTALL_FULL_BINDIR "/ZanthMediaServer --headless", "Restart=on-failure",
        "WantedBy=default.target", "--library %S/zanth-media-server"}},
      {"system",
       {"ExecStart=" ZMS_INSTALL_FULL_BINDIR "/ZanthMediaServer --headless", "Restart=on-failure", "DynamicUser=yes",
        "StateDirectory=zanth-media-server", "ProtectSystem=strict", "ProtectHome=read-only", "NoNewPrivileges=yes",
        "PrivateTmp=yes", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK", "WantedBy=multi-user.target"}},
  };
  TempDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  shell::testing_helpers::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.path().c_str());
  for (const auto& unit : units) {
    const std::string kind = unit.kind;
    std::string text = ReadAll(At("lib/systemd/" + kind + "/zanth-media-server.service"));
    for (const std::string& line : unit.lines) EXPECT_NE(text.find(line), std::string::npos) << kind << ": " << line;
    text = ReplaceAll(text, ZMS_INSTALL_FULL_BINDIR "/ZanthMediaServer", At("bin/ZanthMediaServer"));

    struct {
      const char* name;
      std::string text;
      bool clean;
    } variants[] = {
        {"as installed", text, true},
        {"unknown key", ReplaceAll(text, "Restart=on-failure", "Restart=on-failure\nRestrat=no"), false},
        {"missing program", ReplaceAll(text, At("bin/ZanthMediaServer"), At("bin/Nothing")), false},
    };
    for (const auto& variant : variants) {
      TempDir folder;
      const std::string file = folder.File("zanth-media-server.service");
      WriteAll(file, variant.text);
      std::vector<std::string> argv = {"systemd-analyze"};
      if (kind == "user") argv.push_back("--user");
      argv.insert(argv.end(), {"verify", file});
      RunResult verify = RunCaptureAll(argv);
      const std::string said = verify.out + verify.err;
      if (variant.clean) {
        EXPECT_EQ(verify.status, 0) << kind << " " << variant.name << ": " << said;
        EXPECT_EQ(said, "") << kind << " " << variant.name;
      } else {
        EXPECT_NE(said, "") << kind << " " << variant.name;
      }
    }
  }
}

TEST_F(InstallTest, HeadlessStartFromTheMovedTree) {
  testing_support::ClientHost host;
  ASSERT_TRUE(host.ok());
  // --quiet, as the services run it: the log gets the start and the end of
  // each library job and no progress lines.
  ServerRun run(At("bin/ZanthMediaServer"), host, {"--quiet"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitServing()) << run.Log();
  // The default files came from the install's data folder.
  EXPECT_EQ(ReadAll(run.AppFolder() + "/language_en.xml"), ReadAll(At("share/zanth-media-server/language_en.xml")));
  EXPECT_TRUE(fs::exists(run.AppFolder() + "/graphic.xml"));
  // The shared tracks are scanned into the library folder --library made.
  // The server answers while the first scan runs, so the count may be
  // complete a moment before the scan's job has ended.
  const std::string counted = "Audio files: " + std::to_string(ServerRun::kTracks);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return run.StatusPage().find(counted) != std::string::npos; },
                                         std::chrono::seconds(60)))
      << run.StatusPage() << run.Log();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return run.Log().find("library: job ended, ") != std::string::npos; },
                                         std::chrono::seconds(60)))
      << run.Log();
  EXPECT_TRUE(fs::is_regular_file(run.LibraryFolder() + "/files.db")) << run.Log();
  EXPECT_EQ(run.Stop(), 0) << run.Log();

  int started = 0, ended = 0, other = 0;
  std::string lastEnd;
  std::istringstream log(run.Log());
  for (std::string line; std::getline(log, line);) {
    if (!line.starts_with("library: ")) continue;
    if (line.starts_with("library: job started")) {
      ++started;
    } else if (line.starts_with("library: job ended, ")) {
      ++ended;
      lastEnd = line;
    } else {
      ++other;
    }
  }
  EXPECT_GE(started, 1) << run.Log();
  EXPECT_EQ(started, ended) << run.Log();
  EXPECT_EQ(other, 0) << run.Log();
  EXPECT_TRUE(lastEnd.starts_with("library: job ended, " + std::to_string(ServerRun::kTracks) + " files")) << lastEnd;
}

}  // namespace
}  // namespace packaging_test
