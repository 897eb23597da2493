// One window of the skin: a top-level widget whose client area is the
// window's width × height. It paints the records it draws itself
// (skin_painter.h) beneath its control widgets, takes dropped folders, and
// reports its close button, its minimising and its visibility to the
// desktop window (desktop_window.h), which owns it.
//
// Window thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "shell/graphic_xml.h"
#include "shell/qt/skin_painter.h"

namespace shell {

class SkinWindowWidget final : public QWidget {
 public:
  struct Hooks {
    std::function<void()> closeRequested;  // the close button: the program ends
    std::function<void()> minimised;       // the minimise button
    std::function<void()> restored;        // shown or un-minimised by the desktop
    std::function<void()> hidden;
    // Local paths dropped on the window, in order (other addresses are
    // left out; the list may be empty).
    std::function<void(const std::vector<std::string>&)> dropped;
  };

  SkinWindowWidget(const GraphicXML& skin, const SkinWindow& record, const SkinPictures& pictures, Hooks hooks);

  const SkinWindow& record() const noexcept { return record_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  const GraphicXML& skin_;
  const SkinWindow& record_;
  const SkinPictures& pictures_;
  Hooks hooks_;
};

}  // namespace shell
