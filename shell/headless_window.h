// The headless window backend: no windows, for servers without a display
// and for tests.
//
// Controls live in memory (all 19 the program needs exist from the start;
// tests may remove one), messages go to standard error as
// "caption: text" and are kept, Yes/No questions are answered No (the safe
// answer), and the folder dialog returns the folders queued with
// QueueFolderChoice (the command line's "--share"), one per opening.
//
// Scripted commands (QueueCommand) play the part of a user who presses a
// button: each is handed to OnCommand once the application is no longer
// Busy, so a folder addition waits for the scan before it. Texts are not
// measured, and addresses and folders to open are only recorded.
//
// Every operation is safe from any thread (one lock guards the state);
// Run and PumpUntil hand messages to the application on the calling thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "shell/window.h"

namespace shell {

class HeadlessWindow final : public WindowLayer {
 public:
  // `echo`: write each message to standard error as well.
  explicit HeadlessWindow(bool echo = true);

  // MessageSink
  void Show(std::string_view caption, std::string_view text) override;

  bool UsesSkin() const override { return false; }
  int CreateWindows(GraphicXML& skin) override;
  bool HasMainWindow() const override;
  bool HasControl(int id) const override;
  void SetText(int id, std::string_view text) override;
  std::optional<std::string> GetText(int id) const override;
  void SetCheck(int id, int state) override;
  int GetCheck(int id) const override;
  void SetBackColour(int id, Colour colour) override;
  void Enable(int id, bool enabled) override;
  void ShowControl(int id, bool visible) override;
  void Redraw(int id) override;
  void AppendFolderRow(FolderRow row) override;
  void ClearFolderRows() override;
  void RemoveFolderRow(std::string_view path) override;
  std::optional<std::pair<int, FolderRow>> TakeFirstSelectedRow() override;
  std::optional<FolderRow> FolderRowAt(int row) const override;
  void SortFolderRows(const std::function<bool(const FolderRow&, const FolderRow&)>& before) override;
  std::string FitText(int id, std::string_view text) const override;
  void OpenExternal(std::string_view target) override;
  Answer AskYesNo(std::string_view caption, std::string_view text) override;
  std::optional<std::string> ChooseFolder(std::string_view title, std::string_view initial) override;
  bool MainWindowVisible() const override;
  void ToTray() override;
  void FromTray() override;
  void QueueFolderChoice(std::string path) override;
  void QueueCommand(int id) override;
  void Post(PostedMessage message) override;
  int Run(WindowEvents& events) override;
  void Quit(int code) override;
  void Release() override;

  // --- Scripting and inspection (tests) ---------------------------------
  // Handles posted messages and due scripted commands on the calling
  // thread until `done` holds or `limit` passes; the result of `done`.
  bool PumpUntil(WindowEvents& events, const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Makes CreateWindows fail, or removes a control, to try the failures.
  void FailWindowCreation() { failCreate_ = true; }
  void RemoveControl(int id);
  void SelectRow(std::size_t index);

  struct ControlState {
    std::string text;
    int check = 0;
    Colour colour = 0xFFFFFF;
    bool enabled = true;
    bool visible = true;
  };
  std::optional<ControlState> Control(int id) const;
  std::vector<FolderRow> Rows() const;
  // Every message shown so far, as "caption: text".
  std::vector<std::string> Messages() const;
  // Every address or folder OpenExternal was asked to open.
  std::vector<std::string> Opened() const;
  void ClearMessages();
  bool Released() const;
  // True when no posted message and no scripted command is waiting.
  bool Idle() const;

 private:
  // Handles one message or due command; false when nothing was waiting
  // before `until`.
  bool HandleOne(WindowEvents& events, std::chrono::steady_clock::time_point until);

  bool echo_;
  bool failCreate_ = false;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<int, ControlState> controls_;
  std::vector<FolderRow> rows_;
  std::deque<PostedMessage> queue_;
  std::deque<std::string> folderChoices_;
  std::deque<int> commands_;
  std::vector<std::string> messages_;
  std::vector<std::string> opened_;
  bool visible_ = true;
  bool windowsMade_ = false;
  bool released_ = false;
  std::optional<int> quitCode_;
};

}  // namespace shell
