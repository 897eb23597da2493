/*
 * Checks that the shared folder list survives a save and a load, that damaged list files are
 * handled, and that default music folders and folder stamps come out as expected. Int and Entry
 * build the file bytes by hand, which are compared with what SettingsStore writes or given to
 * LoadSharedFolders. Load makes a new store on each call, so its results come from the file, not
 * from the store that saved it.
 */
#include "shell/shared_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "shell/language_xml.h"
#include "shell/settings.h"
#include "tests/shell/fake_firewall.h"
#include "tests/shell/shell_test_helpers.h"
#include "tests/support/test_support.h"

namespace shell {
namespace {

using testing_helpers::FakeFirewall;
using testing_helpers::ReadAll;
using testing_helpers::RecordingSink;
using testing_helpers::ScopedEnv;
using testing_helpers::WriteAll;

// Puts the lowest byte first on any machine: 4096 (0x1000) becomes 00 10 00 00, and -1 becomes FF
// FF FF FF.
std::string Int(std::int32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF));
  return out;
}

// The length counts bytes and no terminating zero follows: Entry(5, "ab") is 05 00 00 00, 02 00 00
// 00, 61 62.
std::string Entry(std::int32_t stamp, const std::string& path) {
  return Int(stamp) + Int(static_cast<std::int32_t>(path.size())) + path;
}

// Members are built in declaration order, so dir must stay ahead of the paths made from it. The
// second default folder is never created, which shows that a missing default is left out.
class SharedListTest : public ::testing::Test {
 protected:
  SharedListTest() {
    std::filesystem::create_directories(music);
    std::filesystem::create_directories(other);
    std::filesystem::create_directories(appFolder);
  }

  // Runs LoadSharedFolders and returns "path stamp" lines.
  std::vector<std::string> Load(int* result = nullptr) {
    std::vector<std::string> shown;
    SettingsStore store(appFolder, firewall, defaults);
    int r = store.LoadSharedFolders(
        [&](const std::string& path, std::int32_t stamp) { shown.push_back(path + " " + std::to_string(stamp)); });
    if (result) *result = r;
    return shown;
  }

  testing_support::TempDir dir;
  std::string music = dir.File("Music");
  std::string other = dir.File("Other folder");
  std::string appFolder = dir.File("app");
  std::string listFile = appFolder + "/SharedListFile.dat";
  std::vector<std::string> defaults{dir.File("Music"), dir.File("missing-default")};
  FakeFirewall firewall;
  RecordingSink sink;
};

TEST_F(SharedListTest, WriteGivesExactBytesAndReadsBack) {
  SettingsStore store(appFolder, firewall, defaults);
  // The third value of each folder is not written; the file keeps only stamp and path, in the
  // order given.
  ASSERT_EQ(store.SaveSharedFolders({{other, -699863296, 1}, {music, 17, 1}}), 0);
  EXPECT_EQ(ReadAll(listFile), Int(4096) + Int(2) + Entry(-699863296, other) + Entry(17, music));
  int result = 1;
  EXPECT_EQ(Load(&result), (std::vector<std::string>{other + " -699863296", music + " 17"}));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(sink.messages.empty());
}

TEST_F(SharedListTest, EmptyListIsAnEmptyFileAndBringsBackTheDefaults) {
  // The old entry makes the zero size below meaningful: saving an empty list returns -1 but still
  // truncates the file.
  WriteAll(listFile, Int(4096) + Int(1) + Entry(5, other));
  SettingsStore store(appFolder, firewall, defaults);
  EXPECT_EQ(store.SaveSharedFolders({}), -1);
  ASSERT_TRUE(std::filesystem::exists(listFile));
  EXPECT_EQ(std::filesystem::file_size(listFile), 0u);
  EXPECT_EQ(Load(), (std::vector<std::string>{music + " -1"}));
}

TEST_F(SharedListTest, DamagedOrTruncatedFiles) {
  const std::string good = Entry(5, other);
  // A bad header (too short, first number not 4096, count not above zero) brings back the
  // defaults. After a good header, a bad entry only ends the reading: earlier entries stay, and
  // the defaults do not return even if nothing was read. Lengths 1024 and -1 end it before the
  // good entry behind them, while length 0 skips just that entry.
  struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> shown;
  } cases[] = {
      {"no file", "", {music + " -1"}},
      {"short header", Int(4096) + "\x01\x00", {music + " -1"}},
      {"other magic", Int(4095) + Int(1) + good, {music + " -1"}},
      {"count zero", Int(4096) + Int(0) + good, {music + " -1"}},
      {"negative count", Int(4096) + Int(-3) + good, {music + " -1"}},
      {"cut in second entry", Int(4096) + Int(2) + good + Entry(6, music).substr(0, 10), {other + " 5"}},
      {"count above entries", Int(4096) + Int(9) + good, {other + " 5"}},
      {"length too long ends", Int(4096) + Int(2) + Int(6) + Int(1024) + std::string(1024, 'x') + good, {}},
      {"negative length ends", Int(4096) + Int(2) + Int(6) + Int(-1) + good, {}},
      // A folder missing now (not mounted yet) keeps its place; the folder
      // list decides how to show it.
      {"missing folder kept",
       Int(4096) + Int(3) + Entry(1, dir.File("gone")) + good + Entry(2, music),
       {dir.File("gone") + " 1", other + " 5", music + " 2"}},
      {"file where the folder was", Int(4096) + Int(1) + Entry(1, listFile), {listFile + " 1"}},
      {"empty path skipped", Int(4096) + Int(2) + Int(3) + Int(0) + good, {other + " 5"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(listFile);
    if (std::string(c.name) != "no file") WriteAll(listFile, c.bytes);
    int result = -7;
    EXPECT_EQ(Load(&result), c.shown) << c.name;
    EXPECT_EQ(result, 0) << c.name;
  }
  EXPECT_TRUE(sink.messages.empty());  // keeping a missing folder is silent
}

TEST_F(SharedListTest, NoDefaultFolderExists) {
  LanguageXML table;
  defaults = {dir.File("a"), dir.File("b")};
  int result = 0;
  EXPECT_TRUE(Load(&result).empty());
  EXPECT_EQ(result, -2);
  EXPECT_TRUE(sink.messages.empty());  // the application decides whether to say so
}

TEST_F(SharedListTest, ExceptionWhileLoadingFailsTheLoad) {
  SettingsStore store(appFolder, firewall, defaults);
  // Without a list file the callback is called for the existing default and throws there; the
  // exception must become a result and one message.
  int result = store.LoadSharedFolders([](const std::string&, std::int32_t) { throw std::runtime_error("no room"); });
  EXPECT_EQ(result, -1);
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0].rfind("Exception Error: LoadSharedFolders: no room\n 0 : ", 0), 0u) << sink.messages[0];
}

TEST_F(SharedListTest, LongPathIsLeftOutWhenWriting) {
  SettingsStore store(appFolder, firewall, defaults);
  // The loader stops at a length of 1024, so writing this path would hide the entries behind it.
  // The count covers only what is written.
  ASSERT_EQ(store.SaveSharedFolders({{std::string(1024, 'p'), 1, 1}, {music, 2, 1}}), 0);
  EXPECT_EQ(ReadAll(listFile), Int(4096) + Int(1) + Entry(2, music));
}

TEST(MusicFolderTest, XdgUserDirsAndFallbacks) {
  testing_support::TempDir home;
  ScopedEnv homeEnv("HOME", home.path().c_str());
  ScopedEnv configEnv("XDG_CONFIG_HOME", nullptr);
  std::filesystem::create_directories(home.File(".config"));
  std::string dirs = home.File(".config/user-dirs.dirs");
  // A value counts only if it is quoted and leads somewhere other than the home folder itself; the
  // remaining cases fall back to Music under home. A trailing slash is dropped.
  struct {
    const char* content;  // null: no file
    std::string expected;
  } cases[] = {
      {nullptr, home.File("Music")},
      {"# comment\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n", home.File("Musik")},
      {"XDG_MUSIC_DIR=\"/data/music/\"\n", "/data/music"},
      {"XDG_MUSIC_DIR=\"$HOME/\"\n", home.File("Music")},
      {"XDG_MUSIC_DIR=$HOME/Unquoted\n", home.File("Music")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home.File("Music")},
      {"XDG_MUSIC_DIR=\"$(touch x)\"\n", home.File("Music")},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dirs);
    if (c.content) WriteAll(dirs, c.content);
    EXPECT_EQ(XdgMusicFolder(), c.expected) << (c.content ? c.content : "(none)");
  }
  // XDG_CONFIG_HOME moves the file.
  testing_support::TempDir config;
  // The file left in .config would still give Music, so Elsewhere proves that the moved one was
  // read.
  ScopedEnv moved("XDG_CONFIG_HOME", config.path().c_str());
  WriteAll(config.File("user-dirs.dirs"), "XDG_MUSIC_DIR=\"$HOME/Elsewhere\"\n");
  EXPECT_EQ(XdgMusicFolder(), home.File("Elsewhere"));
  EXPECT_EQ(DefaultMusicFolders(), (std::vector<std::string>{home.File("Elsewhere"), "/srv/music"}));
}

TEST(FolderStampTest, NewYear2014) {
  // Midnight on 1 January 2014 in local time: tm_year counts from 1900, tm_mon from 0, and
  // tm_isdst -1 lets mktime work out daylight saving.
  std::tm t{};
  t.tm_year = 114;
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_isdst = -1;
  std::time_t when = std::mktime(&t);
  EXPECT_EQ(FolderStampAt(when), -699863296);
  EXPECT_EQ(FolderStampAt(when + 86400 + 3600 + 60 + 1), -699863296 + 86400 + 3600 + 60 + 1);
}

}  // namespace
}  // namespace shell
