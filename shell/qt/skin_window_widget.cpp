// A skin window (see skin_window_widget.h).
#include "shell/qt/skin_window_widget.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

namespace shell {

// Turns the Qt events of one fixed-size top-level window into calls of the hooks given at
// construction, and paints the window's own records on each paint event. It keeps references to
// the skin, the record and the pictures, so all three must outlive it. Each hook is tested before
// its call and may be left empty.
SkinWindowWidget::SkinWindowWidget(const GraphicXML& skin, const SkinWindow& record, const SkinPictures& pictures,
                                   Hooks hooks)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      skin_(skin),
      record_(record),
      pictures_(pictures),
      hooks_(std::move(hooks)) {
  setObjectName(ToQString(record.className));
  setFixedSize(record.rect.width, record.rect.height);
  setAcceptDrops(true);
}

void SkinWindowWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  PaintSkinRecords(painter, skin_, record_, pictures_, font());
}

void SkinWindowWidget::closeEvent(QCloseEvent* event) {
  // The window stays until the program ends, which releases it.
  event->ignore();
  if (hooks_.closeRequested) hooks_.closeRequested();
}

void SkinWindowWidget::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Font, palette and other changes arrive here too.
  if (event->type() != QEvent::WindowStateChange) return;
  if (isMinimized()) {
    if (hooks_.minimised) hooks_.minimised();
  } else if (isVisible() && hooks_.restored) {
    // A hidden window can change state as well; it is reported later, by showEvent.
    hooks_.restored();
  }
}

void SkinWindowWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // One un-minimise can raise both a state change and a show event, so the hook must bear being
  // called twice.
  if (!isMinimized() && hooks_.restored) hooks_.restored();
}

void SkinWindowWidget::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (hooks_.hidden) hooks_.hidden();
}

void SkinWindowWidget::dragEnterEvent(QDragEnterEvent* event) {
  // Without acceptance here Qt sends no move or drop events.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void SkinWindowWidget::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void SkinWindowWidget::dropEvent(QDropEvent* event) {
  if (!event->mimeData()->hasUrls()) return;
  std::vector<std::string> paths;
  // A drop of one file and one web address yields one path.
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  event->acceptProposedAction();
  if (hooks_.dropped) hooks_.dropped(paths);
}

}  // namespace shell
