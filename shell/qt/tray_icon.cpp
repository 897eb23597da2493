// The tray icon (see tray_icon.h).
#include "shell/qt/tray_icon.h"

#include "shell/language_xml.h"
#include "shell/qt/skin_painter.h"
#include "shell/window.h"

namespace shell {

// Builds the tray menu and icon and turns their activations into signals for the owner. The labels
// are looked up once, here, so the language texts must be loaded beforehand. The icon stays hidden
// until Show.
TrayIcon::TrayIcon(const QIcon& icon, QObject* parent) : QObject(parent), icon_(icon) {
  const struct {
    int id;
    const char* key;
  } entries[] = {
      {control::kMenuOpen, "button_menu_open"},
      {control::kMenuUpdate, "button_menu_update"},
      {control::kMenuExit, "button_menu_exit"},
  };
  for (const auto& entry : entries) {
    QAction* action = menu_.addAction(ToQString(Lookup(entry.key)));
    action->setData(entry.id);
    // The id is captured by value because the table is gone once the constructor returns.
    connect(action, &QAction::triggered, this, [this, id = entry.id] { emit commandChosen(id); });
  }
  icon_.setToolTip(QString::fromUtf8(kWindowTitle));
  // The icon does not own the menu; being declared first, menu_ is destroyed after it.
  icon_.setContextMenu(&menu_);
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) emit restoreRequested();
  });
}

bool TrayIcon::Available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayIcon::Show() { icon_.show(); }

void TrayIcon::Hide() { icon_.hide(); }

}  // namespace shell
