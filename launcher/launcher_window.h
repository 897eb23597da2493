// The launcher's Qt window: 400 × 400 pixels, centred, titled
// "<server_title> <firmware_version>", with the history box (0,0 400×300),
// the progress bar (0,300 400×20, hidden at first) and the update button
// (0,345 395×30, id 0x1000, hidden at first). It paints the version lines
// itself: without a progress text the installed version at 5,300 in red
// and the offered one at 5,320 in blue; once there is a progress text, only
// that, at 5,320 in red.
//
// Threads: the window belongs to the GUI thread. ShowProgress, Close,
// DownloadEnded, ServerStarted and Show (messages) may be called from the
// download thread; they queue their work to the GUI thread and never wait
// for it.
#pragma once

#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "launcher/launcher_flow.h"
#include "shell/message_box.h"

namespace launcher {

inline constexpr int kUpdateButtonId = 0x1000;
inline constexpr QRgb kProgressColour = 0xFF0A0A;
inline constexpr QRgb kInstalledColour = 0xFF0000;
inline constexpr QRgb kOfferedColour = 0x0000FF;

class LauncherWindow final : public QWidget, public LauncherView, public shell::MessageSink {
 public:
  LauncherWindow();

  // LauncherView
  int Create() override;
  void ShowOffer(const std::string& installedLine, const std::string& offeredLine, const std::string& history,
                 std::function<void()> onUpdate) override;
  int Run() override;
  void DownloadStarted(bool started) override;
  void ShowProgress(const Progress& progress, const std::string& text) override;
  void DownloadEnded() override {}
  void ServerStarted(const std::string&, pid_t) override {}
  void Close() override;

  // MessageSink: a modal message box (queued when called off the GUI thread).
  void Show(std::string_view caption, std::string_view text) override;

  // For tests: the children and what is painted.
  QPlainTextEdit* historyBox() const { return history_; }
  QProgressBar* progressBar() const { return progress_; }
  QPushButton* updateButton() const { return button_; }
  const QString& installedLine() const { return installedLine_; }
  const QString& offeredLine() const { return offeredLine_; }
  const QString& progressText() const { return progressText_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void ApplyProgress(int percent, const QString& text);

  QPlainTextEdit* history_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* button_ = nullptr;
  QString installedLine_;
  QString offeredLine_;
  QString progressText_;
  std::function<void()> onUpdate_;
};

}  // namespace launcher
