/*
 * Checks how SettingsStore turns a profile file into settings and back, working in a temporary
 * folder with a fake firewall. Tests write fixed-size key/value records to disk, call
 * LoadSettings, then compare the settings, the recorded firewall calls and the messages shown.
 * Loading must come first, because it fills the settings that SaveSettings later writes out. The
 * round-trip tests open a fresh store on the same folder, so whatever they see has passed through
 * the file.
 */
#include "shell/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "shell/app_folder.h"
#include "shell/language_xml.h"
#include "tests/shell/fake_firewall.h"
#include "tests/shell/shell_test_helpers.h"
#include "tests/support/test_support.h"

namespace shell {
namespace {

using testing_helpers::FakeFirewall;
using testing_helpers::ReadAll;
using testing_helpers::RecordingSink;
using testing_helpers::WriteAll;

// Lays out one profile record: the key at offset 0, the value at kProfileKeySize, zeros everywhere
// else. The zero fill ends both strings, so a key must stay shorter than its field or it runs into
// the value.
std::string Record(std::string_view key, std::string_view value) {
  std::string r(kProfileRecordSize, '\0');
  key.copy(r.data(), key.size());
  value.copy(r.data() + kProfileKeySize, value.size());
  return r;
}

// Reads records in file order, keeping duplicates. The pairs are built from C strings, so each
// stops at its first zero byte. A tail shorter than a whole record is left out.
std::vector<std::pair<std::string, std::string>> FileRecords(const std::string& path) {
  std::string bytes = ReadAll(path);
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t at = 0; at + kProfileRecordSize <= bytes.size(); at += kProfileRecordSize)
    out.emplace_back(bytes.c_str() + at, bytes.c_str() + at + kProfileKeySize);
  return out;
}

class SettingsTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  FakeFirewall firewall;
  RecordingSink sink;
  // Must stay below dir: members are initialised in declaration order and this path is built from
  // it.
  std::string profileFile = dir.File("ProfileListFile.dat");
};

TEST_F(SettingsTest, MissingProfileGivesDefaults) {
  SettingsStore store(dir.path(), firewall, {});
  ASSERT_EQ(store.LoadSettings(), 0);
  const Settings& s = store.settings();
  EXPECT_EQ(s.startUpdateCheck, 1);
  EXPECT_EQ(s.startLibraryRebuild, 0);
  EXPECT_EQ(s.startProgram, 0);
  EXPECT_EQ(s.serverPort, 5500);
  EXPECT_EQ(s.lastOpenFolder, "");
  EXPECT_EQ(s.followExternalLinks, 0);
  // Without this check, two empty names would compare equal below and prove nothing.
  ASSERT_FALSE(ComputerName().empty());
  EXPECT_EQ(s.serverName, ComputerName());
  EXPECT_TRUE(sink.messages.empty());
}

// Each stored value differs from the default checked above, so a key that was skipped on load
// would show up. The unknown key must not make the load fail.
TEST_F(SettingsTest, StoredValuesAreRead) {
  WriteAll(profileFile, Record("ServerPort", "8200") + Record("ServerName", "Den") + Record("StartUpdateCheck", "0") +
                            Record("StartLibraryRebuild", "1") + Record("StartProgram", "1") +
                            Record("LastOpenFolder", "/home/x/Music") + Record("FollowExternalLinks", "1") +
                            Record("Unrelated", "kept"));
  SettingsStore store(dir.path(), firewall, {});
  ASSERT_EQ(store.LoadSettings(), 0);
  const Settings& s = store.settings();
  EXPECT_EQ(s.serverPort, 8200);
  EXPECT_EQ(s.serverName, "Den");
  EXPECT_EQ(s.startUpdateCheck, 0);
  EXPECT_EQ(s.startLibraryRebuild, 1);
  EXPECT_EQ(s.startProgram, 1);
  EXPECT_EQ(s.lastOpenFolder, "/home/x/Music");
  EXPECT_EQ(s.followExternalLinks, 1);
}

// Both limits are exclusive: 1025 and 65534 are kept, while 1024 and 65535 become 5500. Text
// without a number falls back too, but a leading space is accepted, so " 8080" gives 8080.
TEST_F(SettingsTest, PortRuleAtStartUp) {
  struct {
    const char* stored;
    int expected;
  } cases[] = {{"1024", 5500}, {"65535", 5500}, {"1025", 1025}, {"65534", 65534},
               {"0", 5500},    {"-80", 5500},   {"port", 5500}, {" 8080", 8080}};
  for (const auto& c : cases) {
    WriteAll(profileFile, Record("ServerPort", c.stored));
    SettingsStore store(dir.path(), firewall, {});
    ASSERT_EQ(store.LoadSettings(), 0);
    EXPECT_EQ(store.settings().serverPort, c.expected) << c.stored;
    // The same rule applied directly, so the store and StartPort cannot drift apart.
    EXPECT_EQ(StartPort(ParseDecimal(c.stored)), c.expected) << c.stored;
  }
}

TEST_F(SettingsTest, FirewallRulesForPortAndDiscovery) {
  firewall.state = FirewallBackend::State::Active;
  WriteAll(profileFile, Record("ServerPort", "8200"));
  SettingsStore store(dir.path(), firewall, {});
  ASSERT_EQ(store.LoadSettings(), 0);
  // The whole sequence is compared, so order matters: the server port is handled first, then 1900,
  // where both protocols are queried but only udp is added.
  EXPECT_EQ(firewall.calls,
            (std::vector<std::string>{"state", "query 8200/tcp", "add 8200/tcp LUMO_STREAMING_SERVER_TCP", "state",
                                      "query 1900/tcp", "query 1900/udp", "add 1900/udp LUMO_STREAMING_SERVER_UDP"}));
  EXPECT_TRUE(sink.messages.empty());
}

TEST_F(SettingsTest, FirewallFailuresShowTheirMessage) {
  LanguageXML table;  // empty: the caption is the key itself
  struct {
    FirewallBackend::State state;
    bool addSucceeds;
    const char* message;
  } cases[] = {
      {FirewallBackend::State::Unreadable, true, "server_title: Firewall port use in other program"},
      {FirewallBackend::State::Unreachable, true, "server_title: Firewall port initialize failed"},
      {FirewallBackend::State::Active, false, "server_title: Firewall port enable failed"},
  };
  for (const auto& c : cases) {
    firewall.state = c.state;
    firewall.addSucceeds = c.addSucceeds;
    sink.messages.clear();
    SettingsStore store(dir.path(), firewall, {});
    ASSERT_EQ(store.LoadSettings(), 0);
    // One load shows the message twice, once for the server port and once for the discovery port.
    EXPECT_EQ(sink.messages, (std::vector<std::string>{c.message, c.message}));
  }
}

// Each load and save flips the record order, so run 1 is the reverse of run 0 and run 2 matches
// run 0 again. The count staying at six shows that saving replaces pairs instead of piling up
// duplicates.
TEST_F(SettingsTest, TwoRunsKeepPairsAndReverseOrder) {
  std::vector<std::pair<std::string, std::string>> previous;
  for (int run = 0; run < 3; ++run) {
    SettingsStore store(dir.path(), firewall, {});
    ASSERT_EQ(store.LoadSettings(), 0);
    store.SaveSettings({});
    auto records = FileRecords(profileFile);
    ASSERT_EQ(records.size(), 6u);
    if (run == 0) {
      // Added at the front one by one: the last key written comes first.
      EXPECT_EQ(records.front().first, "ServerPort");
      EXPECT_EQ(records.back().first, "LastOpenFolder");
    } else {
      std::vector<std::pair<std::string, std::string>> reversed(previous.rbegin(), previous.rend());
      EXPECT_EQ(records, reversed) << "run " << run;
    }
    previous = records;
  }
}

// The inner scope destroys the first store, so the second can only get these values from the file.
TEST_F(SettingsTest, SavedSettingsComeBack) {
  {
    SettingsStore store(dir.path(), firewall, {});
    ASSERT_EQ(store.LoadSettings(), 0);
    Settings& s = store.settings();
    s.serverName = "Living room";
    s.serverPort = 8200;
    s.startLibraryRebuild = 1;
    s.startUpdateCheck = 0;
    s.lastOpenFolder = "/media/x";
    store.SaveSettings({});
  }
  SettingsStore store(dir.path(), firewall, {});
  ASSERT_EQ(store.LoadSettings(), 0);
  EXPECT_EQ(store.settings().serverName, "Living room");
  EXPECT_EQ(store.settings().serverPort, 8200);
  EXPECT_EQ(store.settings().startLibraryRebuild, 1);
  EXPECT_EQ(store.settings().startUpdateCheck, 0);
  EXPECT_EQ(store.settings().lastOpenFolder, "/media/x");
}

TEST(SettingsFolderTest, FilesLandInTheApplicationFolderOfXdgDataHome) {
  testing_support::TempDir data;
  // Has to be set before LocateApplicationFolder runs, since the folder is looked up from this
  // variable.
  testing_helpers::ScopedEnv env("XDG_DATA_HOME", data.path().c_str());
  std::optional<std::string> folder = LocateApplicationFolder();
  ASSERT_TRUE(folder && CreateFolderPrivate(*folder));
  std::filesystem::create_directories(data.File("shared"));
  FakeFirewall firewall;
  SettingsStore store(folder, firewall, {});
  ASSERT_EQ(store.LoadSettings(), 0);
  store.SaveSettings({core::MediaFolder{data.File("shared"), 3, 1}});
  EXPECT_EQ(FileRecords(data.File("Tolvan/Lumo Streaming Server/ProfileListFile.dat")).size(), 6u);
  EXPECT_GT(std::filesystem::file_size(data.File("Tolvan/Lumo Streaming Server/SharedListFile.dat")), 8u);
  std::vector<std::string> shown;
  EXPECT_EQ(store.LoadSharedFolders([&](const std::string& path, std::int32_t) { shown.push_back(path); }), 0);
  EXPECT_EQ(shown, std::vector<std::string>{data.File("shared")});
}

// With no folder, each call returns -1 and the three together leave three messages. The load gives
// up before it reaches the firewall, and the folder callback must not run.
TEST_F(SettingsTest, WithoutApplicationFolderEverythingFails) {
  LanguageXML table;
  SettingsStore store(std::nullopt, firewall, {dir.path()});
  EXPECT_EQ(store.LoadSettings(), -1);
  EXPECT_EQ(store.LoadSharedFolders([](const std::string&, std::int32_t) { ADD_FAILURE(); }), -1);
  EXPECT_EQ(store.SaveSharedFolders({core::MediaFolder{dir.path(), 1, 1}}), -1);
  EXPECT_EQ(sink.messages, std::vector<std::string>(3, "server_title: text_access_denied"));
  EXPECT_TRUE(firewall.calls.empty());
}

}  // namespace
}  // namespace shell
