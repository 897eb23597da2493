// The headless window layer: controls, messages and questions, the folder
// rows, posted messages across threads, scripted commands and Quit.
#include "shell/headless_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace shell {
namespace {

// Records what the window layer hands the application.
class RecordingEvents final : public WindowEvents {
 public:
  void OnCommand(int id) override { commands.push_back(id); }
  // Keeps a copy of the message, so a test can still read it once the pump has returned.
  int OnWindowMessage(const PostedMessage& message) override {
    messages.push_back(message);
    return 1;
  }
  void OnDropFiles(const std::vector<std::string>&) override {}
  void OnEditFinished(int) override {}
  void OnListClick(int, int) override {}
  void OnSelectionChange(int, int) override {}
  bool Busy() const override { return busy.load(); }
  std::vector<int> commands;
  std::vector<PostedMessage> messages;
  // Starts false, so queued commands go through at once unless a test sets it; the idle test sets
  // it to hold them back.
  std::atomic<bool> busy{false};
};

TEST(HeadlessWindow, ControlsMessagesAndQuestions) {
  HeadlessWindow window(false);
  for (int id : kRequiredControls) EXPECT_TRUE(window.HasControl(id)) << id;
  window.SetText(control::kServerName, "Den");
  EXPECT_EQ(window.GetText(control::kServerName), "Den");
  // 5 goes in and 1 comes back, so the state is not kept as given; -1 stands for a control that
  // does not exist, as for id 999 below.
  window.SetCheck(control::kStartProgram, 5);
  EXPECT_EQ(window.GetCheck(control::kStartProgram), 1);
  window.RemoveControl(control::kServerName);
  EXPECT_FALSE(window.GetText(control::kServerName));
  EXPECT_EQ(window.GetCheck(999), -1);
  window.SetText(999, "ignored");  // no control: nothing happens
  EXPECT_FALSE(window.HasControl(999));

  window.Show("Lumo", "hello");
  // This window answers No without waiting for anyone. The question is still recorded, which is
  // why two messages are expected below.
  EXPECT_EQ(window.AskYesNo("Lumo", "db_clear_all"), Answer::No);
  std::vector<std::string> shown = window.Messages();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "Lumo: hello");

  // With no choice queued the call gives nothing; queued choices are then handed out one per call,
  // oldest first.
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
  // Taking a row also removes it, and the selection stays with its row: once "a" at index 0 is
  // gone, "c" moves from index 2 to 1 and is taken next. "b" was not selected, so it remains and
  // the third call finds nothing.
  auto first = window.TakeFirstSelectedRow();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 0);
  EXPECT_EQ(first->second.path, "/m/a");
  auto second = window.TakeFirstSelectedRow();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 1);  // index in the list as it is now
  EXPECT_EQ(second->second.path, "/m/c");
  EXPECT_FALSE(window.TakeFirstSelectedRow());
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
  // An EXPECT and not an ASSERT: an early return here would destroy a thread that can still be
  // joined, which ends the whole process. The events object has no lock, so the test relies on the
  // pump calling it on this thread.
  EXPECT_TRUE(window.PumpUntil(events, [&] { return events.messages.size() == 4; }));
  poster.join();
  EXPECT_EQ(events.messages[1].path, "/p1");
  EXPECT_EQ(events.messages[3].code, WindowMessage::JobEnded);
  EXPECT_FALSE(events.messages[3].path);
  EXPECT_EQ(events.messages[3].value, 9);
}

TEST(HeadlessWindow, ScriptedCommandsWaitUntilTheApplicationIsIdle) {
  HeadlessWindow window(false);
  RecordingEvents events;
  events.busy = true;
  window.QueueCommand(control::kAddFolder);
  window.QueueCommand(control::kRestart);
  // The condition cannot come true while the application is busy, so the pump has to run out its
  // 150 ms and return false. Both commands must survive that wait, still in order.
  EXPECT_FALSE(window.PumpUntil(
      events, [&] { return !events.commands.empty(); }, std::chrono::milliseconds(150)));
  events.busy = false;
  EXPECT_TRUE(window.PumpUntil(events, [&] { return events.commands.size() == 2; }));
  EXPECT_EQ(events.commands, (std::vector<int>{control::kAddFolder, control::kRestart}));
}

TEST(HeadlessWindow, QuitEndsRunFromAnotherThread) {
  HeadlessWindow window(false);
  RecordingEvents events;
  // Posted before Run starts, so the message has to wait in the queue until the loop picks it up.
  window.Post({WindowMessage::ShowWindow, std::nullopt, 0});
  std::thread quitter([&] {
    // Gives Run time to start and deliver the message first; the number passed to Quit becomes
    // Run's result.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    window.Quit(7);
  });
  EXPECT_EQ(window.Run(events), 7);
  quitter.join();
  ASSERT_EQ(events.messages.size(), 1u);
  EXPECT_EQ(events.messages[0].code, WindowMessage::ShowWindow);
}

}  // namespace
}  // namespace shell
