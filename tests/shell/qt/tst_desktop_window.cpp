// DesktopWindow: the skin built into widgets and placed on the screen,
// controls set from other threads, user actions (clicks, key presses,
// focus changes, choices, drops) handed to the application, tab switching,
// the tray and the window's return, dialogs, the scan-text fitting, the
// folder rows, posted messages, scripted commands, Quit and Release.
#include "shell/qt/desktop_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTableWidget>
#include <QUrl>
#include <functional>
#include <thread>

#include "shell/control_text.h"
#include "shell/qt/skin_painter.h"
#include "shell/qt/tray_icon.h"
#include "shell/single_instance.h"
#include "shell/window_commands.h"
#include "tests/shell/qt/qt_test_support.h"

namespace shell {
namespace {

using qt_testing::DialogAnswerer;
using qt_testing::Grab;
using qt_testing::OpenRecorder;
using qt_testing::PixelAt;
using qt_testing::RecordingEvents;
using qt_testing::TestSkin;

// Every control the program needs, on two tab pages.
constexpr const char* kSkin = R"(<skin>
  <window name="Other" width="100" height="80" align="right_top" show="false"/>
  <window name="Main" title="Test Window" width="400" height="320" align="center" tray="true" font="DejaVu Sans">
    <text_ctrl id="100" x="10" y="10" width="20" height="20" back_color="C8C8C8"/>
    <text_ctrl id="101" x="40" y="10" width="200" height="20" title="status" align="left" color="000000"/>
    <tab_ctrl id="104" x="10" y="40" width="200" height="26">
      <column index="1" title="two"/><column index="0" title="one"/>
    </tab_ctrl>
    <list_ctrl id="106" x="10" y="70" width="380" height="120" tab_index="0">
      <column index="0" width="60"/><column index="1" width="200"/><column index="2" width="40" background="cell.png"/>
      <column index="3" width="60"/>
    </list_ctrl>
    <combo_ctrl id="105" x="10" y="200" width="150" height="26" tab_index="0">
      <column index="0" title="by path"/><column index="1" title="by stamp"/>
    </combo_ctrl>
    <button_ctrl id="107" x="200" y="200" width="90" height="26" tab_index="0" title="add"/>
    <button_ctrl id="108" x="300" y="200" width="90" height="26" tab_index="0" title="remove"/>
    <text_ctrl x="10" y="70" width="30" height="20" tab_index="1" show="false" back_color="FF0000"/>
    <edit_ctrl id="202" x="50" y="70" width="200" height="26" tab_index="1" show="false"/>
    <edit_ctrl id="204" x="50" y="100" width="80" height="26" tab_index="1" show="false"/>
    <check_ctrl id="205" x="10" y="130" width="180" height="22" tab_index="1" show="false" title="a"/>
    <check_ctrl id="206" x="10" y="155" width="180" height="22" tab_index="1" show="false" title="b"/>
    <check_ctrl id="207" x="10" y="180" width="180" height="22" tab_index="1" show="false" title="c"/>
    <button_ctrl id="102" x="250" y="130" width="90" height="24" tab_index="1" show="false" title="restart"/>
    <button_ctrl id="103" x="250" y="160" width="90" height="24" tab_index="1" show="false" title="rebuild"/>
    <button_ctrl id="109" x="250" y="190" width="90" height="24" tab_index="1" show="false" title="clear"/>
    <button_ctrl id="208" x="250" y="220" width="90" height="24" tab_index="1" show="false" title="update"/>
    <button_ctrl id="304" x="250" y="250" width="90" height="24" tab_index="1" show="false" title="help"/>
    <text_ctrl id="110" x="10" y="290" width="200" height="24" title="scan" align="left" font="DejaVu Sans" font_size="12"/>
    <button_ctrl id="111" x="220" y="290" width="80" height="24" title="stop" show="false"/>
    <text_ctrl id="303" x="310" y="290" width="80" height="24" title="v" align="right"/>
  </window>
</skin>)";

// Yields null both when the control has no widget and when its widget is of another class. Callers
// that use the result without a check therefore need an id whose widget type the skin fixes.
template <class W>
W* As(DesktopWindow& window, int id) {
  return dynamic_cast<W*>(window.ControlWidget(id));
}

}  // namespace

// Qt Test runs init before and cleanup after each test slot, so every test starts with a freshly
// built window on page one, with an empty record of events. Tests that need another skin, or a
// window that has already quit, build a DesktopWindow of their own and leave the shared one alone.
class DesktopWindowTest : public QObject {
  Q_OBJECT

 private:
  // Declared before argc_ and argv_, which are initialised from it; members are initialised in the
  // order of their declaration.
  qt_testing::CommandLine commandLine_;
  int& argc_ = commandLine_.argc;
  char** argv_ = commandLine_.argv;
  std::unique_ptr<TestSkin> skin_;
  std::unique_ptr<DesktopWindow> window_;
  // Not reset in cleanup. The next init replaces it, and by then the window it was attached to is
  // gone.
  std::unique_ptr<RecordingEvents> events_;

  DesktopWindow& window() { return *window_; }
  QTableWidget* List() { return As<QTableWidget>(window(), control::kFolderList); }
  // Work handed over from other threads is queued for the window thread, which is the thread the
  // tests run on. Nothing of it reaches a widget until the test lets the event loop turn.
  void ProcessQueued() { QCoreApplication::processEvents(); }

 private slots:
  // The order matters: the skin must be loaded before windows can be made from it, and events are
  // attached once the controls exist. The wait for exposure is there because the tests click on
  // the window and read its pixels, which needs it to be on the screen.
  void init() {
    // The green picture is the background of list column 2, so the folder row test can look for
    // 00FF00 in that column's cells.
    skin_ = std::make_unique<TestSkin>(kSkin, std::vector<std::pair<std::string, QColor>>{{"cell.png", Qt::green}});
    QCOMPARE(skin_->result(), 0);
    window_ = std::make_unique<DesktopWindow>(argc_, argv_);
    events_ = std::make_unique<RecordingEvents>();
    QCOMPARE(window().CreateWindows(skin_->skin()), 0);
    window().Attach(*events_);
    QVERIFY(QTest::qWaitForWindowExposed(window().MainWidget()));
  }

  // Release runs while the window object still exists, and the skin goes last because the window
  // was built from its records.
  void cleanup() {
    window().Release();
    window_.reset();
    skin_.reset();
  }

  void theSkinBecomesWidgetsPlacedOnTheScreen() {
    QVERIFY(window().HasMainWindow());
    // The message names the id, since a bare failure inside the loop would not tell which control
    // is absent.
    for (int id : kRequiredControls) QVERIFY2(window().HasControl(id), qPrintable(QString::number(id)));
    QVERIFY(!window().HasControl(999));
    // The skin lists a hidden window of 100 x 80 before this one, so title and size also show that
    // the main window is not simply the first in the skin.
    QWidget* main = window().MainWidget();
    QCOMPARE(main->windowTitle(), QString("Test Window"));
    QCOMPARE(main->size(), QSize(400, 320));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Centring uses the available area, not the whole screen, and adds its origin. With an area of
    // 800 x 600 at (0, 0) the window goes to ((800 - 400) / 2, (600 - 320) / 2) = (200, 140).
    QCOMPARE(main->pos(), QPoint(area.x() + (area.width() - 400) / 2, area.y() + (area.height() - 320) / 2));
    QVERIFY(window().MainWindowVisible());

    // Painted controls have no widget; the others have theirs, where the
    // skin puts them, with their texts and states.
    QCOMPARE(window().ControlWidget(control::kStatusLamp), nullptr);
    auto* add = As<QPushButton>(window(), control::kAddFolder);
    QVERIFY(add);
    QCOMPARE(add->geometry(), QRect(200, 200, 90, 26));
    QCOMPARE(add->text(), QString("add"));
    QVERIFY(As<QCheckBox>(window(), control::kStartProgram));
    QVERIFY(!window().ControlWidget(control::kStartProgram)->isVisible());  // on the second page
    QVERIFY(!window().ControlWidget(control::kStopScan)->isVisible());      // show="false"
    auto* tabs = As<QTabBar>(window(), 104);
    QCOMPARE(tabs->count(), 2);
    // The skin lists the column with index 1 first, so this fails if the tabs follow the order of
    // the elements instead of their index.
    QCOMPARE(tabs->tabText(0), QString("one"));  // pages by index
    auto* combo = As<QComboBox>(window(), control::kSortKey);
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->itemText(1), QString("by stamp"));
    QCOMPARE(combo->currentIndex(), 0);
    QTableWidget* list = List();
    QVERIFY(list->showGrid());
    QVERIFY(list->horizontalHeader()->isHidden());
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(list->columnWidth(1), 200);
  }

  // QRect's right() and bottom() are the last pixel inside the area, hence the + 1 before the
  // window's size is taken off. For an area 600 high starting at 0, bottom() is 599 and a window
  // 50 high goes to y = 599 + 1 - 50 = 550. An empty align counts as left_top.
  void windowsArePlacedByTheirAlignment() {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const struct {
      const char* align;
      QPoint at;
    } cases[] = {
        {"left_bottom", {area.left(), area.bottom() + 1 - 50}},
        {"right_top", {area.right() + 1 - 100, area.top()}},
        {"left_top", area.topLeft()},
        {"", area.topLeft()},
    };
    for (const auto& c : cases) {
      TestSkin skin(std::string("<window width='100' height='50' align='") + c.align + "'/>");
      DesktopWindow other(argc_, argv_);
      QCOMPARE(other.CreateWindows(skin.skin()), 0);
      QCOMPARE(other.MainWidget()->pos(), c.at);
      other.Release();
    }
  }

  void controlsSetFromAnotherThreadReachTheirWidgets() {
    std::thread worker([this] {
      window().SetText(control::kServerName, "Den");
      window().SetCheck(control::kStartUpdateCheck, 1);
      window().Enable(control::kAddFolder, false);
      window().ShowControl(control::kStopScan, true);
      window().SetBackColour(control::kStatusLamp, kLampRunning);
      window().SetText(control::kStatusText, "Den - running");
    });
    // This blocks the window thread until the worker is done. A setter that waited for the window
    // thread to apply its change would hang the test here.
    worker.join();
    // The records hold the state at once; the widgets follow on the
    // window thread.
    QCOMPARE(window().GetText(control::kServerName), std::optional<std::string>("Den"));
    // 1 is checked and 0 unchecked; -1, tested below, means there is no such check box.
    QCOMPARE(window().GetCheck(control::kStartUpdateCheck), 1);
    ProcessQueued();
    QCOMPARE(As<QLineEdit>(window(), control::kServerName)->text(), QString("Den"));
    QVERIFY(As<QCheckBox>(window(), control::kStartUpdateCheck)->isChecked());
    QVERIFY(!window().ControlWidget(control::kAddFolder)->isEnabled());
    QVERIFY(window().ControlWidget(control::kStopScan)->isVisible());
    // The lamp has no widget, so its new colour can only be read from the painted window. Its
    // rectangle is 20 x 20 at (10, 10), which puts (20, 20) in the middle.
    QImage image = Grab(window().MainWidget());
    QCOMPARE(PixelAt(image, 20, 20), kLampRunning);
    // An id without a control: nothing.
    window().SetText(999, "x");
    QCOMPARE(window().GetText(999), std::nullopt);
    QCOMPARE(window().GetCheck(999), -1);
  }

  void userActionsReachTheApplication() {
    QTest::mouseClick(window().ControlWidget(control::kAddFolder), Qt::LeftButton);
    QTest::keyClick(window().ControlWidget(control::kRemoveFolders), Qt::Key_Space);

    // Check boxes report the click and leave their state to the program.
    QTest::mouseClick(As<QTabBar>(window(), 104), Qt::LeftButton, {}, As<QTabBar>(window(), 104)->tabRect(1).center());
    auto* box = As<QCheckBox>(window(), control::kStartProgram);
    QVERIFY(box->isVisible());
    // A QCheckBox answers clicks on its indicator and label, not on its whole rectangle. This one
    // is 180 wide with a one-letter label, so a click in the centre, at x = 90, would miss.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));  // on the box itself
    // Left to itself, QCheckBox toggles on a click. The box must still be unchecked here, because
    // only SetCheck from the program may change it.
    QVERIFY(!box->isChecked());
    QCOMPARE(events_->commands,
             (std::vector<int>{control::kAddFolder, control::kRemoveFolders, control::kStartProgram}));

    // An edit box is finished when it loses the focus; what was typed is
    // its text at once.
    QWidget* main = window().MainWidget();
    // Keyboard focus needs an active window. Without this wait setFocus might not take effect, and
    // the focus loss tested below would never happen.
    main->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(main));
    auto* name = As<QLineEdit>(window(), control::kServerName);
    name->setFocus();
    // Selecting everything first makes the typed name replace the default text instead of being
    // added to it.
    QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);  // the box shows the skin's default text
    QTest::keyClicks(name, "Den");
    // The typed text is already in the record while no edit has been reported yet. The application
    // can thus read the current text at any time and act only when the editing is finished.
    QCOMPARE(window().GetText(control::kServerName), std::optional<std::string>("Den"));
    QVERIFY(events_->edits.empty());
    // Moving the focus to another edit box is what finishes the first one, and it is reported
    // once.
    As<QLineEdit>(window(), control::kServerPort)->setFocus();
    QCOMPARE(events_->edits, std::vector<int>{control::kServerName});

    // The sort combo reports every choice, also of the item already chosen.
    QTest::mouseClick(As<QTabBar>(window(), 104), Qt::LeftButton, {}, As<QTabBar>(window(), 104)->tabRect(0).center());
    auto* combo = As<QComboBox>(window(), control::kSortKey);
    combo->setFocus();
    // Down goes from item 0 to item 1 and Up goes back, so two choices are expected, each as a
    // pair of control id and item index.
    QTest::keyClick(combo, Qt::Key_Down);
    QTest::keyClick(combo, Qt::Key_Up);
    QCOMPARE(events_->selections, (std::vector<std::pair<int, int>>{{control::kSortKey, 1}, {control::kSortKey, 0}}));

    // A click on a folder cell gives its row and column.
    window().AppendFolderRow({"Jazz", "/srv/Jazz", ">>", "1", false});
    // The cells live in the table's viewport: visualRect gives viewport coordinates, so the click
    // has to be sent there and not to the table itself. The row was appended on the window thread
    // and is present without a turn of the loop.
    QTableWidget* list = List();
    const QRect cell = list->visualRect(list->model()->index(0, 2));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(events_->clicks, (std::vector<std::pair<int, int>>{{0, 2}}));
  }

  void tabsShowOnlyTheirPagesControls() {
    auto* tabs = As<QTabBar>(window(), 104);
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
    QVERIFY(!List()->isVisible());
    QVERIFY(!window().ControlWidget(control::kSortKey)->isVisible());
    QVERIFY(window().ControlWidget(control::kServerName)->isVisible());
    QVERIFY(window().ControlWidget(control::kRestart)->isVisible());
    QImage page = Grab(window().MainWidget());
    // Skin colours have blue in the highest byte, so back_color="FF0000" appears as RGB 0000FF.
    // The point lies in the control's 30 x 20 rectangle at (10, 70), a place the folder list
    // covers on page one.
    QCOMPARE(PixelAt(page, 20, 80), 0x0000FFu);  // the painted control of page two
    // Controls on every page stay as they were.
    QVERIFY(!window().ControlWidget(control::kStopScan)->isVisible());
    // The lamp has no tab_index, so it is painted on both pages.
    QCOMPARE(PixelAt(page, 20, 20), kLampStopped);

    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(0).center());
    QVERIFY(List()->isVisible());
    QVERIFY(!window().ControlWidget(control::kServerName)->isVisible());
    // A control on a hidden page still answers for its state: 0, not the -1 of an unknown id.
    QVERIFY(window().GetCheck(control::kStartProgram) == 0);
    QCOMPARE(PixelAt(Grab(window().MainWidget()), 20, 80) == 0x0000FFu, false);
  }

  void droppedFoldersReachTheApplication() {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile("/srv/a"), QUrl::fromLocalFile("/srv/b.flac")});
    QWidget* main = window().MainWidget();
    // An enter event comes before the drop, as in a real drag. sendEvent delivers both directly,
    // so no event loop is needed before the check.
    QDragEnterEvent enter(QPoint(300, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(main, &enter);
    QDropEvent drop(QPointF(300, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(main, &drop);
    // One drop gives one list holding all its paths; the file is handed over like the folder, and
    // telling them apart is left to the application.
    QCOMPARE(events_->drops, (std::vector<std::vector<std::string>>{{"/srv/a", "/srv/b.flac"}}));
  }

  void folderRowsAreAddedSortedTakenAndRemoved() {
    window().AppendFolderRow({"b", "/m/b", ">>", "9999", false});
    // The loop must turn before the next row is added. Otherwise "a" would still be queued when
    // "c" is appended, and the checks of row 1 would meet the wrong row.
    std::thread([this] { window().AppendFolderRow({"a", "/m/a", ">>", "100000", false}); }).join();
    ProcessQueued();  // a row from another thread arrives with the next turn of the loop
    window().AppendFolderRow({"c", "/m/c", ">>", "5", false});
    QTableWidget* list = List();
    QCOMPARE(list->rowCount(), 3);
    QCOMPARE(list->item(1, 1)->text(), QString("/m/a"));
    QCOMPARE(list->item(1, 2)->text(), QString(">>"));
    // Rows are the style's height plus 5; a column's picture covers its cells.
    QCOMPARE(list->rowHeight(0), QHeaderView(Qt::Vertical).defaultSectionSize() + 5);
    // The viewport is grabbed, not the whole list, so that the visualRect coordinates fit the
    // picture.
    const QImage cells = Grab(list->viewport());
    const QRect open = list->visualRect(list->model()->index(1, 2));
    QCOMPARE(PixelAt(cells, open.center().x(), open.center().y()), 0x00FF00u);
    // Sampled at the right end of the path cell, clear of the short text and right beside the
    // picture column, where a picture reaching too far would show.
    const QRect path = list->visualRect(list->model()->index(1, 1));
    QVERIFY(PixelAt(cells, path.right() - 2, path.center().y()) != 0x00FF00u);

    // Selections stay with their rows through a sort.
    list->selectionModel()->select(list->model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Stamps are compared as text, not as numbers: "100000" comes before "5" and "5" before
    // "9999", because the first characters decide. The rows b, a, c thus become a, c, b, and the
    // selected "c" moves from row 2 to row 1.
    window().SortFolderRows(FolderRowOrder(1, false));
    QCOMPARE(window().FolderRowAt(0)->stamp, std::string("100000"));
    QCOMPARE(window().FolderRowAt(2)->stamp, std::string("9999"));
    QCOMPARE(window().FolderRowAt(1)->path, std::string("/m/c"));
    QVERIFY(window().FolderRowAt(1)->selected);
    // With three rows the last valid index is 2; an index beyond it gives no row instead of
    // failing.
    QCOMPARE(window().FolderRowAt(3), std::nullopt);

    // Several selected rows are taken top first.
    list->selectionModel()->select(list->model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Takes the topmost selected row out of the list and returns it with the index it had. Rows 1
    // and 2 are selected here.
    auto first = window().TakeFirstSelectedRow();
    QVERIFY(first);
    QCOMPARE(first->first, 1);
    QCOMPARE(first->second.path, std::string("/m/c"));
    auto second = window().TakeFirstSelectedRow();
    // Again 1: taking "c" out of row 1 moved "b" up from row 2. A caller that uses the returned
    // indices must count on this shift.
    QCOMPARE(second->first, 1);
    QCOMPARE(second->second.path, std::string("/m/b"));
    // Row "a" is still in the list but not selected, so there is nothing to take.
    QCOMPARE(window().TakeFirstSelectedRow(), std::nullopt);

    // Rows are removed by their path, not by an index, which may have changed through sorting or
    // taking.
    window().RemoveFolderRow("/m/a");
    QCOMPARE(list->rowCount(), 0);
    window().AppendFolderRow({"x", "/x", ">>", "1", false});
    window().ClearFolderRows();
    QCOMPARE(list->rowCount(), 0);
  }

  void theScanTextIsFittedToItsControl() {
    SkinControl* record = skin_->skin().FindControl(control::kScanText);
    const QFontMetrics metrics(SkinFont(*record, window().MainWidget()->font()));
    // The text may use the control's width less 30 pixels: 200 - 30 = 170 here.
    const int available = record->rect.width - 30;
    const std::string fits = "Reading: /a/b.flac";
    QCOMPARE(window().FitText(control::kScanText, fits), fits);

    const std::string path = "Reading: /srv/music/an artist with a long name/the album/07 track.flac";
    const std::string shown = window().FitText(control::kScanText, path);
    QVERIFY2(shown.find("...") != std::string::npos, shown.c_str());
    QVERIFY(shown.rfind("Reading:", 0) == 0);
    // Checked before the substr below. On a text shorter than 14 characters, size() - 14 would
    // wrap around to a huge position and substr would throw.
    QVERIFY(shown.size() > std::string("/07 track.flac").size());
    QCOMPARE(shown.substr(shown.size() - 14), std::string("/07 track.flac"));
    // The fitted text may exceed the available width by about one average character, so that much
    // is allowed. If the 70 characters of the path measured 490 pixels, the allowance would be 490
    // / 70 + 1 = 8, and 178 pixels would still pass.
    const int average = metrics.horizontalAdvance(QString::fromStdString(path)) / static_cast<int>(path.size()) + 1;
    QVERIFY(metrics.horizontalAdvance(QString::fromStdString(shown)) <= available + average);

    // Here the file name alone is wider than the control. Keeping "Reading:" in front is then
    // given up, and the text starts with the dots and the slash.
    const std::string name = "Reading: /x/" + std::string(80, 'n') + ".flac";
    const std::string cut = window().FitText(control::kScanText, name);
    QCOMPARE(cut.substr(0, 4), std::string(".../"));
    // Without a control there is no width to fit to, so the text comes back unchanged.
    QCOMPARE(window().FitText(999, name), name);
  }

  void theTrayTakesTheWindowAndGivesItBack() {
    QWidget* main = window().MainWidget();
    window().ToTray();
    QVERIFY(!window().MainWindowVisible());
    // Not every desktop has a tray. Without one the window is minimised instead of hidden, so that
    // the user can still reach it; MainWindowVisible is false in both cases.
    if (TrayIcon::Available())
      QVERIFY(!main->isVisible() && window().Tray()->Shown());
    else
      QVERIFY(main->isMinimized());

    // The tray's menu: open, update check, exit, in that order, as commands.
    TrayIcon* tray = window().Tray();
    QVERIFY(tray);
    QCOMPARE(tray->icon().toolTip(), QString("Lumo Streaming Server"));
    const QList<QAction*> actions = tray->menu().actions();
    QCOMPARE(actions.size(), 3);
    const int ids[] = {control::kMenuOpen, control::kMenuUpdate, control::kMenuExit};
    const char* keys[] = {"button_menu_open", "button_menu_update", "button_menu_exit"};
    for (int i = 0; i < 3; ++i) {
      // Each action carries the id of its command as its data, and triggering it must hand over
      // that same id.
      QCOMPARE(actions[i]->data().toInt(), ids[i]);
      QCOMPARE(actions[i]->text(), QString(keys[i]));  // no language table: the keys
      actions[i]->trigger();
    }
    QCOMPARE(events_->commands, (std::vector<int>(std::begin(ids), std::end(ids))));

    // A double click on the icon brings the window back.
    emit tray->icon().activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(QTest::qWaitFor([&] { return window().MainWindowVisible(); }));
    // The tray icon goes away as soon as the window is back.
    QVERIFY(main->isVisible() && !main->isMinimized() && !tray->Shown());

    // Minimising a tray window sends it to the tray; FromTray from another
    // thread brings it back.
    main->showMinimized();
    // Waited for, because the minimising may reach the window only after some turns of the event
    // loop.
    QVERIFY(QTest::qWaitFor([&] { return !window().MainWindowVisible(); }));
    std::thread([this] { window().FromTray(); }).join();
    QVERIFY(QTest::qWaitFor([&] { return window().MainWindowVisible(); }));
  }

  void aSecondStartBringsTheWindowBack() {
    testing_support::TempDir folder;
    SingleInstance instance;
    // As the application answers a second start.
    QVERIFY(instance.Acquire(folder.path(), [this] {
      // Runs on the listener thread while the window thread is blocked in ask(). It may therefore
      // only read the visible state and post a message; waiting for the window thread would lock
      // up both sides. The result decides the reply: true gives Restored, false gives
      // AlreadyVisible.
      bool hidden = !window().MainWindowVisible();
      if (hidden) window().Post(PostedMessage{WindowMessage::ShowWindow, std::nullopt, 0});
      return hidden;
    }));
    // The running side answers on its listener thread.
    auto ask = [&] { return AskRunningInstanceToShow(folder.path()); };
    QCOMPARE(ask(), ShowRequest::AlreadyVisible);
    window().ToTray();
    QCOMPARE(ask(), ShowRequest::Restored);
    // The request arrives as a posted message; the application's answer
    // to it is FromTray.
    QVERIFY(QTest::qWaitFor([&] { return !events_->messages.empty(); }));
    QCOMPARE(events_->messages.back().code, WindowMessage::ShowWindow);
    // The recording events only note the message, so the test itself does what the application
    // would do in answer.
    window().FromTray();
    QVERIFY(window().MainWindowVisible());
    // Ends the listening while the window is still there, since the callback uses it.
    instance.Release();
  }

  void messagesQuestionsAndTheFolderDialogAreModalDialogs() {
    DialogAnswerer answerer;
    // On the window thread Show returns only after the box is closed, so the answerer has already
    // noted it as "title: text" by the next line.
    window().Show("Lumo", "hello");
    QCOMPARE(answerer.messages, std::vector<std::string>{"Lumo: hello"});

    // From another thread the box waits for the window thread; the caller
    // does not wait for it.
    std::thread([this] { window().Show("Lumo", "from a worker"); }).join();
    QVERIFY(QTest::qWaitFor([&] { return answerer.messages.size() == 2; }));
    QCOMPARE(answerer.messages[1], std::string("Lumo: from a worker"));

    answerer.answer = QMessageBox::Yes;
    QCOMPARE(window().AskYesNo("Lumo", "db_clear_all"), Answer::Yes);
    answerer.answer = QMessageBox::No;
    QCOMPARE(window().AskYesNo("Lumo", "db_clear_all"), Answer::No);

    testing_support::TempDir dir;
    answerer.folder = QString::fromStdString(dir.path());
    QCOMPARE(window().ChooseFolder("Pick", "/"), std::optional<std::string>(dir.path()));
    // No folder stands for a cancelled dialog, which must come back as no choice and not as an
    // empty path.
    answerer.folder.reset();
    QCOMPARE(window().ChooseFolder("Pick", "/"), std::nullopt);
    // A queued choice is taken without showing the dialog.
    window().QueueFolderChoice("/srv/queued");
    QCOMPARE(window().ChooseFolder("Pick", "/"), std::optional<std::string>("/srv/queued"));
    // ChooseFolder was called three times, but the queued choice used up no dialog.
    QCOMPARE(answerer.folderDialogs, 2);
  }

  void addressesAndFoldersOpenWithTheDesktop() {
    OpenRecorder recorder;
    // The handlers catch the addresses before they reach the desktop, so no browser or file
    // manager starts during the test.
    QDesktopServices::setUrlHandler("http", &recorder, "open");
    QDesktopServices::setUrlHandler("file", &recorder, "open");
    window().OpenExternal("http://www.tolvan.example/lumo/help/");
    window().OpenExternal("/srv/music/Jazz");
    // Removed before the checks: a failing QCOMPARE leaves the function at once, and the handlers
    // would then still point to a recorder that no longer exists.
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("file");
    QCOMPARE(recorder.opened.size(), std::size_t{2});
    QCOMPARE(recorder.opened[0], QUrl("http://www.tolvan.example/lumo/help/"));
    // A plain path has to be turned into a file URL; the http address above passes unchanged.
    QCOMPARE(recorder.opened[1], QUrl::fromLocalFile("/srv/music/Jazz"));
  }

  void postedMessagesAndScriptedCommandsKeepTheirOrder() {
    // Set before the command is queued, so that the command cannot be handed over before the
    // application counts as busy.
    events_->busy = true;
    window().QueueCommand(control::kAddFolder);
    std::thread([this] {
      window().Post({WindowMessage::JobStarted, "/a", 1});
      window().Post({WindowMessage::JobEnded, "/a", 2});
    }).join();
    // Messages arrive although the application is busy; only scripted commands are held back.
    QVERIFY(QTest::qWaitFor([&] { return events_->messages.size() == 2; }));
    QCOMPARE(events_->messages[0].code, WindowMessage::JobStarted);
    QCOMPARE(events_->messages[1].value, 2);
    // A scripted command waits while the application is busy.
    QTest::qWait(100);
    // That something does not happen cannot be waited for, so the loop runs for a fixed 100 ms in
    // which a command let through too early would show.
    QVERIFY(events_->commands.empty());
    events_->busy = false;
    QVERIFY(QTest::qWaitFor([&] { return !events_->commands.empty(); }));
    QCOMPARE(events_->commands, std::vector<int>{control::kAddFolder});
  }

  void closingOrQuitEndsTheLoopWithItsCode() {
    // Quit before the loop runs: Run returns at once with the code.
    std::thread([this] { window().Quit(3); }).join();
    // The quit request and its code are kept until Run asks for them. If they were lost, Run would
    // wait here for ever.
    QCOMPARE(window().Run(*events_), 3);

    // The shared window has already been told to quit, so closing needs a window without a quit
    // code.
    DesktopWindow other(argc_, argv_);
    TestSkin skin("<window width='100' height='50'/>");
    QCOMPARE(other.CreateWindows(skin.skin()), 0);
    // The timer fires only once Run's loop is turning, so this closes the window from inside the
    // loop.
    QTimer::singleShot(50, [&] { other.MainWidget()->close(); });
    QCOMPARE(other.Run(*events_), 0);
    // A code of 0 is a real quit and differs from no value, which means that nobody has asked to
    // quit.
    QCOMPARE(other.QuitCode(), std::optional<int>(0));
    QVERIFY(other.MainWidget()->isVisible());  // the program's exit releases it
    other.Release();
    QVERIFY(!other.HasMainWindow());
    QVERIFY(!other.HasControl(control::kStatusLamp));
  }

  // The stop signals quit from a thread of their own, also while a dialog
  // waits for the user (a message at start-up, before Run): the dialog
  // closes with its safe answer, and no dialog opens after that.
  void quitClosesAnOpenDialogWithItsSafeAnswer() {
    // A message has no answer to check, so its case is true as soon as Show returns. For the
    // question the safe answer is No, for the folder dialog no folder.
    struct Case {
      const char* name;
      std::function<bool(DesktopWindow&)> ask;  // true for the safe result
    };
    const Case cases[] = {
        {"message", [](DesktopWindow& w) { return w.Show("Lumo", "no network"), true; }},
        {"question", [](DesktopWindow& w) { return w.AskYesNo("Lumo", "db_clear_all") == Answer::No; }},
        {"folder dialog", [](DesktopWindow& w) { return !w.ChooseFolder("Pick", "/").has_value(); }},
    };
    for (const Case& c : cases) {
      // No windows are created here: dialogs must work, and be closable by Quit, before there is a
      // main window.
      DesktopWindow other(argc_, argv_);
      bool quitSent = false;
      int leftOpen = 0;  // turns a dialog stayed open after Quit
      QTimer user;
      // The dialog blocks the test inside its own event loop, and this timer fires in that loop.
      // The first turn that finds a dialog sends Quit; a later turn that still finds one means
      // Quit did not close it.
      QObject::connect(&user, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        if (!quitSent) {
          quitSent = true;
          // Joined on the window thread while the dialog is open, so Quit must not wait for the
          // dialog to close.
          std::thread([&] { other.Quit(0); }).join();
          return;
        }
        // What the user would have had to close: closed here so the test
        // goes on.
        ++leftOpen;
        dialog->reject();
      });
      user.start(10);
      QVERIFY2(c.ask(other), c.name);
      // Proves that a dialog was really open. Without this check, a call that never showed one
      // would pass as well.
      QVERIFY2(quitSent, c.name);
      QVERIFY2(leftOpen == 0, c.name);
      QCOMPARE(other.QuitCode(), std::optional<int>(0));
      // Asked again after Quit: answered at once, without a dialog.
      QVERIFY2(c.ask(other), c.name);
      // The timer is still running and quitSent is set, so a dialog opened by the second call
      // would be counted here.
      QVERIFY2(leftOpen == 0, c.name);
    }
  }

  void anUnusableSkinMakesNoMainWindow() {
    GraphicXML empty;
    DesktopWindow other(argc_, argv_);
    // A skin without windows is not an error for CreateWindows, which still returns 0. Callers
    // have to ask HasMainWindow before they use the main widget.
    QCOMPARE(other.CreateWindows(empty), 0);
    QVERIFY(!other.HasMainWindow());
    QCOMPARE(other.MainWidget(), nullptr);
  }
};

}  // namespace shell

// Supplies main, with the QApplication that widgets need. The .moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(shell::DesktopWindowTest)
#include "tst_desktop_window.moc"
