// Helpers of the Qt backend's tests: skins written to a temporary folder,
// a recorder of what the window layer hands the application, an answerer
// of modal dialogs, and pixel reading. They run with the offscreen
// platform (ctest sets QT_QPA_PLATFORM=offscreen).
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/graphic_xml.h"
#include "shell/window.h"
#include "shell/xml_reader.h"
#include "tests/support/test_support.h"

namespace shell::qt_testing {

// A command line for a DesktopWindow (the test's QApplication exists
// already, so it is not used).
struct CommandLine {
  int argc = 1;
  char name[8] = "tests";
  char* argv[2] = {name, nullptr};
};

// A skin read from `xml`, with its pictures looked for in a temporary
// folder (SolidPicture writes some there first when asked to).
class TestSkin {
 public:
  explicit TestSkin(const std::string& xml, const std::vector<std::pair<std::string, QColor>>& pictures = {}) {
    for (const auto& [name, colour] : pictures) {
      QImage image(4, 4, QImage::Format_RGB32);
      image.fill(colour);
      image.save(QString::fromStdString(dir_.File(name)), "PNG");
    }
    result_ = skin_.Build(*ParseXml(xml), dir_.path());
  }
  GraphicXML& skin() { return skin_; }
  int result() const { return result_; }
  const std::string& folder() const { return dir_.path(); }

 private:
  testing_support::TempDir dir_;
  GraphicXML skin_;
  int result_ = 0;
};

// Records what the window layer hands the application.
class RecordingEvents final : public WindowEvents {
 public:
  void OnCommand(int id) override {
    commands.push_back(id);
    if (onCommand) onCommand(id);
  }
  int OnWindowMessage(const PostedMessage& message) override {
    messages.push_back(message);
    return 1;
  }
  void OnDropFiles(const std::vector<std::string>& paths) override { drops.push_back(paths); }
  void OnEditFinished(int id) override { edits.push_back(id); }
  void OnListClick(int row, int column) override { clicks.emplace_back(row, column); }
  void OnSelectionChange(int id, int index) override { selections.emplace_back(id, index); }
  bool Busy() const override { return busy.load(); }

  std::vector<int> commands;
  std::vector<PostedMessage> messages;
  std::vector<std::vector<std::string>> drops;
  std::vector<int> edits;
  std::vector<std::pair<int, int>> clicks;
  std::vector<std::pair<int, int>> selections;
  std::atomic<bool> busy{false};
  std::function<void(int)> onCommand;
};

// Answers every modal dialog that opens while it lives, as a user would:
// a message box is recorded as "caption: text" and answered with
// `answer` when it offers that button (else its only button); a folder
// dialog is given `folder` and accepted, or cancelled without one.
class DialogAnswerer {
 public:
  DialogAnswerer() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(10);
  }
  QMessageBox::StandardButton answer = QMessageBox::Yes;
  std::optional<QString> folder;
  std::vector<std::string> messages;
  int folderDialogs = 0;

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      messages.push_back(box->windowTitle().toStdString() + ": " + box->text().toStdString());
      QAbstractButton* button = box->button(answer);
      if (!button) button = box->buttons().value(0);
      if (button) button->click();
    } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      ++folderDialogs;
      if (folder) {
        dialog->setDirectory(*folder);
        static_cast<QDialog*>(dialog)->accept();  // QFileDialog hides it
      } else {
        dialog->reject();
      }
    }
  }
  QTimer timer_;
};

// Stands in for the desktop's handler of a URL scheme
// (QDesktopServices::setUrlHandler with the slot "open"): records the
// addresses it is asked to open.
class OpenRecorder : public QObject {
  Q_OBJECT

 public:
  std::vector<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened.push_back(url); }
};

// The widget as it paints itself, children included.
inline QImage Grab(QWidget* widget) { return widget->grab().toImage().convertToFormat(QImage::Format_RGB32); }

inline Colour PixelAt(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFF; }

// How many pixels of `rect` have the colour.
inline int CountColour(const QImage& image, const QRect& rect, Colour colour) {
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) count += PixelAt(image, x, y) == colour;
  return count;
}

}  // namespace shell::qt_testing
