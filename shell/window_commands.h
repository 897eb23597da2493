// WindowCommands: what the main window's buttons, check boxes, menu
// entries, edit boxes, drops and posted job reports do.
//
// The window layer hands user actions and posted messages to the
// application (WindowEvents in window.h), which passes them on here; each
// is turned into a call on the server control, the shared-folder list or
// the update client.
// The unit knows the window only through the WindowLayer interface, so
// every backend (the headless one, a toolkit one) shares the same
// behaviour. Drive changes are not handled here (the application routes
// them through its hook table), and the tray's menu is the backend's: its
// entries come back as commands.
//
// Threads: the window thread only (the thread that runs the loop). The
// calls it makes may wait briefly for the core lock; the update check waits
// for the update service, within the HTTP client's time-outs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/server_control.h"
#include "shell/settings.h"
#include "shell/shared_folders.h"
#include "shell/window.h"
#include "update/ftp_update.h"

namespace shell {

// The order of the folder list for sort key `key` (0 the path, 1 the
// stamp) with the key's direction flag: the rows' texts of that column
// (at most 1023 bytes) compared byte by byte as unsigned characters, the
// stamp as text too (so "100000" comes before "9999"). With its flag set
// the path key puts smaller texts first and the stamp key larger ones;
// with it clear the other way round. Null for any other key.
std::function<bool(const FolderRow&, const FolderRow&)> FolderRowOrder(int key, bool flag);

// The "start program" box (control 205) also writes or removes the
// autostart entry (autostart.h) when the application gives its path.
//
// Where the update check asks: the application folder (downloads land
// there) and the command line's update service, which takes the place of
// the "UpdateURL" setting when given.
struct UpdateSource {
  std::optional<std::string> appFolder;
  std::optional<std::string> updateUrl;
};

class WindowCommands {
 public:
  WindowCommands(WindowLayer& window, Settings& settings, ServerControl& server, SharedFolders& folders,
                 UpdateSource update = {}, std::optional<std::string> autostartEntry = std::nullopt);
  WindowCommands(const WindowCommands&) = delete;
  WindowCommands& operator=(const WindowCommands&) = delete;

  // A button or menu entry: restart (102), rebuild (103), add a folder by
  // the dialog (107), remove the selected folders (108), clear the library
  // (109), stop the scan (111), toggle a start option (205-207), check for
  // updates (208, 32772), open the help page (304), back from the tray
  // (32771), end the program (32773). Other ids do nothing.
  void OnCommand(int id);
  // A job started, progressed or ended, a folder row to insert, a request
  // to show the window: handled, 1. Any other message: 0.
  int OnWindowMessage(const PostedMessage& message);
  // Dropped items: one add job per folder, in order, as one batch; files
  // are ignored. "db_already_used" while a batch runs.
  void OnDropFiles(const std::vector<std::string>& paths);
  // The name box (202) or port box (204) lost the focus.
  void OnEditFinished(int id);
  // A click on the ">>" cell (column 2) of a folder row opens the folder.
  void OnListClick(int row, int column);
  // Sort key `index` chosen in the combo box 105: the folder list is
  // sorted by it (FolderRowOrder) and the key's direction flag inverted,
  // so each further choice of one key reverses the order. The first sort
  // by path is descending, the first by stamp ascending.
  void OnSelectionChange(int id, int index);
  // True while a library job or a batch of folder jobs runs.
  bool Busy() const;

 private:
  void AddFolderWithDialog();
  void RemoveSelectedFolders();
  // The update check of 208 and 32772: asks the update service for a
  // newer version (blocking, within the client's time-outs); offers it with
  // the question "server_update_needed", and on Yes starts the launcher and
  // ends the loop so it can replace the program. Without a newer version
  // shows "firmware_recently_version"; a failed check says no more.
  void CheckForUpdate();

  WindowLayer& window_;
  Settings& settings_;
  ServerControl& server_;
  SharedFolders& folders_;
  UpdateSource update_;
  // The autostart entry the "start program" box writes and removes;
  // nothing: the box only changes its check.
  std::optional<std::string> autostartEntry_;
  update::CFtpUpdate updater_;
  // Direction flags of the two sort keys.
  bool pathFlag_ = false;
  bool stampFlag_ = false;
};

}  // namespace shell
