// The tray icon of the main window: the icon with its tip and its menu of
// three entries ("button_menu_open", "button_menu_update",
// "button_menu_exit", with the ids 32771, 32772 and 32773), shown while
// the window sits in the tray. The entries are reported as commands; a
// double click on the icon asks for the window back.
//
// Window thread only. It owns its menu and actions.
#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

namespace shell {

class TrayIcon final : public QObject {
  Q_OBJECT

 public:
  TrayIcon(const QIcon& icon, QObject* parent = nullptr);

  // The desktop shows tray icons (when it does not, the window is
  // minimised instead of being sent to the tray).
  static bool Available();
  void Show();
  void Hide();
  bool Shown() const { return icon_.isVisible(); }

  QMenu& menu() noexcept { return menu_; }
  QSystemTrayIcon& icon() noexcept { return icon_; }

 signals:
  // A menu entry was chosen: its command id.
  void commandChosen(int id);
  // The icon was double-clicked.
  void restoreRequested();

 private:
  QMenu menu_;
  QSystemTrayIcon icon_;
};

}  // namespace shell
