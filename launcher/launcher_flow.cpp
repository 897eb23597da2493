// ZanthMediaLauncher's flow (see launcher_flow.h).
#include "launcher/launcher_flow.h"

#include <unistd.h>

#include "core/log.h"
#include "core/text.h"
#include "launcher/signature.h"
#include "launcher/unpack.h"
#include "shell/app_folder.h"
#include "shell/environment.h"
#include "shell/message_box.h"
#include "shell/profile_file.h"
#include "shell/settings.h"
#include "update/file_io.h"
#include "update/update.h"

namespace launcher {

using shell::Lookup;

std::string PublicKeyPath(const LauncherOptions& options) {
  std::string beside = options.installFolder + "/" + kPublicKeyName;
  // With no resource folder the path beside the launcher is returned even if no file is there;
  // joining an empty folder would point at the root directory.
  if (update::IsRegularFile(beside) || options.resourceFolder.empty()) return beside;
  return options.resourceFolder + "/" + kPublicKeyName;
}

std::string ShownInstalledVersion(const std::string& version) {
  if (!version.empty() && version.back() == '"') return version.substr(0, version.size() - 1);
  return version;
}

std::string HistoryText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "a\nb\r\n" becomes "a\r\nb\r\n". The test for i == 0 comes first because a leading LF has no
    // character before it.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

// The limits are read from options_, not from the parameter, which has been moved from by then.
// This needs options_ to stay declared before updater_.
Launcher::Launcher(LauncherView& view, LauncherOptions options)
    : view_(view), options_(std::move(options)), updater_(options_.limits) {}

// The download callbacks use this object and the view from another thread, so the wait must end
// before any member goes; the view has to outlive the launcher.
Launcher::~Launcher() {
  updater_.client().CloseSession();
  updater_.client().WaitForAsync();
}

int Launcher::Start() {
  language_ = std::make_unique<shell::LanguageXML>();
  language_->LoadLanguage(options_.resourceFolder, options_.languageCode.empty() ? "en" : options_.languageCode);

  if (!options_.appFolder) {
    shell::ShowLanguageMessage("error_get_local_folder");
    return 1;
  }
  if (!shell::CreateFolderPrivate(*options_.appFolder)) {
    shell::ShowLanguageMessage("text_access_denied");
    return 1;
  }
  // The settings are read and written back unchanged.
  int startUpdateCheck = 1;
  std::string updateUrl;
  {
    shell::ProfileList profile(*options_.appFolder + "/" + shell::kProfileFileName);
    profile.LoadProfile();
    profile.GetNumber(shell::kKeyStartUpdateCheck, startUpdateCheck);
    profile.GetText(shell::kKeyUpdateUrl, updateUrl);
    profile.SaveProfile();
  }
  // Applied after the profile was saved, so an address given for this run does not reach the
  // settings file.
  if (options_.updateUrl) updateUrl = *options_.updateUrl;
  // StartServer calls the view's Close, here without a Create before it, so a view must bear that.
  if (startUpdateCheck == 0) return StartServer();

  if (view_.Create() != 0) {
    shell::ShowLanguageMessage("firmware_failed");
    return 1;
  }
  // Here 0 is the failure, the reverse of the view's Create above.
  if (updater_.PrepareUpdate(options_.appFolder) == 0) {
    shell::ShowLanguageMessage("server_start_failed1");
    return 1;
  }
  updater_.SetBaseUrl(update::UpdateBaseUrl(updateUrl));
  update::InstalledVersion installed = updater_.ReadInstalledVersion(options_.installFolder);
  // Zero starts the server at once, a negative result ends the launcher with a message, and a
  // positive one goes on to the offer.
  int result = updater_.CheckDescriptor(installed.fileVersion);
  if (result == 0) return StartServer();
  if (result < 0) {
    shell::ShowLanguageMessage("server_start_failed1");
    return 1;
  }
  std::string installedLine = core::FormatNew("%s : %s", Lookup("server_update_current"),
                                              ShownInstalledVersion(installed.fileVersion.value_or("")).c_str());
  const std::optional<std::string>& offered = updater_.descriptor().version;
  std::string offeredLine =
      offered ? core::FormatNew("%s : %s", Lookup("server_update_firmware"), update::ShownVersion(*offered).c_str())
              : std::string();
  // The history is fetched before ShowOffer is entered, so the offer appears only when that
  // download has ended or failed.
  view_.ShowOffer(installedLine, offeredLine, FetchHistory(), [this] { OnUpdateButton(); });
  return view_.Run();
}

// Gives a single space when there is no history to show; HeadlessView tests for exactly that text
// and prints no line for it.
std::string Launcher::FetchHistory() {
  const std::string local = updater_.LocalPath(update::kHistoryName);
  if (updater_.client().Download(local, updater_.RemoteUrl(update::kHistoryName), update::ProgressFn{}) == 0)
    return " ";
  // The cut is made before HistoryText adds its CRs, so the shown text can be somewhat longer than
  // kMaxHistoryBytes.
  std::optional<std::string> text = update::ReadFileHead(local, kMaxHistoryBytes);
  unlink(local.c_str());
  return text ? HistoryText(*text) : " ";
}

void Launcher::OnUpdateButton() {
  update::CHttpClient& client = updater_.client();
  // Ends the session used so far; the package download gets a new one, opened below once the name
  // has passed its check.
  client.CloseSession();
  bool started = false;
  const std::optional<std::string>& name = updater_.descriptor().urlName;
  // The package name comes from the network and becomes a file name here
  // and a path on the server: only a plain name will do.
  if (name && update::IsPlainFileName(*name) && client.OpenSession(update::kUserAgent) == 1) {
    // Set before the download starts, because OnDownloadProgress reads it on the download thread
    // to build the package and signature paths.
    packageName_ = *name;
    Report(Progress{Event::Initialize, 0});
    updater_.SetProgressMode(update::ProgressMode::Package);
    started = client.DownloadAsync(
                  updater_.LocalPath(packageName_), updater_.RemoteUrl(packageName_),
                  [this](const update::DownloadProgress& p) { OnDownloadProgress(p); },
                  [this] { view_.DownloadEnded(); }) == 1;
  } else if (name) {
    core::Log(core::Facility::General, core::LogLevel::Warn, "update: the package name is not a plain file name");
  }
  // One event covers a missing or refused name, a session that did not open and a download that
  // did not start.
  if (!started) Report(Progress{Event::ConnectionFailed, 0});
  // The download thread is already running by now, so its progress, and even DownloadEnded, can
  // reach the view before this call. HeadlessView copes by keeping the end in a flag that Run
  // tests.
  view_.DownloadStarted(started);
}

// Runs on the download thread and sorts three kinds of report: a failure, a piece of data, and the
// end of the transfer, which leads on to the signature and the unpacking.
void Launcher::OnDownloadProgress(const update::DownloadProgress& p) {
  if (p.failure()) {
    Report(Progress{Event::ConnectionFailed, 0});
    return;
  }
  if (p.data) {
    // A package download fills only the lower half of the bar: 30 of 40 MB gives 30 * 50 / 40 =
    // 37, and the complete file 50. An unknown total shows as 0.
    int scale = updater_.progressMode() == update::ProgressMode::Package ? 50 : 100;
    Report(Progress{Event::Download, p.total > 0 ? static_cast<int>(p.done * scale / p.total) : 0});
    return;
  }
  // The end of the download: without a length, or with nothing, there is
  // nothing to unpack and the window stays as it is.
  if (p.done <= 0 || p.total <= 0) return;
  const std::string signatureName = packageName_ + update::kSignatureSuffix;
  UnpackFiles files{updater_.LocalPath(packageName_), updater_.LocalPath(signatureName), PublicKeyPath(options_),
                    updater_.appFolder()};
  // Fetched without a progress callback, so this transfer does not enter OnDownloadProgress again
  // or move the bar back.
  updater_.client().Download(files.signature, updater_.RemoteUrl(signatureName), update::ProgressFn{});
  UnpackPackage(files, [this](const Progress& progress) { Report(progress); });
}

// The view gets the event first, then a message box or the server start follows on the same
// thread. After an update that is the download thread, and StartServer's result is dropped here;
// the view learns of success through ServerStarted.
void Launcher::Report(const Progress& progress) {
  view_.ShowProgress(progress, ProgressText(progress));
  if (progress.event == Event::WriteDenied)
    shell::ShowMessage(Lookup("text_access_error"), Lookup("text_write_file_access_denied"));
  if (progress.event == Event::Finished) StartServer();
}

// The disk is looked at on each call, so a program just unpacked into the application folder is
// found without a restart of the launcher.
std::string Launcher::ServerProgram() const {
  if (options_.appFolder) {
    std::string updated = *options_.appFolder + "/" + update::kServerProgram;
    if (update::IsRegularFile(updated)) return updated;
  }
  return options_.installFolder + "/" + update::kServerProgram;
}

int Launcher::StartServer() {
  // The ISO 639 code of the user's locale: "ko" of "ko_KR".
  std::string language = shell::LocaleText().substr(0, 2);
  std::string program = ServerProgram();
  // The program path is passed twice: as the file to run and as the first entry of its argument
  // list, with the language code after it.
  pid_t pid = update::SpawnProgram(program, {program, language});
  int result = 0;
  if (pid > 0) {
    view_.ServerStarted(program, pid);
  } else {
    // The negated result is shown in brackets, so a pid of -13 reads "[13]".
    shell::ShowTitledMessage(core::FormatNew("%s [%d]", Lookup("text_administrator_access"), static_cast<int>(-pid)));
    result = 1;
  }
  // Reached after a failed start too, so the window closes in both cases.
  view_.Close();
  return result;
}

}  // namespace launcher
