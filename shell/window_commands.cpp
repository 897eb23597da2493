// WindowCommands (see window_commands.h): the dispatch of the window's
// commands and of the job reports posted to the window thread.
#include "shell/window_commands.h"

#include <cstdio>

#include "core/log.h"
#include "platform/fs.h"
#include "shell/app_folder.h"
#include "shell/autostart.h"
#include "shell/control_text.h"
#include "shell/environment.h"
#include "shell/folder_jobs.h"
#include "shell/language_xml.h"
#include "update/update.h"

namespace shell {
namespace {

// For "/srv/music" this gives "music"; a path without "/" comes back whole, and one that ends in
// "/" gives an empty name.
std::string LastComponent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A pointer to member picks the column, so one comparison serves both keys. The returned function
// holds its own copies of the column and the direction and stays valid after this call.
std::function<bool(const FolderRow&, const FolderRow&)> FolderRowOrder(int key, bool flag) {
  std::string FolderRow::*column;
  bool smallerFirst;
  if (key == 0) {
    column = &FolderRow::path;
    smallerFirst = flag;
  } else if (key == 1) {
    column = &FolderRow::stamp;
    smallerFirst = !flag;
  } else {
    return nullptr;
  }
  return [column, smallerFirst](const FolderRow& a, const FolderRow& b) {
    // std::string compares its characters as unsigned char.
    std::string_view x = std::string_view(a.*column).substr(0, kMaxText);
    std::string_view y = std::string_view(b.*column).substr(0, kMaxText);
    // Descending order swaps the operands instead of negating the result: equal texts then give
    // false both ways, as a strict ordering needs, and equal rows keep their places in the stable
    // sort.
    return smallerFirst ? x < y : y < x;
  };
}

WindowCommands::WindowCommands(WindowLayer& window, Settings& settings, ServerControl& server, SharedFolders& folders,
                               UpdateSource update, std::optional<std::string> autostartEntry)
    : window_(window),
      settings_(settings),
      server_(server),
      folders_(folders),
      update_(std::move(update)),
      autostartEntry_(std::move(autostartEntry)) {}

bool WindowCommands::Busy() const { return ServerControl::UserJobRuns() || folders_.BatchRunning(); }

// --- Commands ----------------------------------------------------------------

void WindowCommands::OnCommand(int id) {
  switch (id) {
    case control::kRestart:
      // The job buttons are disabled only once JobStarted is handled, and commands can also be
      // scripted, so a running job is checked for here too; the command is then dropped without a
      // message.
      if (!ServerControl::UserJobRuns()) server_.RestartServer();
      break;
    case control::kRebuild:
      // The batch ends even when a running job then keeps the rebuild from starting.
      folders_.EndJobBatch();
      if (!ServerControl::UserJobRuns()) server_.RebuildCommand();
      break;
    case control::kAddFolder: AddFolderWithDialog(); break;
    case control::kRemoveFolders: RemoveSelectedFolders(); break;
    case control::kClearLibrary:
      if (!ServerControl::UserJobRuns()) server_.ResetCommand();
      break;
    case control::kStopScan:
      // The batch has to end before the abort: the JobEnded handler asks BatchRunning and would
      // otherwise go on with the batch.
      folders_.EndJobBatch();
      server_.AbortLibraryJob();
      break;
    case control::kStartProgram: {
      const bool start = window_.GetCheck(id) != 1;
      window_.SetCheck(id, start ? 1 : 0);
      const std::string program = ProgramFolder() + "/" + kServerProgramName;
      if (autostartEntry_ && !SetAutostart(start, *autostartEntry_, program))
        core::Log(core::Facility::General, core::LogLevel::Warn, "the autostart entry %s cannot be %s",
                  autostartEntry_->c_str(), start ? "written" : "removed");
      break;
    }
    case control::kStartLibraryRebuild:
    case control::kStartUpdateCheck: window_.SetCheck(id, window_.GetCheck(id) == 1 ? 0 : 1); break;
    case control::kCheckUpdate:
    case control::kMenuUpdate: CheckForUpdate(); break;
    case control::kHelp: window_.OpenExternal(Lookup("help_url")); break;
    case control::kMenuOpen: window_.FromTray(); break;
    case control::kMenuExit: window_.Quit(0); break;
    default: break;
  }
}

void WindowCommands::CheckForUpdate() {
  const std::string& url = update_.updateUrl ? *update_.updateUrl : settings_.updateUrl;
  int result = update::CheckForUpdate(updater_, update_.appFolder, ProgramFolder(), url);
  if (result == 0) ShowLanguageMessage("firmware_recently_version");
  // Only 1 leads to the question. After 0 the message above has been shown and this same test
  // returns.
  if (result != 1 || window_.AskYesNo(Lookup("server_title"), Lookup("server_update_needed")) != Answer::Yes) return;
  if (!window_.HasMainWindow()) {
    ShowLanguageMessage("firmware_failed");
    return;
  }
  // The launcher asks the same service as this run did.
  std::vector<std::string> arguments;
  if (update_.updateUrl) arguments = {"--update-url", *update_.updateUrl};
  // The loop ends only when the launcher has started; otherwise this program keeps running.
  if (update::StartLauncher(updater_, ProgramFolder(), arguments) == 1) window_.Quit(0);
}

void WindowCommands::AddFolderWithDialog() {
  if (!window_.HasMainWindow()) {
    ShowLanguageMessage("text_access_error");
    return;
  }
  std::string initial = settings_.lastOpenFolder.empty() ? HomeFolder() : settings_.lastOpenFolder;
  std::optional<std::string> chosen = window_.ChooseFolder(Lookup("server_title"), initial);
  if (chosen && !chosen->empty()) {
    settings_.lastOpenFolder = *chosen;
    folders_.AddSharedFolder(*chosen);
  }
  // Reached after a cancelled dialog too, so the list is saved either way.
  folders_.SaveSharedFolders();
}

void WindowCommands::RemoveSelectedFolders() {
  if (!window_.HasControl(control::kFolderList)) {
    ShowLanguageMessage("low_memory");
    return;
  }
  // The batch must be open before any row is taken, because taking a row removes it from the list;
  // a refusal here leaves the selection untouched.
  if (folders_.BeginJobBatch() != 0) {
    ShowLanguageMessage("db_already_used");
    return;
  }
  // Each call removes the row it returns, so the loop ends once no selected row is left. The index
  // counts in the already shortened list: with rows 1 and 3 selected, the jobs get 1 and 2.
  while (std::optional<std::pair<int, FolderRow>> row = window_.TakeFirstSelectedRow()) {
    std::string path = CutText(row->second.path);
    for (char& c : path)
      if (c == '\\') c = '/';
    folders_.QueueJob(path, JobKind::RemoveFolder, row->first);
  }
  folders_.StartWorker();
}

void WindowCommands::OnDropFiles(const std::vector<std::string>& paths) {
  if (folders_.BeginJobBatch() != 0) {
    ShowLanguageMessage("db_already_used");
    return;
  }
  // The index counts skipped items too: a folder, a file and a folder queue two jobs, with 0 and
  // 2.
  int index = 0;
  for (const std::string& path : paths) {
    std::string item = CutText(path);
    if (ClassifyPath(item) == PathKind::Folder) folders_.QueueJob(item, JobKind::AddFolder, index);
    ++index;
  }
  folders_.StartWorker();
}

void WindowCommands::OnEditFinished(int id) {
  if (id == control::kServerName)
    server_.OnNameChange();
  else if (id == control::kServerPort)
    server_.OnPortChange();
}

void WindowCommands::OnListClick(int row, int column) {
  if (column != 2) return;
  if (std::optional<FolderRow> clicked = window_.FolderRowAt(row)) window_.OpenExternal(CutText(clicked->path));
}

void WindowCommands::OnSelectionChange(int id, int index) {
  if (id != control::kSortKey) return;
  // Any index but 0 binds the stamp flag, but an unknown key returns at the null order below
  // before a flag is inverted.
  bool& flag = index == 0 ? pathFlag_ : stampFlag_;
  auto order = FolderRowOrder(index, flag);
  if (!order) return;
  window_.SortFolderRows(order);
  // The order already holds its direction, so this affects only the next choice. For the stamp
  // key, false sorts smaller texts first; the flag is then true and the next choice sorts larger
  // ones first.
  flag = !flag;
}

// --- Posted messages ---------------------------------------------------------

int WindowCommands::OnWindowMessage(const PostedMessage& message) {
  switch (message.code) {
    case WindowMessage::JobStarted: {
      // Doubling "&" can make a path up to twice as long; snprintf cuts what does not fit and
      // still terminates the text.
      char text[2 * kMaxText + 2];
      // The scan text is painted, where "&" marks a mnemonic: paths keep theirs.
      std::snprintf(text, sizeof text, "%s:%s", Lookup("db_scan_directory"),
                    DoubleAmpersands(CutText(message.path.value_or(""))).c_str());
      window_.SetText(control::kScanText, text);
      window_.ShowControl(control::kStopScan, true);
      EnableJobButtons(window_, false);
      return 1;
    }
    case WindowMessage::JobProgress: {
      std::string path = message.path.value_or("");
      std::string text =
          std::string(Lookup("db_scan_file")) + (path.empty() ? Lookup("list_column_open") : DoubleAmpersands(path));
      window_.SetText(control::kScanText, window_.FitText(control::kScanText, CutText(text)));
      return 1;
    }
    case WindowMessage::JobEnded:
      // The job must be over before the batch goes on or the server is started again.
      server_.WaitForJobExit();
      // While the batch goes on, this early return leaves the job buttons disabled and the stop
      // button visible.
      if (folders_.BatchRunning() && folders_.ContinueJobBatch()) return 1;
      EnableJobButtons(window_, true);
      // A job that reports no path only gets the buttons enabled again; the scan text, the stop
      // button and the server are left as they are.
      if (message.path) {
        window_.SetText(control::kScanText, Lookup("db_scan_complete"));
        window_.ShowControl(control::kStopScan, false);
        server_.StartServerIfStopped();
      }
      return 1;
    case WindowMessage::InsertFolderRow:
      if (!window_.HasControl(control::kFolderList)) {
        ShowTitledMessage("Unknown GUI List");
        return 1;
      }
      if (!message.path) {
        ShowTitledMessage("Unknown GUI List Param");
        return 1;
      }
      {
        // A shared folder whose storage is not mounted is listed as such.
        std::optional<platform::FileStatus> status = platform::StatusOf(message.path->c_str());
        // No status at all and a status of something other than a directory both count as
        // unavailable; the row is added all the same.
        bool available = status && status->type == platform::FileType::Directory;
        window_.AppendFolderRow(FolderRow{LastComponent(*message.path), *message.path,
                                          available ? ">>" : Lookup("folder_unavailable"),
                                          std::to_string(message.value), false});
      }
      return 1;
    case WindowMessage::ShowWindow: window_.FromTray(); return 1;
    case WindowMessage::DriveChange: return 0;
  }
  return 0;
}

}  // namespace shell
