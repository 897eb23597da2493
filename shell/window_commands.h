// WindowCommands: what the main window's buttons, check boxes, menu
// entries, edit boxes, drops and posted job reports do.
//
// The window layer hands user actions and posted messages to the
// application (WindowEvents in window.h), which passes them on here; each
// is turned into a call on the server control or the shared-folder list.
// The unit knows the window only through the WindowLayer interface, so
// every backend (the headless one, a toolkit one) shares the same
// behaviour. Drive changes and tray notifications are not handled here:
// the application routes them through its hook table and slots.
//
// Threads: the window thread only (the thread that runs the loop). The
// calls it makes may wait briefly for the core lock.
#pragma once

#include <string>
#include <vector>

#include "shell/server_control.h"
#include "shell/settings.h"
#include "shell/shared_folders.h"
#include "shell/window.h"

namespace shell {

class WindowCommands {
 public:
  WindowCommands(WindowLayer& window, Settings& settings, ServerControl& server, SharedFolders& folders);
  WindowCommands(const WindowCommands&) = delete;
  WindowCommands& operator=(const WindowCommands&) = delete;

  // A button or menu entry: restart (102), rebuild (103), add a folder by
  // the dialog (107), remove the selected folders (108), clear the library
  // (109), stop the scan (111), toggle a start option (205-207), back from
  // the tray (32771), end the program (32773). The update check (208,
  // 32772) and the help page (304) belong to the update client and the
  // toolkit backend; other ids do nothing.
  void OnCommand(int id);
  // A job started, progressed or ended, a folder row to insert, a request
  // to show the window: handled, 1. Any other message: 0.
  int OnWindowMessage(const PostedMessage& message);
  // Dropped items: one add job per folder, in order, as one batch; files
  // are ignored. "db_already_used" while a batch runs.
  void OnDropFiles(const std::vector<std::string>& paths);
  // The name box (202) or port box (204) lost the focus.
  void OnEditFinished(int id);
  void OnListClick(int row, int column);
  void OnTrayNotify(int mouseMessage);
  // True while a library job or a batch of folder jobs runs.
  bool Busy() const;

 private:
  void AddFolderWithDialog();
  void RemoveSelectedFolders();

  WindowLayer& window_;
  Settings& settings_;
  ServerControl& server_;
  SharedFolders& folders_;
};

}  // namespace shell
