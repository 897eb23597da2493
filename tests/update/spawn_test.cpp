// Starting the other program: a clean start (no blocked signals, no
// inherited descriptors) and the launcher's start from the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "test_support.h"
#include "tests/shell/shell_test_helpers.h"
#include "update/update.h"

namespace update {
namespace {

using shell::testing_helpers::ReadAll;
using shell::testing_helpers::RecordingSink;
using shell::testing_helpers::WriteAll;
using testing_support::TempDir;

void MakeScript(const std::string& path, const std::string& body) {
  WriteAll(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0700);
}

// Blocks until the child ends and reaps it. A failed waitpid and a death by signal both give -1,
// so 0 proves a normal exit.
int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SpawnTest, TheChildStartsClean) {
  TempDir dir;
  const std::string script = dir.File("probe");
  // Records the blocked-signal mask and the open descriptors.
  MakeScript(script, "grep SigBlk /proc/self/status > \"$1\"; ls /proc/self/fd >> \"$1\"\n");
  // What the server holds when it starts the launcher: blocked stop
  // signals and a descriptor without close-on-exec.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  // Numbered high, away from what the probe's own commands open.
  std::optional<platform::File> opened = platform::File::OpenForReading(script.c_str());
  ASSERT_TRUE(opened.has_value());
  // The copy is numbered 50 or higher and would survive exec, so the probe lists it unless
  // SpawnProgram keeps it out.
  platform::UniqueFd held = platform::DuplicateInheritable(opened->get(), 50);
  opened.reset();
  ASSERT_GE(held.get(), 50);
  pid_t pid = SpawnProgram(script, {script, dir.File("report")});
  // The number is read before reset gives it up. Descriptor and mask are both put back before the
  // next ASSERT, which leaves the test at once when it fails.
  const int heldNumber = held.get();
  held.reset();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitExit(pid), 0);
  std::string report = ReadAll(dir.File("report"));
  // Signal n is bit n-1 of this hex mask, so inherited SIGINT (2) and SIGTERM (15) would show as
  // 0000000000004002.
  EXPECT_NE(report.find("SigBlk:\t0000000000000000"), std::string::npos) << report;
  // ls writes one descriptor per line to a file. Newlines on both sides keep 50 from matching
  // inside 150, and the grep line above the listing supplies the one before its first entry.
  std::string line = std::to_string(heldNumber);
  line.insert(0, 1, '\n');
  line += '\n';
  EXPECT_EQ(report.find(line), std::string::npos) << report;
}

TEST(SpawnTest, ReportsAProgramThatCannotStart) {
  TempDir dir;
  // A failed start comes back as a negated errno value, not as a child that exits with an error.
  EXPECT_EQ(SpawnProgram(dir.File("missing"), {dir.File("missing")}), -ENOENT);
  WriteAll(dir.File("not-executable"), "#!/bin/sh\n");
  EXPECT_EQ(SpawnProgram(dir.File("not-executable"), {dir.File("not-executable")}), -EACCES);
}

TEST(StartLauncherTest, StartsTheLauncherBesideTheServer) {
  TempDir install;
  RecordingSink messages;
  MakeScript(install.File(kLauncherProgram), "echo \"$@\" > \"$(dirname \"$0\")/started\"\n");
  CFtpUpdate updater;
  ASSERT_EQ(updater.client().OpenSession(kUserAgent), 1);
  EXPECT_EQ(StartLauncher(updater, install.path(), {"--update-url", "http://10.0.0.1"}), 1);
  EXPECT_FALSE(updater.client().SessionOpen());
  // The shell creates the file before echo fills it, so the test waits for content, not existence.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !ReadAll(install.File("started")).empty(); }));
  EXPECT_EQ(ReadAll(install.File("started")), "--update-url http://10.0.0.1\n");
  EXPECT_TRUE(messages.messages.empty());
}

TEST(StartLauncherTest, AMissingLauncherIsReported) {
  TempDir install;
  RecordingSink messages;
  CFtpUpdate updater;
  EXPECT_EQ(StartLauncher(updater, install.path(), {}), 0);
  // An empty folder fails like a missing program, with one message per call.
  EXPECT_EQ(StartLauncher(updater, "", {}), 0);
  EXPECT_EQ(messages.messages,
            (std::vector<std::string>{"server_title: firmware_failed", "server_title: firmware_failed"}));
}

}  // namespace
}  // namespace update
