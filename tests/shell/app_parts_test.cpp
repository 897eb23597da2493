// The application's building blocks that need no network: path rules,
// the job queue and its wake event, the mount-table reading of the drive
// notifier, and the headless window layer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/drive_notifier.h"
#include "shell/folder_jobs.h"
#include "shell/headless_window.h"
#include "tests/shell/shell_test_helpers.h"
#include "tests/support/test_support.h"

namespace shell {
namespace {

// Only the temporary folder and "song" exist on disk, so most other rows are judged from their
// text alone. Reading from the end, a separator found first means a folder and a dot found first
// means a file; a path with neither, such as "nodots", stays Unknown.
TEST(ClassifyPath, ExistingAndMissingPaths) {
  testing_support::TempDir dir;
  testing_helpers::WriteAll(dir.File("song"), "x");
  struct Case {
    std::string path;
    PathKind kind;
  };
  const Case cases[] = {
      {dir.path(), PathKind::Folder},
      {dir.File("song"), PathKind::File},           // no dot, but exists as a file
      {dir.File("missing.flac"), PathKind::File},   // judged from its end: "." first
      {dir.File("missing/"), PathKind::Folder},     // "/" first
      {dir.File("a.b/missing"), PathKind::Folder},  // the "/" comes before the "."
      {"C:\\Music\\", PathKind::Folder},
      {"nodots", PathKind::Unknown},
      {"/", PathKind::Unknown},  // one character, even though it exists
      {"x", PathKind::Unknown},
      {"", PathKind::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyPath(c.path), c.kind) << c.path;
}

// Backslashes become "/" and one trailing separator goes, so "C:\\Music\\" ends as "C:/Music". The
// root keeps its "/", since dropping it would leave an empty path.
TEST(FolderPaths, NormaliseAndMountPointRule) {
  EXPECT_EQ(NormaliseFolderPath("C:\\Music\\"), "C:/Music");
  EXPECT_EQ(NormaliseFolderPath("/srv/music/"), "/srv/music");
  EXPECT_EQ(NormaliseFolderPath("/srv/music//"), "/srv/music/");  // only one "/" is dropped
  EXPECT_EQ(NormaliseFolderPath("/"), "/");

  struct Case {
    const char* path;
    const char* mountPoint;
    bool under;
  };
  // A mount point has to match whole path components: "/media/usb" is a textual prefix of
  // "/media/usb2/music", yet that path is not under it. "/" covers "/home/a" although no second
  // separator follows it, and an empty mount point covers nothing.
  const Case cases[] = {
      {"/media/usb", "/media/usb", true},
      {"/media/usb/music", "/media/usb", true},
      {"/media/usb2/music", "/media/usb", false},
      {"/media", "/media/usb", false},
      {"/home/a", "/", true},
      {"/x", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PathUnder(c.path, c.mountPoint), c.under) << c.path << " " << c.mountPoint;
}

TEST(JobQueue, KeepsOrderAndEmpties) {
  JobQueue queue;
  queue.Push({JobKind::AddFolder, 0, "/a"});
  queue.Push({JobKind::RemoveFolder, 1, "/b"});
  EXPECT_EQ(queue.Size(), 2u);
  std::optional<FolderJob> first = queue.TakeFirst();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "/a");
  EXPECT_EQ(first->kind, JobKind::AddFolder);
  queue.Clear();
  EXPECT_TRUE(queue.Empty());
  // Taking from an empty queue gives no value instead of waiting for a job.
  EXPECT_FALSE(queue.TakeFirst());
}

TEST(WakeEvent, SetResetAndCloseWakeWaiters) {
  WakeEvent event;
  event.Set();
  EXPECT_EQ(event.WaitSet(), WakeEvent::Wait::Signalled);  // stays set: manual reset
  EXPECT_EQ(event.WaitSet(), WakeEvent::Wait::Signalled);
  EXPECT_TRUE(event.Reset());

  std::atomic<int> woken{0};
  // Starts as Signalled so that the Closed expected below can only have come from the waiter. It
  // needs no atomic because it is read after the join.
  WakeEvent::Wait result = WakeEvent::Wait::Signalled;
  std::thread waiter([&] {
    result = event.WaitSet();
    woken = 1;
  });
  // Gives the waiter time to block inside WaitSet. If the thread starts late, woken is still 0 and
  // the check holds all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken.load(), 0);  // a reset event holds the waiter
  // Close has to come before the join: the event is reset, so nothing else would release the
  // waiter and the join would hang.
  event.Close();
  waiter.join();
  EXPECT_EQ(result, WakeEvent::Wait::Closed);
  event.Set();  // a closed event stays closed
  EXPECT_FALSE(event.Reset());
  EXPECT_EQ(event.WaitSet(), WakeEvent::Wait::Closed);
}

TEST(MountTable, ParsesMountPointsWithEscapesAndStacks) {
  // The mount point is the fifth field of a line, and "\\040" reaches the parser as the octal
  // escape for a space. The line with too few fields and the one whose mount point does not begin
  // with "/" are skipped.
  const char* table =
      "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 0:25 / /media/usb\\040stick rw - vfat /dev/sdb1 rw\n"
      "31 22 0:26 / /mnt rw - tmpfs tmpfs rw\n"
      "32 31 0:27 / /mnt rw - tmpfs tmpfs rw\n"
      "broken line\n"
      "33 22 0:28 / relative rw - tmpfs tmpfs rw\n"
      "34 22 0:29 / /tail";  // last line without a newline
  // The value counts the mounts stacked on a point: /mnt appears in two lines and so maps to 2.
  std::map<std::string, int> points = ParseMountPoints(table);
  std::map<std::string, int> expected = {{"/", 1}, {"/media/usb stick", 1}, {"/mnt", 2}, {"/tail", 1}};
  EXPECT_EQ(points, expected);
  EXPECT_TRUE(ParseMountPoints("").empty());
}

TEST(MountTable, DiffGivesRemovalsThenArrivals) {
  std::map<std::string, int> before = {{"/", 1}, {"/a", 1}, {"/b", 2}};
  std::map<std::string, int> after = {{"/", 1}, {"/b", 1}, {"/c", 1}};
  // Presence decides, not the count: "/b" falls from 2 to 1 and "/" stays at 1, so neither is
  // reported. That leaves the removal of "/a" and the arrival of "/c".
  auto changes = DiffMountPoints(before, after);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], std::make_pair(DriveEvent::Removed, std::string("/a")));
  EXPECT_EQ(changes[1], std::make_pair(DriveEvent::Arrived, std::string("/c")));
  // One of two stacked mounts going away leaves the point present.
  EXPECT_TRUE(DiffMountPoints(before, before).empty());
}

TEST(DriveNotifier, RefusesATableThatCannotBeOpened) {
  DriveNotifier notifier;
  EXPECT_FALSE(notifier.Start([](DriveEvent, const std::string&) {}, "/nonexistent/mountinfo"));
  EXPECT_FALSE(notifier.Running());
  // A failed Start leaves the notifier usable: the same object starts here with the default table.
  ASSERT_TRUE(notifier.Start([](DriveEvent, const std::string&) {}));
  EXPECT_TRUE(notifier.Running());
  notifier.Stop();
  EXPECT_FALSE(notifier.Running());
}

// Records what the window layer hands the application.
class RecordingEvents final : public WindowEvents {
 public:
  void OnCommand(int id) override { commands.push_back(id); }
  int OnWindowMessage(const PostedMessage& message) override {
    messages.push_back(message);
    return 1;
  }
  void OnDropFiles(const std::vector<std::string>&) override {}
  void OnEditFinished(int) override {}
  void OnListClick(int, int) override {}
  bool Busy() const override { return busy.load(); }
  std::vector<int> commands;
  std::vector<PostedMessage> messages;
  // While this is true the window holds back its queued commands.
  std::atomic<bool> busy{false};
};

TEST(HeadlessWindow, ControlsMessagesAndQuestions) {
  HeadlessWindow window(false);
  for (int id : kRequiredControls) EXPECT_TRUE(window.HasControl(id)) << id;
  window.SetText(control::kServerName, "Den");
  EXPECT_EQ(window.GetText(control::kServerName), "Den");
  window.SetCheck(control::kStartProgram, 5);
  // A check state is stored as 0 or 1, so the 5 set above reads back as 1.
  EXPECT_EQ(window.GetCheck(control::kStartProgram), 1);
  window.RemoveControl(control::kServerName);
  EXPECT_FALSE(window.GetText(control::kServerName));
  // -1 marks a control that does not exist, which keeps it apart from 0 for an unchecked one.
  EXPECT_EQ(window.GetCheck(999), -1);
  window.SetText(999, "ignored");  // no control: nothing happens
  EXPECT_FALSE(window.HasControl(999));

  window.Show("Lumo", "hello");
  // Nobody can answer here, so the result is No; the question is still recorded, which makes it
  // the second message below.
  EXPECT_EQ(window.AskYesNo("Lumo", "db_clear_all"), Answer::No);
  std::vector<std::string> shown = window.Messages();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "Lumo: hello");

  // With no choice queued the dialog counts as cancelled. Queued choices are then handed out in
  // order, one for each call.
  EXPECT_FALSE(window.ChooseFolder("t", "/"));
  window.QueueFolderChoice("/srv/a");
  window.QueueFolderChoice("/srv/b");
  EXPECT_EQ(window.ChooseFolder("t", "/"), "/srv/a");
  EXPECT_EQ(window.ChooseFolder("t", "/"), "/srv/b");
}

TEST(HeadlessWindow, RowsSelectionAndRemoval) {
  HeadlessWindow window(false);
  window.AppendFolderRow({"a", "/m/a", ">>", "1", false});
  window.AppendFolderRow({"b", "/m/b", ">>", "2", false});
  window.AppendFolderRow({"c", "/m/c", ">>", "3", false});
  window.SelectRow(0);
  window.SelectRow(2);
  // Taking a row also removes it from the list. Once "a" at index 0 is gone, "c" moves from index
  // 2 to 1 and keeps its selection, which is why the next take reports 1.
  auto first = window.TakeFirstSelectedRow();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 0);
  EXPECT_EQ(first->second.path, "/m/a");
  auto second = window.TakeFirstSelectedRow();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 1);  // index in the list as it is now
  EXPECT_EQ(second->second.path, "/m/c");
  EXPECT_FALSE(window.TakeFirstSelectedRow());
  // "b" was never selected, so it is the one row left; it is removed by its path, not by an index.
  window.RemoveFolderRow("/m/b");
  EXPECT_TRUE(window.Rows().empty());
}

TEST(HeadlessWindow, PostedMessagesReachTheWindowThreadInOrder) {
  HeadlessWindow window(false);
  RecordingEvents events;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) window.Post({WindowMessage::JobProgress, "/p" + std::to_string(i), i});
    window.Post({WindowMessage::JobEnded, std::nullopt, 9});
  });
  // Pumps while the other thread may still be posting, and stops once the three progress messages
  // and the end message have arrived.
  EXPECT_TRUE(window.PumpUntil(events, [&] { return events.messages.size() == 4; }));
  poster.join();
  EXPECT_EQ(events.messages[1].path, "/p1");
  EXPECT_EQ(events.messages[3].code, WindowMessage::JobEnded);
  // A message posted without a path arrives without one, not with an empty string.
  EXPECT_FALSE(events.messages[3].path);
  EXPECT_EQ(events.messages[3].value, 9);
}

TEST(HeadlessWindow, ScriptedCommandsWaitUntilTheApplicationIsIdle) {
  HeadlessWindow window(false);
  RecordingEvents events;
  events.busy = true;
  window.QueueCommand(control::kAddFolder);
  window.QueueCommand(control::kRestart);
  // The condition cannot come true while busy is set, so the short limit of 150 ms ends the wait
  // with false.
  EXPECT_FALSE(window.PumpUntil(
      events, [&] { return !events.commands.empty(); }, std::chrono::milliseconds(150)));
  events.busy = false;
  // The commands held back were kept, not dropped, and both now arrive in the order they were
  // queued.
  EXPECT_TRUE(window.PumpUntil(events, [&] { return events.commands.size() == 2; }));
  EXPECT_EQ(events.commands, (std::vector<int>{control::kAddFolder, control::kRestart}));
}

TEST(HeadlessWindow, QuitEndsRunFromAnotherThread) {
  HeadlessWindow window(false);
  RecordingEvents events;
  // Posted before Run begins, so the loop has to deliver a message that was already waiting.
  window.Post({WindowMessage::ShowWindow, std::nullopt, 0});
  std::thread quitter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    window.Quit(7);
  });
  // Run blocks this thread until the other one calls Quit, then returns the code given there.
  EXPECT_EQ(window.Run(events), 7);
  quitter.join();
  ASSERT_EQ(events.messages.size(), 1u);
  EXPECT_EQ(events.messages[0].code, WindowMessage::ShowWindow);
}

}  // namespace
}  // namespace shell
