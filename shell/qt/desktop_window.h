// DesktopWindow: the window layer on Qt 6 Widgets, for desktops.
//
// It builds the skin's windows (graphic_xml.h): each window a top-level
// widget of its size, placed by its alignment on the screen's usable area;
// text controls painted by the window (skin_painter.h); lists, buttons,
// check boxes, edit boxes, combo boxes and tab bars as widgets. It shows
// messages and questions as modal boxes, picks folders with Qt's folder
// dialog, opens addresses and folders through QDesktopServices, and keeps
// the main window's tray icon (tray_icon.h). User actions reach the
// application through WindowEvents: buttons, check boxes and menu entries
// as commands, edit boxes when they lose the focus (or Return is
// pressed), the sort combo's choices, clicks on folder cells, and dropped
// folders; switching tabs, minimising to the tray and restoring are the
// layer's own.
//
// Threads. The thread that constructs the object must be the process's
// main thread; it becomes the window thread, where every widget lives.
// The control setters and getters work on the skin's records under each
// record's lock from any thread; a change made off the window thread
// reaches its widget through a queued invocation, as do posted messages,
// messages shown from other threads (they never wait), Quit, ToTray and
// FromTray. The rest belongs to the window thread.
//
// This header names no Qt type, so the program entry can choose the
// backend without including Qt.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/window.h"

class QWidget;

namespace shell {

class TrayIcon;

class DesktopWindow final : public WindowLayer {
 public:
  // Makes the process's QApplication from the command line when there is
  // none yet (`argc` and `argv` must then outlive this object), with
  // closing the last window not ending it.
  DesktopWindow(int& argc, char** argv);
  ~DesktopWindow() override;
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // MessageSink: a modal box with an OK button; standard error once the
  // windows are released.
  void Show(std::string_view caption, std::string_view text) override;

  bool UsesSkin() const override { return true; }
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
  // Without a system tray the window is minimised instead of hidden.
  void ToTray() override;
  void FromTray() override;
  void QueueFolderChoice(std::string path) override;
  void QueueCommand(int id) override;
  void Post(PostedMessage message) override;
  // Attach(events), then Qt's event loop until Quit.
  int Run(WindowEvents& events) override;
  // Also closes the open dialogs (also those shown before Run) with their
  // safe answer: a question No, the folder dialog nothing. From then on
  // messages go to standard error and no dialog is shown.
  void Quit(int code) override;
  void Release() override;

  // --- For tests, which drive Qt's events themselves -------------------

  // Hands user actions and posted messages to `events` from now on
  // (those posted before are handed over at the next turn of the loop).
  void Attach(WindowEvents& events);
  // The code given to Quit, if any.
  std::optional<int> QuitCode() const;
  // The main window's widget, a control's widget (null for a control the
  // window paints itself), the tray icon.
  QWidget* MainWidget() const;
  QWidget* ControlWidget(int id) const;
  TrayIcon* Tray() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
