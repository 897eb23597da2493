/*
 * Checks the command line at two levels: the parser and the help text are called directly, then
 * the built program is run as a child process. The parser tables cover accepted lines, compared
 * field by field, and refused ones, compared by message. The process tests share a fixture that
 * points the data folder at an empty temporary one and removes the display variables; each of them
 * ends by checking that this folder is still empty.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/shell/shell_test_helpers.h"
#include "tests/support/test_support.h"
#include "update/elf_version.h"

namespace shell {
namespace {

using Args = std::vector<std::string>;

TEST(ServerCommandLineTest, GoodLines) {
  using Set = std::function<void(ServerCommandLine&)>;
  struct {
    Args args;
    Set expect;  // turns the defaults into the expected result
  } cases[] = {
      {{}, [](ServerCommandLine&) {}},
      {{"de"}, [](ServerCommandLine& e) { e.language = "de"; }},
      {{"deutsch"}, [](ServerCommandLine& e) { e.language = "de"; }},
      {{"--headless", "--share", "/m/a", "--share", "/m/b", "--port", "6000", "--name", "Box"},
       [](ServerCommandLine& e) {
         e.headless = true;
         e.shares = {"/m/a", "/m/b"};
         e.port = 6000;
         e.name = "Box";
       }},
      {{"--library", "/var/lib/zms", "--tray", "--quiet"},
       [](ServerCommandLine& e) {
         e.library = "/var/lib/zms";
         e.tray = true;
         e.quiet = true;
       }},
      {{"--port", "1"}, [](ServerCommandLine& e) { e.port = 1; }},
      {{"--port", "65535"}, [](ServerCommandLine& e) { e.port = 65535; }},
      // A value is taken whatever it looks like.
      {{"--name", "--x", "--share", "-dash"},
       [](ServerCommandLine& e) {
         e.name = "--x";
         e.shares = {"-dash"};
       }},
      {{"--name", ""}, [](ServerCommandLine& e) { e.name = ""; }},
      {{"--update-url", "http://10.0.0.1", "--check-update"},
       [](ServerCommandLine& e) {
         e.updateUrl = "http://10.0.0.1";
         e.checkUpdate = true;
       }},
      {{"--help"}, [](ServerCommandLine& e) { e.help = true; }},
      {{"-h"}, [](ServerCommandLine& e) { e.help = true; }},
      {{"fr", "--version"},
       [](ServerCommandLine& e) {
         e.language = "fr";
         e.version = true;
       }},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    // Both objects start from the same defaults and a case changes only the fields it is about, so
    // an option that also alters some other field fails here. A field added to ServerCommandLine
    // needs its own comparison below, or a wrong value in it goes unnoticed.
    ServerCommandLine expected;
    c.expect(expected);
    ServerCommandLine got;
    EXPECT_EQ(ParseServerCommandLine(c.args, got), std::nullopt) << line;
    EXPECT_EQ(got.language, expected.language) << line;
    EXPECT_EQ(got.headless, expected.headless) << line;
    EXPECT_EQ(got.tray, expected.tray) << line;
    EXPECT_EQ(got.quiet, expected.quiet) << line;
    EXPECT_EQ(got.shares, expected.shares) << line;
    EXPECT_EQ(got.port, expected.port) << line;
    EXPECT_EQ(got.name, expected.name) << line;
    EXPECT_EQ(got.library, expected.library) << line;
    EXPECT_EQ(got.updateUrl, expected.updateUrl) << line;
    EXPECT_EQ(got.checkUpdate, expected.checkUpdate) << line;
    EXPECT_EQ(got.help, expected.help) << line;
    EXPECT_EQ(got.version, expected.version) << line;
  }
}

TEST(ServerCommandLineTest, BadLinesNameTheArgumentOnOneLine) {
  struct {
    Args args;
    // Part of the message, searched for anywhere in it. The port rows sit just outside the
    // accepted range: 0 and 65536 fail here, while 1 and 65535 pass in GoodLines.
    const char* says;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"--headless", "--Headless"}, "unknown option --Headless"},
      {{"--port"}, "--port needs a port number"},
      {{"--port", "0"}, "--port needs a port number"},
      {{"--port", "65536"}, "--port needs a port number"},
      {{"--port", "12ab"}, "--port needs a port number"},
      {{"--port", ""}, "--port needs a port number"},
      {{"--share"}, "--share needs a folder"},
      {{"--share", ""}, "--share needs a folder"},
      {{"--library"}, "--library needs a folder"},
      {{"--name"}, "--name needs a name"},
      {{"--update-url"}, "--update-url needs an address"},
      {{"en", "de"}, "unexpected argument \"de\""},
  };
  for (const auto& c : cases) {
    ServerCommandLine got;
    std::optional<std::string> error = ParseServerCommandLine(c.args, got);
    // Stops the test when a bad line was accepted, because the checks below dereference the error.
    ASSERT_TRUE(error) << c.says;
    EXPECT_NE(error->find(c.says), std::string::npos) << *error;
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // message begins with the program's name.
    EXPECT_EQ(error->rfind("ZanthMediaServer: ", 0), 0u) << *error;
    // The parser's text carries no line break. The process test below expects exactly one, at the
    // end of standard error.
    EXPECT_EQ(error->find('\n'), std::string::npos) << *error;
  }
}

TEST(ServerCommandLineTest, HelpNamesEveryOptionAndThePlaces) {
  std::string help = ServerHelpText({"/data/app", "/opt/zms/share/zanth-media-server", "/var/lib/zms"});
  for (const char* part : {"--headless", "--tray", "--quiet", "--share DIR", "--port N", "--name NAME", "--library DIR",
                           "--update-url URL", "--check-update", "--help", "--version", "/data/app",
                           "/opt/zms/share/zanth-media-server", "/var/lib/zms", "1900"})
    EXPECT_NE(help.find(part), std::string::npos) << part;
  EXPECT_EQ(help.back(), '\n');
  // Empty places must still be explained to the reader, as "(unknown)", and not leave a blank.
  std::string unknown = ServerHelpText({"", "", ""});
  EXPECT_NE(unknown.find("(unknown)"), std::string::npos);
}

// The real program: --help and --version end at once with status 0, a bad
// option with status 2 and one line on standard error. None of them starts
// the server or makes the application folder.
class ServerProgramTest : public ::testing::Test {
 protected:
  const std::string program = std::string(ZMS_BINARY_DIR) + "/shell/ZanthMediaServer";
  // Must stay above dataHome, whose initializer calls data.path(): members are built in the order
  // they are declared and destroyed in reverse, so the variable's guard also ends before the
  // folder does.
  testing_support::TempDir data;
  testing_helpers::ScopedEnv dataHome{"XDG_DATA_HOME", data.path().c_str()};
  testing_helpers::ScopedEnv display{"DISPLAY", nullptr};
  testing_helpers::ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};

  void ExpectNothingMade() { EXPECT_TRUE(std::filesystem::is_empty(data.path())); }
};

TEST_F(ServerProgramTest, Help) {
  testing_support::TempDir library;
  // The option --library comes after --help, and its folder must still show up in the text, so
  // parsing has to go on past --help before the help is printed.
  testing_support::RunResult run = testing_support::RunCaptureAll({program, "--help", "--library", library.path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.rfind("Usage: ZanthMediaServer", 0), 0u) << run.out;
  // Finding the temporary folder here also shows that the child really used the XDG_DATA_HOME set
  // by the fixture. Without that, ExpectNothingMade would be watching the wrong folder.
  EXPECT_NE(run.out.find(data.path() + "/Tolvan/Lumo Streaming Server"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(library.path()), std::string::npos) << run.out;
  ExpectNothingMade();
}

TEST_F(ServerProgramTest, VersionIsTheEmbeddedOne) {
  // The expected version is read from the program file itself, so the test needs no change when
  // the version does.
  std::optional<std::string> embedded = update::ReadEmbeddedVersion(program);
  ASSERT_TRUE(embedded);
  testing_support::RunResult run = testing_support::RunCaptureAll({program, "--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "ZanthMediaServer " + *embedded + "\n");
  EXPECT_EQ(run.err, "");
  ExpectNothingMade();
}

TEST_F(ServerProgramTest, BadLinesEndWithStatusTwo) {
  for (const Args& args : {Args{"--bogus"}, Args{"--headless", "--port", "99999"}, Args{"--share"}}) {
    Args argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::RunResult run = testing_support::RunCaptureAll(argv);
    EXPECT_EQ(run.status, kBadCommandLine) << args[0];
    EXPECT_EQ(run.out, "");
    // Has to come before the next check: for empty text, find gives npos and size() - 1 wraps
    // round to the same value, so the comparison would pass with no line at all.
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // exactly one line
  }
  ExpectNothingMade();
}

}  // namespace
}  // namespace shell
