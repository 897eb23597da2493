// The server program itself, started headless in the test's private
// network namespace: the stop signals run the orderly exit (also while a
// message box is open on a display), and a server that cannot serve says
// why and ends instead of running on.
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/net.h"
#include "platform/readiness.h"
#include "platform/unique_fd.h"
#include "shell/app.h"
#include "shell/profile_file.h"
#include "tests/shell/shell_test_helpers.h"
#include "tests/shell/test_app.h"
#include "tests/support/client_host.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_helpers::MakeMusicFolder;
using testing_helpers::ScopedEnv;

const std::string kProgram = std::string(ZMS_BINARY_DIR) + "/shell/ZanthMediaServer";

// One run of the program with both output streams on one pipe, read as
// they fill. A program still running when the object goes is killed.
class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments, const std::string& file = kProgram) {
    std::optional<platform::Pipe> ends = platform::MakePipe();
    if (!ends) return;
    std::vector<std::string> all{file};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::optional<platform::File> input = platform::File::OpenForReading("/dev/null");
    if (!input) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input->get(), 0);
    posix_spawn_file_actions_adddup2(&actions, ends->writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, ends->writeEnd.get(), 2);
    if (posix_spawn(&pid_, file.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    output_ = std::move(ends->readEnd);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& output() const { return text_; }
  void Signal(int signal) const { kill(pid_, signal); }
  // The files mapped into the running program (/proc/PID/maps).
  std::string Maps() const { return testing_helpers::ReadAll("/proc/" + std::to_string(pid_) + "/maps"); }

  // True once the output holds `text`; false when the program closed its
  // output or `limit` passed first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (text_.find(text) == std::string::npos) {
      if (!ReadUntil(until)) return text_.find(text) != std::string::npos;
    }
    return true;
  }

  // The exit status, or -1 when the program did not exit by itself within
  // `limit` (it is then killed) or was ended by a signal.
  int WaitForExit(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (ReadUntil(until)) {
    }
    int status = 0;
    while (Clock::now() < until) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(20000);
    }
    return -1;
  }

 private:
  // Reads what comes before `until`; false at the end of the output or
  // when the time is up.
  bool ReadUntil(Clock::time_point until) {
    if (!output_.valid() || Clock::now() >= until) return false;
    if (platform::WaitReady(output_.get(), platform::kReadable, until) != platform::Readiness::Ready) return false;
    char buffer[4096];
    const platform::IoResult got = platform::ReadSome(output_.get(), buffer);
    if (got.status != platform::IoStatus::Done) {
      output_.reset();
      return false;
    }
    text_.append(buffer, got.bytes);
    return true;
  }

  pid_t pid_ = -1;
  platform::UniqueFd output_;
  std::string text_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client.ok());
    MakeMusicFolder(music);
  }

  std::vector<std::string> Arguments(int port) const {
    return {"--headless",         "--quiet", "--share",    music, "--library", library, "--port",
            std::to_string(port), "--name",  "Signal Test"};
  }

  // The server name in the settings file the program saved; nothing when
  // the file or the name is missing.
  std::optional<std::string> SavedServerName() const {
    ProfileList profile(appFolder + "/ProfileListFile.dat");
    profile.LoadProfile();
    std::string name;
    if (!profile.GetText("ServerName", name)) return std::nullopt;
    return name;
  }

  testing_support::ClientHost client;  // an interface with an address to serve on
  testing_support::TempDir data;
  ScopedEnv xdg{"XDG_DATA_HOME", data.path().c_str()};
  std::string appFolder = data.path() + "/Tolvan/Lumo Streaming Server";
  std::string music = data.path() + "/Music";
  std::string library = data.path() + "/Library";
};

TEST_F(ProgramTest, EveryStopSignalRunsTheOrderlyExit) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove(appFolder + "/ProfileListFile.dat");
    Program program(Arguments(8310));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.WaitForOutput("serving on port 8310", std::chrono::seconds(60))) << program.output();
    program.Signal(signal);
    EXPECT_EQ(program.WaitForExit(std::chrono::seconds(20)), 0) << program.output();
    // The exit sequence saved the settings, the name from the command line
    // among them.
    EXPECT_EQ(SavedServerName(), "Signal Test");
  }
}

// Qt belongs to the desktop window module alone: headless, the program maps
// none of it; on a display it loads the module from beside itself; a
// program without the module beside it says so once (standard error and
// log) and runs headless, Qt-free as well.
TEST_F(ProgramTest, QtIsLoadedOnlyForTheDesktopWindow) {
  const std::string alone = data.path() + "/Alone/ZanthMediaServer";
  fs::create_directories(data.path() + "/Alone");
  fs::copy_file(kProgram, alone);
  const std::string cannotLoad = "The desktop window cannot be loaded (";
  // A display Qt draws on without a server.
  ScopedEnv display{"DISPLAY", ":97"};
  ScopedEnv offscreen{"QT_QPA_PLATFORM", "offscreen"};

  struct Case {
    const char* name;
    std::string program;
    bool headless;
    bool qt;  // Qt and the module are mapped
  };
  const Case cases[] = {
      {"--headless", kProgram, true, false},
      {"display", kProgram, false, true},
      {"display, no module beside the program", alone, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(appFolder + "/log.txt");
    std::vector<std::string> arguments = Arguments(8330);
    if (!c.headless) arguments.erase(arguments.begin());
    Program program(arguments, c.program);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.WaitForOutput("serving on port 8330", std::chrono::seconds(60))) << program.output();
    const std::string maps = program.Maps();
    EXPECT_EQ(maps.find("libQt6Widgets.so") != std::string::npos, c.qt) << maps;
    EXPECT_EQ(maps.find("libQt6Core.so") != std::string::npos, c.qt) << maps;
    EXPECT_EQ(maps.find("/zanth-media-server-desktop.so") != std::string::npos, c.qt) << maps;
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(std::chrono::seconds(20)), 0) << program.output();
    const bool fellBack = !c.headless && !c.qt;
    const std::size_t said = program.output().find(cannotLoad);
    EXPECT_EQ(said != std::string::npos, fellBack) << program.output();
    if (fellBack) {
      EXPECT_EQ(program.output().find(cannotLoad, said + 1), std::string::npos) << program.output();
      EXPECT_NE(testing_helpers::ReadAll(appFolder + "/log.txt").find(cannotLoad), std::string::npos);
    }
  }
}

// On a display, a server without a usable network interface says so in a
// message box at start-up; a stop signal while the box waits for the user
// still runs the orderly exit.
TEST_F(ProgramTest, AStopSignalEndsTheProgramWhileAMessageBoxIsOpen) {
  ScopedEnv display{"DISPLAY", ":97"};
  ScopedEnv offscreen{"QT_QPA_PLATFORM", "offscreen"};
  fs::remove(appFolder + "/ProfileListFile.dat");
  // A network namespace of the program's own, with no interface up; the
  // box's text reaches standard error through --verbose's log.
  std::vector<std::string> arguments{"--net", kProgram, "--verbose"};
  const std::vector<std::string> rest = Arguments(8340);
  arguments.insert(arguments.end(), rest.begin() + 1, rest.end());  // all but --headless
  Program program(arguments, "/usr/bin/unshare");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.WaitForOutput("message: The server could not start: no usable network interface",
                                    std::chrono::seconds(60)))
      << program.output();
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(std::chrono::seconds(20)), 0) << program.output();
  EXPECT_EQ(SavedServerName(), "Signal Test");
}

// Ports that cannot be opened or a library file that cannot be made end
// the program, the reason on standard error, instead of leaving it running
// without serving.
TEST_F(ProgramTest, AServerThatCannotServeSaysWhyAndEnds) {
  // The read-only library folder: a file system mounted read-only in a
  // mount namespace of this test's own (the program inherits it). Root
  // writes to a read-only folder regardless of its mode, so it takes that.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  const std::string readOnly = data.path() + "/ReadOnly";
  fs::create_directories(readOnly);
  ASSERT_EQ(mount("tmpfs", readOnly.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  ASSERT_NE(access(readOnly.c_str(), W_OK), 0);

  const int takenPort = 8320;
  std::optional<platform::TcpListener> taken =
      platform::TcpListener::Open({platform::Ipv4Address::Any(), static_cast<std::uint16_t>(takenPort)}, 4);
  ASSERT_TRUE(taken.has_value());
  fs::create_directories(data.path() + "/Broken/files.db");

  struct Case {
    const char* name;
    std::string library;
    int port;
    std::string reason;
  };
  const Case cases[] = {
      {"port taken", data.path() + "/Good", takenPort, "the HTTP port could not be opened"},
      {"files.db a folder", data.path() + "/Broken", 8321,
       "could not be checked or rebuilt. (" + data.path() + "/Broken/files.db)"},
      {"read-only library folder", readOnly, 8322, "could not be checked or rebuilt. (" + readOnly + "/files.db)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    library = c.library;
    Program program(Arguments(c.port));
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.WaitForExit(std::chrono::seconds(60)), kExitCannotServe) << program.output();
    EXPECT_NE(program.output().find(c.reason), std::string::npos) << program.output();
    EXPECT_EQ(program.output().find("serving on port"), std::string::npos) << program.output();
  }
  EXPECT_EQ(umount2(readOnly.c_str(), MNT_DETACH), 0) << strerror(errno);
}

}  // namespace
}  // namespace shell
