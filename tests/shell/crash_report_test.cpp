/*
 * Checks the crash handler, the guards that turn exceptions into return values, and the text of a
 * call stack. A fatal signal would end the test program too, so each crash happens in a forked
 * child, and the parent then looks at the signal that ended it and at the files it left. The guard
 * and stack tests run in the test process itself. Reports are matched by fragments and a minimum
 * number of frames, since addresses and the depth of the stack vary.
 */
#include "shell/crash_report.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "platform/fs.h"
#include "tests/shell/shell_test_helpers.h"
#include "tests/support/test_support.h"

namespace shell {
namespace {

using testing_helpers::ReadAll;
using testing_helpers::RecordingSink;

// An exception leaving this function cannot reach the test framework's own
// handlers in the child: it ends in std::terminate as in the program.
void RunWithoutCatching(const std::function<void()>& crash) noexcept { crash(); }

// Runs `crash` in a child process with the handler installed for `folder`;
// returns the signal that ended the child (0 when it exited).
// The child's standard error goes to `errorFile` when one is given.
int CrashInChild(const std::optional<std::string>& folder, const std::function<void()>& crash,
                 const std::string& errorFile = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!errorFile.empty()) {
      std::optional<platform::File> error = platform::File::CreateForWriting(errorFile.c_str(), 0600);
      // Descriptor 2 is a duplicate, so it stays open when error closes its own at the end of this
      // block.
      if (!error || dup2(error->get(), 2) < 0) _exit(5);
    }
    if (!InstallCrashHandler(folder, "ZanthMediaServer")) _exit(3);
    RunWithoutCatching(crash);
    // Reached only if the crash did not end the child. _exit skips the exit handlers and buffers
    // inherited from the parent, and keeps the child from returning into the test framework and
    // running the remaining tests a second time.
    _exit(4);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // The child's own exits, 3 for the handler, 4 for no crash and 5 for the error file, all come
  // back as 0, which matches none of the signals the tests expect.
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Counts the "[0x" marks in the report, taking one for each frame. The search resumes one
// character after each match, so it moves on and ends at npos.
int CountFrames(const std::string& report) {
  int frames = 0;
  for (std::size_t at = report.find("[0x"); at != std::string::npos; at = report.find("[0x", at + 1)) ++frames;
  return frames;
}

__attribute__((noinline)) void WriteToProtectedPage() {
  // A page mapped with PROT_NONE refuses every access, so the write below is a real memory fault
  // with an address. The volatile access keeps the compiler from dropping it.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

[[noreturn]] __attribute__((noinline)) void ThrowUncaught() { throw std::runtime_error("library file vanished"); }

TEST(CrashReportTest, FatalSignalsWriteAReportWithStack) {
  struct {
    const char* name;
    std::function<void()> crash;
    int signal;
    // Tells apart cases that end in the same signal. A raised SIGSEGV has no fault address, so the
    // line ends right after the name, while the memory fault must give one. Likewise abort and the
    // uncaught exception both end in SIGABRT, but only the latter must carry the exception's
    // message.
    const char* mentions;
  } cases[] = {
      {"raised SIGSEGV", [] { raise(SIGSEGV); }, SIGSEGV, "Signal 11 (SIGSEGV)\nProcess "},
      {"memory fault", WriteToProtectedPage, SIGSEGV, "Signal 11 (SIGSEGV) at address 0x"},
      {"SIGFPE", [] { raise(SIGFPE); }, SIGFPE, "(SIGFPE)"},
      {"abort", [] { std::abort(); }, SIGABRT, "(SIGABRT)"},
      {"uncaught exception", [] { ThrowUncaught(); }, SIGABRT, "Uncaught C++ exception: library file vanished"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    std::string report = dir.File("ZanthMediaServer.crash");
    ASSERT_EQ(CrashReportPath(dir.path(), "ZanthMediaServer"), report);
    testing_support::TempDir errors;
    // The child must die of the original signal even though the handler ran, so that whoever waits
    // for the program still sees the real cause.
    EXPECT_EQ(CrashInChild(dir.path(), c.crash, errors.File("stderr")), c.signal) << c.name;
    EXPECT_NE(ReadAll(errors.File("stderr")).find("Save report to '" + report + "'"), std::string::npos) << c.name;
    ASSERT_TRUE(std::filesystem::exists(report)) << c.name;
    std::string text = ReadAll(report);
    EXPECT_NE(text.find(c.mentions), std::string::npos) << c.name << "\n" << text;
    EXPECT_NE(text.find("Stack:\n"), std::string::npos) << c.name;
    EXPECT_GE(CountFrames(text), 3) << c.name << "\n" << text;
    EXPECT_NE(text.find("End of report\n"), std::string::npos) << c.name;
    // Only the owner may read and write the report; the mask leaves out the special mode bits.
    EXPECT_EQ(std::filesystem::status(report).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST(CrashReportTest, WithoutFolderTheReportGoesToStandardError) {
  EXPECT_EQ(CrashReportPath(std::nullopt, "ZanthMediaServer"), "");
  EXPECT_EQ(CrashReportPath(std::string(), "ZanthMediaServer"), "");
  testing_support::TempDir dir;
  std::filesystem::path before = std::filesystem::current_path();
  testing_support::TempDir errors;
  // The child inherits this empty working folder, so a report written under a relative name would
  // turn up in it and fail the is_empty check.
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(CrashInChild(
                std::nullopt, [] { raise(SIGSEGV); }, errors.File("stderr")),
            SIGSEGV);
  // Goes back before dir is removed, and before later tests run with relative paths.
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The report went to standard error instead.
  std::string text = ReadAll(errors.File("stderr"));
  EXPECT_NE(text.find("Signal 11 (SIGSEGV)"), std::string::npos) << text;
  EXPECT_GE(CountFrames(text), 3) << text;
}

TEST(CrashReportTest, ReportDoesNotFollowASymlink) {
  testing_support::TempDir dir;
  std::string target = dir.File("victim");
  testing_helpers::WriteAll(target, "keep");
  // The link sits exactly where the report would go. The child must still end with SIGSEGV, and
  // the file behind the link must keep its text.
  std::filesystem::create_symlink(target, dir.File("ZanthMediaServer.crash"));
  EXPECT_EQ(CrashInChild(dir.path(), [] { raise(SIGSEGV); }), SIGSEGV);
  EXPECT_EQ(ReadAll(target), "keep");
}

int ThrowingOperation(int) { throw std::runtime_error("disk gone"); }

TEST(GuardedTest, ExceptionBecomesFailureAndMessage) {
  RecordingSink sink;
  EXPECT_EQ(Guarded("LoadSharedFolders", -1, [] { return ThrowingOperation(1); }), -1);
  ASSERT_EQ(sink.messages.size(), 1u);
  const std::string& m = sink.messages[0];
  EXPECT_EQ(m.rfind("Exception Error: LoadSharedFolders: disk gone", 0), 0u) << m;
  EXPECT_NE(m.find("\n 0 : "), std::string::npos) << m;  // the call chain follows
  // The limit covers the operation, the reason and the call chain together; the "Exception Error:
  // " prefix comes on top of it.
  EXPECT_LE(m.size(), std::string("Exception Error: ").size() + kMaxStackText);

  // An int is thrown, which has no what() to quote, so the message says "unknown exception". The
  // lambda needs its written return type because it has no return statement to deduce int from.
  EXPECT_EQ(Guarded("Other", -2, []() -> int { throw 42; }), -2);
  ASSERT_EQ(sink.messages.size(), 2u);
  EXPECT_EQ(sink.messages[1].rfind("Exception Error: Other: unknown exception", 0), 0u);
}

TEST(GuardedTest, NormalResultPassesThrough) {
  RecordingSink sink;
  EXPECT_EQ(Guarded("Fine", -1, [] { return 7; }), 7);
  int ran = 0;
  EXPECT_TRUE(GuardedVoid("FineVoid", [&] { ++ran; }));
  EXPECT_FALSE(GuardedVoid("BadVoid", [] { throw std::logic_error("x"); }));
  EXPECT_EQ(ran, 1);
  // Of the three guarded calls only BadVoid threw, so only one message may arrive.
  EXPECT_EQ(sink.messages.size(), 1u);
}

}  // namespace

// Exported (external linkage) so the executable's symbol table names it.
__attribute__((noinline)) std::string StackFromNamedFrame(int depth) {
  // Calls itself until depth is 0 and takes the stack there: a depth of 2 leaves three frames of
  // this function, for depths 0, 1 and 2, numbered 0 to 2.
  std::string text = depth > 0 ? StackFromNamedFrame(depth - 1) : StackText();
  asm volatile("");  // keeps the call from becoming a tail call
  return text;
}

namespace {

TEST(StackTextTest, FramesAreNumberedAndNamed) {
  std::string text = StackFromNamedFrame(2);
  // Frame 0 has to be the caller of StackText, not StackText itself.
  ASSERT_EQ(text.rfind("\n 0 : shell::StackFromNamedFrame() shell_tests", 0), 0u) << text;
  EXPECT_NE(text.find("\n 1 : shell::StackFromNamedFrame() shell_tests"), std::string::npos) << text;
  EXPECT_NE(text.find("\n 2 : shell::StackFromNamedFrame() shell_tests"), std::string::npos) << text;
  // The frame that called StackFromNamedFrame follows; only its number is checked, not its name.
  EXPECT_NE(text.find("\n 3 : "), std::string::npos) << text;
}

}  // namespace
}  // namespace shell
