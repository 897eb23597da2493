// The window commands on the headless window, for what they do without a
// running server core: the start-option check boxes, the tray menu
// entries, the job reports and folder rows posted to the window thread,
// and the refusals of the folder commands.
#include "shell/window_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/text.h"
#include "shell/graphic_xml.h"
#include "shell/headless_window.h"
#include "shell/language_xml.h"
#include "tests/shell/fake_firewall.h"
#include "tests/support/test_support.h"

namespace shell {
namespace {

// The loop hands user actions and posted messages to the window commands,
// as the application does.
class CommandEvents final : public WindowEvents {
 public:
  explicit CommandEvents(WindowCommands& commands) : commands_(commands) {}
  void OnCommand(int id) override { commands_.OnCommand(id); }
  int OnWindowMessage(const PostedMessage& message) override { return commands_.OnWindowMessage(message); }
  void OnDropFiles(const std::vector<std::string>& paths) override { commands_.OnDropFiles(paths); }
  void OnEditFinished(int id) override { commands_.OnEditFinished(id); }
  void OnListClick(int row, int column) override { commands_.OnListClick(row, column); }
  void OnSelectionChange(int id, int index) override { commands_.OnSelectionChange(id, index); }
  bool Busy() const override { return commands_.Busy(); }

 private:
  WindowCommands& commands_;
};

class WindowCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMessageSink(&window);
    ASSERT_EQ(window.CreateWindows(skin), 0);
  }
  void TearDown() override {
    folders.Close();
    SetMessageSink(nullptr);
  }

  // A message box as the headless window records it, without a language
  // table (every key is its own text).
  static std::string Titled(const std::string& text) { return std::string(Lookup("server_title")) + ": " + text; }

  testing_support::TempDir dir;
  testing_helpers::FakeFirewall firewall;
  GraphicXML skin;  // the headless window builds nothing from it
  HeadlessWindow window{false};
  SettingsStore store{dir.path(), firewall, {}};
  ServerControl server{window, store, firewall, dir.File(kServerProgramName), {}, {}};
  SharedFolders folders{window, store, server};
  WindowCommands commands{window, store.settings(), server, folders};
};

TEST_F(WindowCommandsTest, TheStartProgramBoxWritesAndRemovesTheAutostartEntry) {
  const std::string entry = dir.File("config/autostart/zanth-media-server.desktop");
  WindowCommands withEntry{window, store.settings(), server, folders, {}, entry};
  window.SetCheck(control::kStartProgram, 0);
  for (int check : {1, 0, 1}) {
    withEntry.OnCommand(control::kStartProgram);
    EXPECT_EQ(window.GetCheck(control::kStartProgram), check);
    EXPECT_EQ(std::filesystem::exists(entry), check == 1) << check;
  }
  // The entry starts the server program beside the running one, in the
  // tray.
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("/" + std::string(kServerProgramName) + " --tray\n"), std::string::npos) << text;

  // The other boxes leave it alone; without a path the box writes nothing.
  withEntry.OnCommand(control::kStartUpdateCheck);
  EXPECT_TRUE(std::filesystem::exists(entry));
  std::filesystem::remove(entry);
  commands.OnCommand(control::kStartProgram);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(WindowCommandsTest, StartOptionsToggleAndTrayEntriesShowOrQuit) {
  for (int id : {control::kStartProgram, control::kStartLibraryRebuild, control::kStartUpdateCheck}) {
    window.SetCheck(id, 0);
    commands.OnCommand(id);
    EXPECT_EQ(window.GetCheck(id), 1) << id;
    commands.OnCommand(id);
    EXPECT_EQ(window.GetCheck(id), 0) << id;
  }

  window.ToTray();
  commands.OnCommand(control::kMenuOpen);
  EXPECT_TRUE(window.MainWindowVisible());
  window.ToTray();
  EXPECT_EQ(commands.OnWindowMessage({WindowMessage::ShowWindow, std::nullopt, 0}), 1);
  EXPECT_TRUE(window.MainWindowVisible());

  CommandEvents events(commands);
  commands.OnCommand(control::kMenuExit);
  EXPECT_EQ(window.Run(events), 0);
  EXPECT_TRUE(window.Messages().empty());
}

TEST_F(WindowCommandsTest, HelpAndTheOpenCellHandTheirTargetsOn) {
  commands.OnCommand(control::kHelp);
  window.AppendFolderRow({"Jazz", "/srv/music/Jazz", ">>", "1", false});
  for (int column : {0, 1, 3}) commands.OnListClick(0, column);
  commands.OnListClick(1, 2);  // no such row
  commands.OnListClick(0, 2);
  EXPECT_EQ(window.Opened(), (std::vector<std::string>{Lookup("help_url"), "/srv/music/Jazz"}));
  EXPECT_TRUE(window.Messages().empty());
}

TEST_F(WindowCommandsTest, UpdateCheckWithoutAnUpdateServiceFindsNothingNewer) {
  // No "UpdateURL": the check answers without any network access (this
  // test runs on the machine's own network).
  WindowCommands updating{window, store.settings(), server, folders, UpdateSource{dir.path(), std::nullopt}};
  for (int id : {control::kCheckUpdate, control::kMenuUpdate}) updating.OnCommand(id);
  EXPECT_EQ(window.Messages(), std::vector<std::string>(2, Titled(Lookup("firmware_recently_version"))));

  // Without an application folder the check cannot be prepared; its result
  // 0 still counts as "no newer version".
  window.ClearMessages();
  commands.OnCommand(control::kCheckUpdate);
  EXPECT_EQ(window.Messages(),
            (std::vector<std::string>{Titled(Lookup("text_access_denied")), Titled(Lookup("server_start_failed1")),
                                      Titled(Lookup("firmware_recently_version"))}));
}

TEST_F(WindowCommandsTest, SortingFollowsTheDirectionFlagsAndComparesStampsAsText) {
  window.AppendFolderRow({"b", "/m/b", ">>", "9999", false});
  window.AppendFolderRow({"a", "/m/a", ">>", "100000", true});
  window.AppendFolderRow({"C", "/m/C", ">>", "-5", false});
  window.AppendFolderRow({"u", "/m/\xC3\xA9", ">>", "20", false});  // bytes above 0x7F sort last
  auto paths = [&] {
    std::vector<std::string> out;
    for (const FolderRow& row : window.Rows()) out.push_back(row.path);
    return out;
  };
  auto stamps = [&] {
    std::vector<std::string> out;
    for (const FolderRow& row : window.Rows()) out.push_back(row.stamp);
    return out;
  };
  // Each choice sorts, then the key's flag flips: the first path sort is
  // descending, the first stamp sort ascending.
  commands.OnSelectionChange(control::kSortKey, 0);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/m/\xC3\xA9", "/m/b", "/m/a", "/m/C"}));
  commands.OnSelectionChange(control::kSortKey, 0);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/m/C", "/m/a", "/m/b", "/m/\xC3\xA9"}));
  commands.OnSelectionChange(control::kSortKey, 1);
  EXPECT_EQ(stamps(), (std::vector<std::string>{"-5", "100000", "20", "9999"}));  // 9999 after 100000
  commands.OnSelectionChange(control::kSortKey, 1);
  EXPECT_EQ(stamps(), (std::vector<std::string>{"9999", "20", "100000", "-5"}));
  commands.OnSelectionChange(control::kSortKey, 0);  // the path flag kept its own state
  EXPECT_EQ(paths(), (std::vector<std::string>{"/m/\xC3\xA9", "/m/b", "/m/a", "/m/C"}));
  // The selection stays with its row; other keys and other combos do nothing.
  EXPECT_TRUE(window.Rows()[2].selected);
  commands.OnSelectionChange(control::kSortKey, 2);
  commands.OnSelectionChange(control::kFolderList, 1);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/m/\xC3\xA9", "/m/b", "/m/a", "/m/C"}));
  EXPECT_EQ(FolderRowOrder(2, false), nullptr);
}

TEST_F(WindowCommandsTest, FolderRowsAreInsertedOrRefused) {
  testing_support::TempDir present;
  EXPECT_EQ(commands.OnWindowMessage({WindowMessage::InsertFolderRow, present.path(), -699863296}), 1);
  EXPECT_EQ(commands.OnWindowMessage({WindowMessage::InsertFolderRow, "Music", 7}), 1);
  std::vector<FolderRow> rows = window.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, std::string(core::LastPathComponent(present.path())));
  EXPECT_EQ(rows[0].path, present.path());
  EXPECT_EQ(rows[0].open, ">>");
  EXPECT_EQ(rows[0].stamp, "-699863296");
  EXPECT_EQ(rows[1].name, "Music");  // no "/": the whole path
  // A folder that is not there now (storage not mounted) says so.
  EXPECT_EQ(rows[1].open, Lookup("folder_unavailable"));
  EXPECT_TRUE(window.Messages().empty());

  commands.OnWindowMessage({WindowMessage::InsertFolderRow, std::nullopt, 1});
  window.RemoveControl(control::kFolderList);
  commands.OnWindowMessage({WindowMessage::InsertFolderRow, "/srv/a", 1});
  EXPECT_EQ(window.Messages(),
            (std::vector<std::string>{Titled("Unknown GUI List Param"), Titled("Unknown GUI List")}));
  EXPECT_EQ(window.Rows().size(), 2u);
}

TEST_F(WindowCommandsTest, JobReportsShowTheScanAndLockTheJobButtons) {
  commands.OnWindowMessage({WindowMessage::JobStarted, "/srv/music", 0});
  EXPECT_EQ(window.GetText(control::kScanText), std::string(Lookup("db_scan_directory")) + ":/srv/music");
  EXPECT_TRUE(window.Control(control::kStopScan)->visible);
  for (int id : kJobButtons) EXPECT_FALSE(window.Control(id)->enabled) << id;

  commands.OnWindowMessage({WindowMessage::JobProgress, "/srv/music/a.flac", 0});
  EXPECT_EQ(window.GetText(control::kScanText), std::string(Lookup("db_scan_file")) + "/srv/music/a.flac");
  commands.OnWindowMessage({WindowMessage::JobProgress, "/srv/Simon & Garfunkel/a.flac", 0});
  EXPECT_EQ(window.GetText(control::kScanText),
            std::string(Lookup("db_scan_file")) + "/srv/Simon && Garfunkel/a.flac");  // shows one "&"
  commands.OnWindowMessage({WindowMessage::JobProgress, "", 0});
  EXPECT_EQ(window.GetText(control::kScanText), std::string(Lookup("db_scan_file")) + Lookup("list_column_open"));

  // An end without a path (a removal that started no job) only frees the
  // buttons: the scan text and the stop button stay as they were.
  std::optional<std::string> scanText = window.GetText(control::kScanText);
  commands.OnWindowMessage({WindowMessage::JobEnded, std::nullopt, 0});
  for (int id : kJobButtons) EXPECT_TRUE(window.Control(id)->enabled) << id;
  EXPECT_TRUE(window.Control(control::kStopScan)->visible);
  EXPECT_EQ(window.GetText(control::kScanText), scanText);
  EXPECT_FALSE(commands.Busy());
}

TEST_F(WindowCommandsTest, FolderCommandsAreRefusedWithTheirMessages) {
  // A batch already runs: drops and removals are refused and leave the
  // rows alone.
  window.AppendFolderRow({"a", "/m/a", ">>", "1", false});
  window.SelectRow(0);
  ASSERT_EQ(folders.BeginJobBatch(), 0);
  EXPECT_TRUE(commands.Busy());
  commands.OnDropFiles({dir.path()});
  commands.OnCommand(control::kRemoveFolders);
  EXPECT_EQ(window.Messages(),
            (std::vector<std::string>{Titled(Lookup("db_already_used")), Titled(Lookup("db_already_used"))}));
  EXPECT_EQ(window.Rows().size(), 1u);
  folders.Close();

  window.ClearMessages();
  window.RemoveControl(control::kFolderList);
  commands.OnCommand(control::kRemoveFolders);
  EXPECT_EQ(window.Messages(), std::vector<std::string>{Titled(Lookup("low_memory"))});
}

TEST_F(WindowCommandsTest, TheFolderDialogNeedsTheMainWindowAndSavesTheList) {
  HeadlessWindow bare(false);  // its windows were never made
  WindowCommands withoutWindow(bare, store.settings(), server, folders);
  withoutWindow.OnCommand(control::kAddFolder);
  EXPECT_EQ(window.Messages(), std::vector<std::string>{Titled(Lookup("text_access_error"))});
  EXPECT_FALSE(std::filesystem::exists(dir.File(kSharedListFileName)));

  // A dialog closed without a choice adds nothing but still saves the
  // (empty) folder list.
  window.ClearMessages();
  store.settings().lastOpenFolder = "/srv";
  commands.OnCommand(control::kAddFolder);
  EXPECT_EQ(store.settings().lastOpenFolder, "/srv");
  EXPECT_TRUE(std::filesystem::exists(dir.File(kSharedListFileName)));
  EXPECT_EQ(std::filesystem::file_size(dir.File(kSharedListFileName)), 0u);
  EXPECT_TRUE(window.Messages().empty());
}

}  // namespace
}  // namespace shell
