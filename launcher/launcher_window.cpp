// The launcher's Qt window (see launcher_window.h).
#include "launcher/launcher_window.h"

#include <QApplication>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QThread>

#include "shell/language_xml.h"

namespace launcher {
namespace {

// The length is passed along because a string_view need not end in a null character.
QString Text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

bool OnGuiThread() { return QThread::currentThread() == qApp->thread(); }

// The area the progress texts are painted in, redrawn after every event.
const QRect kTextArea(5, 320, 395, 80);

}  // namespace

// The child widgets are made in Create, which must run before ShowOffer, DownloadStarted or
// ShowProgress touch them.
LauncherWindow::LauncherWindow() : QWidget(nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint) {}

int LauncherWindow::Create() {
  setFixedSize(400, 400);
  setWindowTitle(Text(shell::Lookup("server_title")) + " " + Text(shell::Lookup("firmware_version")));
  // The children get this window as parent, so Qt deletes them with it and the raw pointers need
  // no delete.
  history_ = new QPlainTextEdit(this);
  history_->setGeometry(0, 0, 400, 300);
  history_->setReadOnly(true);
  history_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  history_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  progress_ = new QProgressBar(this);
  progress_->setGeometry(0, 300, 400, 20);
  progress_->setRange(0, 100);
  progress_->setTextVisible(false);
  progress_->hide();
  button_ = new QPushButton(Text(shell::Lookup("firmware_version")), this);
  button_->setGeometry(0, 345, 395, 30);
  button_->setProperty("controlId", kUpdateButtonId);
  button_->hide();
  // onUpdate_ is read at the click, not now: ShowOffer sets it later.
  connect(button_, &QPushButton::clicked, this, [this] {
    if (onUpdate_) onUpdate_();
  });
  // On a free area of 1920 × 1080 at 0,0 the centres are 959,539 and 199,199, which puts the
  // window at 760,340.
  if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());
  return 0;
}

void LauncherWindow::ShowOffer(const std::string& installedLine, const std::string& offeredLine,
                               const std::string& history, std::function<void()> onUpdate) {
  installedLine_ = Text(installedLine);
  offeredLine_ = Text(offeredLine);
  history_->setPlainText(Text(history));
  onUpdate_ = std::move(onUpdate);
  button_->show();
  show();
}

int LauncherWindow::Run() { return QApplication::exec(); }

void LauncherWindow::DownloadStarted(bool started) {
  if (started) {
    button_->hide();
    progress_->show();
  } else {
    // The button stays visible and connected, so another press calls onUpdate_ again.
    button_->setText(Text(shell::Lookup("firmware_failed_error")));
  }
}

void LauncherWindow::ShowProgress(const Progress& progress, const std::string& text) {
  QString shown = Text(text);
  int percent = progress.percent;
  if (OnGuiThread())
    ApplyProgress(percent, shown);
  else
    QMetaObject::invokeMethod(
        this, [this, percent, shown] { ApplyProgress(percent, shown); }, Qt::QueuedConnection);
}

void LauncherWindow::ApplyProgress(int percent, const QString& text) {
  // An empty text keeps the last one while the bar still moves. Once set, progressText_ therefore
  // does not become empty again, and the version lines stay away.
  if (!text.isEmpty()) progressText_ = text;
  progress_->setValue(percent);
  update(kTextArea);
}

// Queued even on the GUI thread, so the window closes from the event loop, after progress that was
// queued earlier.
void LauncherWindow::Close() { QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection); }

void LauncherWindow::Show(std::string_view caption, std::string_view text) {
  // Copied into QStrings because the views may not outlive a queued call.
  QString title = Text(caption), body = Text(text);
  // Visibility is tested when the box opens, on the GUI thread; a hidden window is not used as its
  // parent. Called on that thread, Show waits for the answer; from another it returns at once.
  auto show = [this, title, body] { QMessageBox::warning(isVisible() ? this : nullptr, title, body); };
  if (OnGuiThread())
    show();
  else
    QMetaObject::invokeMethod(this, show, Qt::QueuedConnection);
}

void LauncherWindow::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  QPainter painter(this);
  painter.setBackgroundMode(Qt::TransparentMode);
  auto line = [&](int y, QRgb colour, const QString& text) {
    // fromRgb ignores the alpha byte, so colour constants without one still paint opaque.
    painter.setPen(QColor::fromRgb(colour));
    painter.drawText(QRect(5, y, 395, 20), Qt::AlignLeft | Qt::AlignTop, text);
  };
  if (!progressText_.isEmpty()) {
    line(320, kProgressColour, progressText_);
    return;
  }
  line(300, kInstalledColour, installedLine_);
  line(320, kOfferedColour, offeredLine_);
}

}  // namespace launcher
