// The window layer: everything the application does with windows, behind
// one interface, so the application never calls a toolkit directly.
//
// The application (app.h) talks to the controls of its main window by
// their ids, shows messages, asks Yes/No questions, opens the folder-choice
// dialog, moves the window to and from the tray, and posts messages to its
// own window thread. A backend implements the interface: the headless one
// (headless_window.h) keeps the controls in memory and writes messages to
// standard error; a toolkit backend draws them.
//
// A toolkit backend builds its windows from the skin (graphic_xml.h); the
// headless one needs none (UsesSkin).
//
// Threads: CreateWindows, Run, Release, AskYesNo, ChooseFolder, FitText,
// the folder-list calls and OpenExternal belong to the window thread (the
// thread that runs the loop). The control setters and getters, Show
// (messages), Post, Quit, ToTray, FromTray and the scripted actions may be
// called from any thread; each backend makes them safe (the headless one
// with a lock, a toolkit one by handing the widget work to the window
// thread). A message shown from a thread other than the window thread must
// never wait for the window thread, which may itself be waiting for that
// thread's work.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/message_box.h"

namespace shell {

class GraphicXML;

// The title of the main window and the tip of its tray icon.
inline constexpr const char* kWindowTitle = "Lumo Streaming Server";

// Control ids of the main window.
namespace control {
inline constexpr int kStatusLamp = 100;
inline constexpr int kStatusText = 101;
inline constexpr int kRestart = 102;
inline constexpr int kRebuild = 103;
inline constexpr int kRequired104 = 104;  // required by the program, no behaviour
inline constexpr int kSortKey = 105;
inline constexpr int kFolderList = 106;
inline constexpr int kAddFolder = 107;
inline constexpr int kRemoveFolders = 108;
inline constexpr int kClearLibrary = 109;
inline constexpr int kScanText = 110;
inline constexpr int kStopScan = 111;
inline constexpr int kServerName = 202;
inline constexpr int kServerPort = 204;
inline constexpr int kStartProgram = 205;
inline constexpr int kStartLibraryRebuild = 206;
inline constexpr int kStartUpdateCheck = 207;
inline constexpr int kCheckUpdate = 208;
inline constexpr int kVersion = 303;
inline constexpr int kHelp = 304;
// Tray menu entries.
inline constexpr int kMenuOpen = 32771;
inline constexpr int kMenuUpdate = 32772;
inline constexpr int kMenuExit = 32773;
}  // namespace control

// The 19 controls the program needs; a main window without any one of them
// cannot be used.
// clang-format off
inline constexpr int kRequiredControls[] = {
    control::kStatusLamp,   control::kStatusText,     control::kServerName,          control::kServerPort,
    control::kVersion,      control::kRestart,        control::kRebuild,             control::kAddFolder,
    control::kRemoveFolders, control::kClearLibrary,  control::kStopScan,            control::kStartProgram,
    control::kStartLibraryRebuild, control::kStartUpdateCheck, control::kCheckUpdate, control::kHelp,
    control::kFolderList,   control::kRequired104,    control::kScanText,
};
// clang-format on

// The buttons that start library work; disabled while a library job runs.
inline constexpr int kJobButtons[] = {control::kRestart, control::kRebuild, control::kAddFolder,
                                      control::kRemoveFolders, control::kClearLibrary};

// A colour as 0xRRGGBB.
using Colour = std::uint32_t;
inline constexpr Colour kLampStopped = 0xC8C8C8;
inline constexpr Colour kLampRunning = 0x0ADC0A;
inline constexpr Colour kLampBusy = 0xDCDC0A;  // running with open connections

// Messages posted to the window thread.
enum class WindowMessage : int {
  JobStarted = 0x1303,       // path: the folder; value: the job's argument
  JobProgress = 0x1304,      // path: the folder or file being read
  JobEnded = 0x1305,         // path: the job's path, or none
  InsertFolderRow = 0x1320,  // path: the folder; value: its stamp
  DriveChange = 0x1340,      // path: the mount point; value: 1 arrived, 0 removed
  ShowWindow = 0x1341,       // another start asked this one to show its window
};

// One posted message. The path is the poster's own copy; it travels with
// the message and is gone when the message has been handled (or dropped).
struct PostedMessage {
  WindowMessage code = WindowMessage::JobEnded;
  std::optional<std::string> path;
  int value = 0;
};

// One row of the shared-folder list.
struct FolderRow {
  std::string name;   // the text after the last "/"
  std::string path;   // with "/" separators
  std::string open;   // ">>"
  std::string stamp;  // the folder stamp as decimal text
  bool selected = false;
};

enum class Answer { Yes, No };

// What the window layer calls on the application, on the window thread.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // A button or menu entry with `id` was pressed.
  virtual void OnCommand(int id) = 0;
  // A posted message; 1 when handled.
  virtual int OnWindowMessage(const PostedMessage& message) = 0;
  // Items were dropped on the window, in order.
  virtual void OnDropFiles(const std::vector<std::string>& paths) = 0;
  // An edit box (the server name 202, the port 204) lost the focus.
  virtual void OnEditFinished(int id) = 0;
  // A cell of the folder list was clicked.
  virtual void OnListClick(int row, int column) = 0;
  // The user chose item `index` of the combo box `id` (also the item that
  // was already chosen).
  virtual void OnSelectionChange(int id, int index) = 0;
  // True while a command from the user should wait: a library job or a
  // batch of folder jobs runs. Scripted (command-line) commands wait for it.
  virtual bool Busy() const = 0;
};

class WindowLayer : public MessageSink {
 public:
  // True when CreateWindows builds from a skin, which must then be read
  // first.
  virtual bool UsesSkin() const = 0;
  // Creates the windows and their controls from `skin` (a backend without
  // windows ignores it). The skin's records must outlive Release. 0, or -1
  // when they cannot be made.
  virtual int CreateWindows(GraphicXML& skin) = 0;
  virtual bool HasMainWindow() const = 0;

  // Controls by id. Setters do nothing for an id without a control.
  virtual bool HasControl(int id) const = 0;
  virtual void SetText(int id, std::string_view text) = 0;
  // The control's text; nothing for an id without a control.
  virtual std::optional<std::string> GetText(int id) const = 0;
  virtual void SetCheck(int id, int state) = 0;
  // 0 or 1; -1 for an id without a control.
  virtual int GetCheck(int id) const = 0;
  virtual void SetBackColour(int id, Colour colour) = 0;
  virtual void Enable(int id, bool enabled) = 0;
  virtual void ShowControl(int id, bool visible) = 0;
  virtual void Redraw(int id) = 0;

  // The shared-folder list (control 106).
  virtual void AppendFolderRow(FolderRow row) = 0;
  virtual void ClearFolderRows() = 0;
  // Removes the rows whose path is `path`.
  virtual void RemoveFolderRow(std::string_view path) = 0;
  // Removes and returns the first selected row with its index; nothing
  // when no row is selected.
  virtual std::optional<std::pair<int, FolderRow>> TakeFirstSelectedRow() = 0;
  // The row at `row`, or nothing.
  virtual std::optional<FolderRow> FolderRowAt(int row) const = 0;
  // Puts the rows in the order `before` gives (stable: equal rows keep
  // their order); selections stay with their rows.
  virtual void SortFolderRows(const std::function<bool(const FolderRow&, const FolderRow&)>& before) = 0;

  // `text` shortened to fit control `id` by the scan-text rule
  // (ShortenToWidth in control_text.h, measured in the control's font);
  // unchanged by a backend that does not measure texts.
  virtual std::string FitText(int id, std::string_view text) const = 0;
  // Opens a web address or a local folder with the desktop's own handler.
  virtual void OpenExternal(std::string_view target) = 0;

  // Window thread only. A Yes/No question with the caption.
  virtual Answer AskYesNo(std::string_view caption, std::string_view text) = 0;
  // Window thread only. The folder the user picked, or nothing.
  virtual std::optional<std::string> ChooseFolder(std::string_view title, std::string_view initial) = 0;

  // The main window is shown (not hidden in the tray).
  virtual bool MainWindowVisible() const = 0;
  virtual void ToTray() = 0;
  virtual void FromTray() = 0;

  // Scripted user actions (the command line's "--share"): the next
  // folder the folder dialog returns without being shown, and a command
  // pressed once the application is no longer Busy. Any thread.
  virtual void QueueFolderChoice(std::string path) = 0;
  virtual void QueueCommand(int id) = 0;

  // Queues `message` for the window thread. Any thread.
  virtual void Post(PostedMessage message) = 0;
  // Runs the loop on the calling thread, which becomes the window thread,
  // handing posted messages and user actions to `events` until Quit.
  // Returns the code given to Quit.
  virtual int Run(WindowEvents& events) = 0;
  // Ends the loop with `code`. Any thread, also before Run starts.
  virtual void Quit(int code) = 0;

  // Releases the windows (removes the tray icon). The layer is not used
  // afterwards.
  virtual void Release() = 0;
};

// Enables or disables every button of kJobButtons. Any thread.
inline void EnableJobButtons(WindowLayer& window, bool enabled) {
  for (int id : kJobButtons) window.Enable(id, enabled);
}

}  // namespace shell
