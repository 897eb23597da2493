// The application on the desktop backend with the shipped skin, driven as
// a user drives it: clicks on the buttons and check boxes of both pages,
// key presses in the name and port boxes and the sort combo, focus
// changes, drops, the folder dialog and the questions, the tray menu, a
// second start, the scan text and the exit through the close button.
//
// The application starts the network service: main() moves the process
// into a private network namespace first, and a client host gives the
// server an interface.
#include <sched.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QLineEdit>
#include <QMimeData>
#include <QTabBar>
#include <QTableWidget>
#include <QUrl>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "core/server.h"
#include "library/library.h"
#include "platform/net.h"
#include "platform/unique_fd.h"
#include "shell/app.h"
#include "shell/profile_file.h"
#include "shell/qt/desktop_window.h"
#include "shell/qt/tray_icon.h"
#include "tests/shell/fake_firewall.h"
#include "tests/shell/qt/qt_test_support.h"
#include "tests/shell/shell_test_helpers.h"
#include "tests/shell/test_app.h"
#include "tests/support/client_host.h"
#include "tests/support/test_support.h"
#include "tests/update/update_server.h"
#include "update/ftp_update.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using qt_testing::DialogAnswerer;
using qt_testing::Grab;
using qt_testing::OpenRecorder;
using qt_testing::PixelAt;
using testing_helpers::kFixture;
using testing_helpers::MakeMusicFolder;
using testing_helpers::TestApp;

// The longest one settling may take, not a delay: the wait ends as soon as its condition holds.
constexpr int kSettle = 30000;  // ms

}  // namespace

// Every test slot runs between init and cleanup, which build and take down a fresh data folder,
// working folder, window and application; only the client host lasts for the whole run. Test code
// runs on the window thread, so a posted change shows only after events are processed: Settle
// waits for jobs and the network, qWaitFor for a single visible effect. Questions are answered by
// answerer_ from its timer while the dialog is open.
class DesktopAppTest : public QObject {
  Q_OBJECT

 private:
  // A member rather than a local of Launch, because each new window is built on these same
  // arguments; being declared first, it is destroyed after the window.
  qt_testing::CommandLine commandLine_;
  std::unique_ptr<testing_support::ClientHost> client_;
  std::unique_ptr<testing_support::TempDir> data_;
  std::unique_ptr<testing_support::TempDir> work_;
  std::unique_ptr<testing_helpers::ScopedEnv> xdg_;
  fs::path oldFolder_;
  // Every application gets this object by address and it outlives them all, so init has to clear
  // its calls and set its state for each test.
  testing_helpers::FakeFirewall firewall_;
  // The application is built on a reference to this window. The window is therefore declared
  // before app_, made before it and reset after it.
  std::unique_ptr<DesktopWindow> window_;
  std::unique_ptr<TestApp> app_;
  std::unique_ptr<DialogAnswerer> answerer_;
  std::string appFolder_;
  std::string music_;

  DesktopWindow& window() { return *window_; }
  TestApp& app() { return *app_; }

  // No job or batch runs, the server serves, and the window has taken in
  // what it was posted meanwhile (the end of the last job, a folder's row).
  bool Settle() {
    // The button is part of the condition because a finished job is not enough: the window must
    // also have handled the end and enabled its controls again.
    auto settled = [&] {
      return !core::LibraryJobBusy() && !app().BatchRunning() && core::NetworkRunning() &&
             Widget(control::kAddFolder)->isEnabled();
    };
    if (!QTest::qWaitFor(settled, kSettle)) return false;
    // One more round of events can itself start something, so the condition is evaluated again
    // instead of returning true.
    QCoreApplication::processEvents();
    return settled();
  }
  QWidget* Widget(int id) { return window().ControlWidget(id); }
  void Click(int id) { QTest::mouseClick(Widget(id), Qt::LeftButton); }
  // Page 0 has the folder list and its buttons, page 1 the settings. A test switches to the page
  // first, then clicks its controls, as a user must.
  void ShowPage(int page) {
    auto* tabs = dynamic_cast<QTabBar*>(Widget(control::kRequired104));
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(page).center());
  }
  QTableWidget* List() { return dynamic_cast<QTableWidget*>(Widget(control::kFolderList)); }
  // Reads the cells in the order shown, so it also reveals the sorting. Column 0 is the folder's
  // name, 1 its path, 2 the cell that opens it and 3 the stamp. Each row must have an item in the
  // column, since item() gives null for an empty cell.
  std::vector<std::string> Column(int column) {
    std::vector<std::string> texts;
    for (int row = 0; row < List()->rowCount(); ++row) texts.push_back(List()->item(row, column)->text().toStdString());
    return texts;
  }
  // The same "caption: text" form that DialogAnswerer records, so the result can be compared with
  // its messages directly.
  std::string Message(const char* key) { return std::string(Lookup("server_title")) + ": " + Lookup(key); }
  // A new window and application (the previous ones gone first), and
  // Initialize's result.
  int Launch() {
    // The application goes before the window it refers to, and both before their successors are
    // made. On the first launch of a test both are empty and this does nothing.
    app_.reset();
    window_.reset();
    AppOptions options;
    options.appFolder = appFolder_;
    // The shipped resources come from the source tree, while appFolder_ is temporary. A
    // graphic.xml placed in appFolder_ is what the application starts with, which the test of
    // broken skins builds on.
    options.resourceFolder = std::string(ZMS_SOURCE_DIR) + "/resources";
    options.firewall = &firewall_;
    options.defaultFolders = {music_};
    options.watchAddresses = false;
    options.watchMounts = false;
    window_ = std::make_unique<DesktopWindow>(commandLine_.argc, commandLine_.argv);
    app_ = std::make_unique<TestApp>(*window_, std::move(options));
    return app().Initialize("en");
  }
  // What `run` writes to standard error.
  static std::string StandardErrorOf(const std::function<void()>& run) {
    // The redirection is done on descriptor 2 itself, so it catches output whichever library
    // writes it. This flush keeps earlier text out of the capture; the one after run() gets the
    // last text in before the descriptor is put back.
    std::fflush(stderr);
    platform::UniqueFd saved(dup(2));
    std::FILE* capture = std::tmpfile();
    dup2(fileno(capture), 2);
    run();
    std::fflush(stderr);
    dup2(saved.get(), 2);
    saved.reset();
    // The duplicated descriptor shares its file offset with `capture`, so after the run the offset
    // stands at the end of the output and must go back to the start for reading.
    std::rewind(capture);
    std::string text;
    // `c` is an int so that a byte of 0xFF is not mistaken for EOF.
    for (int c; (c = std::fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(capture);
    return text;
  }
  // A folder with one track, shared through the dialog.
  void ShareWithTheDialog(const std::string& folder) {
    MakeMusicFolder(folder);
    // The answer has to be in place before the click, because the dialog opens and is answered
    // inside it. Afterwards it is taken away again, so a dialog nobody expected would be
    // cancelled. The scan that follows is not waited for: callers use Settle.
    answerer_->folder = QString::fromStdString(folder);
    ShowPage(0);
    Click(control::kAddFolder);
    answerer_->folder.reset();
  }
  // Types `text` into an edit box, replacing its text, and moves the focus
  // on (in the active window: a message box may have just closed).
  void Type(int id, const char* text) {
    window().MainWidget()->activateWindow();
    // On failure this returns from Type only; the test is marked as failed, but the calling slot
    // goes on.
    QVERIFY(QTest::qWaitForWindowActive(window().MainWidget()));
    auto* edit = dynamic_cast<QLineEdit*>(Widget(id));
    edit->setFocus();
    // Ctrl+A selects the old text so that the first key replaces it; with an empty `text` the old
    // one would stay. The final Tab takes the focus away, which ends the editing and lets the
    // application act on the new value.
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Tab);
  }
  // True when a connection from the client host to `port` is accepted.
  bool Accepts(int port) {
    // The connection is made from the client's side to the server's address on the interface
    // between them, not over loopback. The port is narrowed to 16 bits, so it must lie within 0 to
    // 65535.
    const platform::Ipv4Endpoint server{platform::Ipv4Address::Parse(client_->serverAddress()).value(),
                                        static_cast<std::uint16_t>(port)};
    return client_->Within([&] { return testing_support::ConnectTcp(server); }).valid();
  }
  // The colour of the status lamp as painted (inside the ring's hole, off
  // its highlight).
  Colour Lamp() { return PixelAt(Grab(window().MainWidget()), 565, 47); }

 private slots:
  void initTestCase() {
    // Made once, before the first init, since the server started there needs an interface or
    // Settle would never see the network running.
    client_ = std::make_unique<testing_support::ClientHost>();
    QVERIFY(client_->ok());
  }

  void init() {
    // The list of shared folders belongs to the process, not to the application object, so it is
    // emptied before and after each test.
    core::ClearMediaFolders();
    data_ = std::make_unique<testing_support::TempDir>();
    work_ = std::make_unique<testing_support::TempDir>();
    // Set before Launch, so that whatever the application looks up under this variable lands in
    // the temporary folder.
    xdg_ = std::make_unique<testing_helpers::ScopedEnv>("XDG_DATA_HOME", data_->path().c_str());
    appFolder_ = data_->path() + "/Tolvan/Lumo Streaming Server";
    music_ = data_->path() + "/Music";
    MakeMusicFolder(music_);
    oldFolder_ = fs::current_path();
    fs::current_path(work_->path());  // files.db goes to the working folder
    firewall_.calls.clear();
    firewall_.state = FirewallBackend::State::Active;  // so the rules are asked for

    // Must exist before Launch: a message box opened during Initialize would otherwise wait for an
    // answer that nobody gives.
    answerer_ = std::make_unique<DialogAnswerer>();
    QCOMPARE(Launch(), 0);
    window().Attach(app());
    QVERIFY(Settle());
    QVERIFY(QTest::qWaitForWindowExposed(window().MainWidget()));
  }

  void cleanup() {
    // A test that failed early may have left the scan held; it is let go first so that ending the
    // application has nothing to wait for. Exit may be a second call here, as some tests have
    // already made it, so it has to bear repeating.
    app().Hold(false);
    app().Exit();
    app_.reset();
    window_.reset();
    answerer_.reset();
    // The process leaves work_ before that folder is deleted, and the variable pointing into data_
    // is restored before data_ goes.
    fs::current_path(oldFolder_);
    xdg_.reset();
    work_.reset();
    data_.reset();
    core::ClearMediaFolders();
  }

  void aBrokenSkinEndsTheStartOrIsToleratedAsItSays() {
    app().Exit();
    std::ifstream in(std::string(ZMS_SOURCE_DIR) + "/resources/graphic.xml");
    const std::string shipped{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Renames one control's id and leaves the rest of the skin intact: for "110" the 8 characters
    // id="110" (3 digits plus 5) become id="9110". The id must occur in the shipped skin, because
    // replace throws when find has found nothing.
    auto without = [&](const std::string& id) {
      std::string text = shipped;
      std::size_t at = text.find("id=\"" + id + "\"");
      text.replace(at, id.size() + 5, "id=\"9" + id + "\"");
      return text;
    };
    std::string tolerated = shipped;
    // 15 is the length of the comment being replaced. In its place come an unknown element with a
    // control inside, negative and oversized geometry, a title key and a picture that do not
    // exist, and a column within a button.
    tolerated.replace(tolerated.find("<!-- Footer -->"), 15,
                      "<unknown><text_ctrl x='-40' y='-40' width='-10' height='20' title='skin_no_such_key'/></unknown>"
                      "<text_ctrl x='4' y='4' width='9000' height='9000' background='missing.png' back_color='0'/>"
                      "<button_ctrl x='10' y='10' width='20' height='20'><column title='x'/></button_ctrl>");
    // A skin without a usable window is reported in a message box, one that lacks a needed control
    // on standard error. The usable case must stay last, because the checks after the loop and
    // cleanup work on the application it leaves running.
    const struct {
      const char* name;
      std::string skin;
      int result;
      std::vector<std::string> messages;
      const char* standardError;
    } cases[] = {
        {"no window", "<skin><button_ctrl id='110'/></skin>", -1, {"Lumo Streaming Server: Error Occurred 2"}, ""},
        {"unreadable", std::string(1, '\0'), -1, {"Lumo Streaming Server: Error Occurred 2"}, ""},
        {"no scan text", without("110"), -1, {}, "no control with id 110"},
        {"no lamp", without("100"), -1, {}, "no control with id 100"},
        {"odd but usable", tolerated, 0, {}, ""},
    };
    for (const auto& c : cases) {
      // Removes the whole tree, not just the skin, so that nothing saved by the case before
      // affects this one.
      fs::remove_all(data_->path() + "/Tolvan");
      fs::create_directories(appFolder_);
      std::ofstream(appFolder_ + "/graphic.xml", std::ios::binary) << c.skin;
      answerer_->messages.clear();
      int result = 0;
      const std::string error = StandardErrorOf([&] { result = Launch(); });
      // Any negative result satisfies an expected -1; an expected 0 must be met exactly.
      QVERIFY2(result == c.result || (c.result < 0 && result < 0), c.name);
      QVERIFY2(answerer_->messages == c.messages, c.name);
      QVERIFY2(error.find(c.standardError) != std::string::npos, (std::string(c.name) + ": " + error).c_str());
      if (result < 0) {
        app_.reset();  // as the program entry ends: the windows go with the application
        QVERIFY2(!window().HasMainWindow(), c.name);
      }
    }
    window().Attach(app());
    QVERIFY(Settle());
    QVERIFY(window().HasMainWindow());
    // The size is still the shipped skin's: the control of 9000 by 9000 has not stretched the
    // window.
    QCOMPARE(window().MainWidget()->size(), QSize(820, 560));
  }

  // Looks only at what init has left: the default folder has been taken over and scanned, and no
  // question was asked on the way.
  void theFirstStartShowsTheServerRunning() {
    QCOMPARE(Lamp(), kLampRunning);
    QCOMPARE(window().GetText(control::kStatusText).value(),
             app().settings().serverName + " - " + Lookup("server_status_on"));
    QCOMPARE(window().GetText(control::kVersion).value(), std::string("v0.4.7.0"));
    QCOMPARE(window().GetText(control::kScanText).value(), std::string(Lookup("db_scan_complete")));
    QCOMPARE(Column(1), std::vector<std::string>{music_});
    QCOMPARE(Column(0), std::vector<std::string>{"Music"});
    QCOMPARE(Column(2), std::vector<std::string>{">>"});
    QCOMPARE(dynamic_cast<QLineEdit*>(Widget(control::kServerPort))->text(), QString("5500"));
    QVERIFY(!Widget(control::kStopScan)->isVisible());
    QVERIFY(answerer_->messages.empty());
    // Every title came from the language table.
    QCOMPARE(dynamic_cast<QPushButton*>(Widget(control::kAddFolder))->text(),
             QString::fromUtf8(Lookup("skin_button_add")));
  }

  void openConnectionsTurnTheLampYellow() {
    // The HTTP workers report connections from their own threads.
    std::thread([this] { app().OnConnectionEvent("10.0.0.2", 0, 0); }).join();
    // The join only proves that the call was made. The lamp is repainted by the window thread, so
    // its colour is polled while events run.
    QVERIFY(QTest::qWaitFor([&] { return Lamp() == kLampBusy; }));
    std::thread([this] { app().OnConnectionEvent("10.0.0.2", 1, 0); }).join();
    QVERIFY(QTest::qWaitFor([&] { return Lamp() == kLampRunning; }));
  }

  void restartRebuildAndClearFromTheSettingsPage() {
    ShowPage(1);
    Click(control::kRestart);
    // Needs no wait: when Click returns, the question has been answered and the server is already
    // up again.
    QCOMPARE(answerer_->messages, std::vector<std::string>{Message("server_restart")});
    QVERIFY(core::NetworkRunning());

    const std::size_t jobs = app().Started().size();
    Click(control::kRebuild);
    QVERIFY(Settle());
    QVERIFY(app().Started().size() > jobs);
    QCOMPARE(library::LibraryCheck(), 1);

    // Clearing asks first; No leaves everything as it was.
    answerer_->answer = QMessageBox::No;
    Click(control::kClearLibrary);
    QCOMPARE(answerer_->messages.back(), Message("db_clear_all"));
    QCOMPARE(List()->rowCount(), 1);
    answerer_->answer = QMessageBox::Yes;
    Click(control::kClearLibrary);
    // The rows leave the table when the window handles what it was posted, hence the polling; the
    // library's own list is checked only once everything has settled.
    QVERIFY(QTest::qWaitFor([&] { return List()->rowCount() == 0; }));
    QVERIFY(Settle());
    QVERIFY(core::MediaFolders().empty());
  }

  void foldersComeThroughTheDialogAndGoTopFirst() {
    const std::string a = data_->path() + "/A", b = data_->path() + "/B";
    ShareWithTheDialog(a);
    QVERIFY(Settle());
    ShareWithTheDialog(b);
    QVERIFY(Settle());
    QCOMPARE(Column(1), (std::vector<std::string>{music_, a, b}));
    QCOMPARE(app().settings().lastOpenFolder, b);
    QCOMPARE(answerer_->folderDialogs, 2);

    // Rows 0 and 2 selected with the mouse: two removal jobs, top first.
    QTableWidget* list = List();
    // The cells are drawn in the list's viewport, so the clicks go there and not to the list. The
    // second click holds Ctrl, which adds its row to the selection instead of replacing it.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      list->visualRect(list->model()->index(2, 0)).center());
    // Marks where the removals begin in the record of started jobs. With the rows music_, a, b and
    // rows 0 and 2 selected, the part after it must be music_, b, and a remains in the list.
    const std::size_t before = app().Started().size();
    Click(control::kRemoveFolders);
    QVERIFY(Settle());
    std::vector<std::string> started = app().Started();
    QCOMPARE(std::vector<std::string>(started.begin() + static_cast<std::ptrdiff_t>(before), started.end()),
             (std::vector<std::string>{music_, b}));
    QCOMPARE(Column(1), std::vector<std::string>{a});
    QVERIFY(answerer_->messages.empty());
  }

  void aRunningJobLocksTheButtonsAndShowsStop() {
    // Held before the folder is shared, so that the scan cannot finish before the locked buttons
    // are looked at.
    app().Hold(true);
    ShareWithTheDialog(data_->path() + "/Held");
    for (int id : kJobButtons)
      QVERIFY2(QTest::qWaitFor([&] { return !Widget(id)->isEnabled(); }), qPrintable(QString::number(id)));
    QVERIFY(Widget(control::kStopScan)->isVisible());
    QVERIFY(window().GetText(control::kScanText)->rfind(Lookup("db_scan_directory"), 0) == 0);
    // Sharing a folder does not cut the players off: the server goes on.
    QCOMPARE(Lamp(), kLampRunning);
    // The stop waits for the held scan (on the window thread): let it go a
    // moment later from another thread.
    std::thread release([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      app().Hold(false);
    });
    Click(control::kStopScan);
    // Nothing that can return early may stand between starting the thread and this join:
    // destroying a thread that is still joinable ends the process.
    release.join();
    QVERIFY(Settle());
    for (int id : kJobButtons) QVERIFY(Widget(id)->isEnabled());
    QVERIFY(!Widget(control::kStopScan)->isVisible());
    QCOMPARE(window().GetText(control::kScanText).value(), std::string(Lookup("db_scan_complete")));
  }

  void checkBoxesNameAndPortFollowTheUser() {
    ShowPage(1);
    auto* box = dynamic_cast<QCheckBox*>(Widget(control::kStartLibraryRebuild));
    // Clicks near the left edge, on the box itself, since the middle of a wide control can lie
    // outside the part that reacts.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    QVERIFY(QTest::qWaitFor([&] { return box->isChecked(); }));
    QCOMPARE(window().GetCheck(control::kStartLibraryRebuild), 1);

    // The same name again: no restart. Another one: a restart.
    Type(control::kServerName, app().settings().serverName.c_str());
    QVERIFY(answerer_->messages.empty());
    Type(control::kServerName, "Den & Study");
    QCOMPARE(answerer_->messages, std::vector<std::string>{Message("server_restart")});
    QCOMPARE(app().settings().serverName, std::string("Den & Study"));
    // A single & in a label marks a shortcut key, so the status text doubles it while the setting
    // keeps the name as typed.
    QCOMPARE(window().GetText(control::kStatusText).value(),
             std::string("Den && Study - ") + Lookup("server_status_on"));

    Type(control::kServerPort, "5600");
    // One question from the changed name and one from the changed port. The firewall is then asked
    // for the new port, and the old one no longer accepts connections.
    QCOMPARE(answerer_->messages.size(), std::size_t{2});
    QCOMPARE(app().settings().serverPort, 5600);
    QVERIFY(std::find(firewall_.calls.begin(), firewall_.calls.end(), "add 5600/tcp LUMO_STREAMING_SERVER_TCP") !=
            firewall_.calls.end());
    QVERIFY(Accepts(5600));
    QVERIFY(!Accepts(5500));
  }

  void theSortComboOrdersTheRowsAndReversesThem() {
    // These rows go straight into the table and are not shared folders, so no job starts and only
    // the sorting is exercised.
    window().AppendFolderRow({"x", "/x", ">>", "9999", false});
    window().AppendFolderRow({"y", "/y", ">>", "100000", false});
    auto* combo = dynamic_cast<QComboBox*>(Widget(control::kSortKey));
    auto choose = [&](int index) {
      // Goes through the popup because choosing the entry that is already current must count too:
      // that second choice is what reverses the order.
      combo->setFocus();
      combo->showPopup();
      QAbstractItemView* view = combo->view();
      view->setCurrentIndex(view->model()->index(index, 0));
      QTest::keyClick(view, Qt::Key_Return);
    };
    const std::string stamp = Column(3)[0];  // the music folder's, negative
    choose(1);                               // by stamp: ascending, compared as text
    // Compared as text, the minus sign comes before the digits and "1" before "9", so 100000
    // stands ahead of 9999.
    QCOMPARE(Column(3), (std::vector<std::string>{stamp, "100000", "9999"}));
    choose(1);
    QCOMPARE(Column(3), (std::vector<std::string>{"9999", "100000", stamp}));
    choose(0);  // by path: the first time descending
    // Expects the temporary folder's path to sort before /x, as one under /tmp does.
    QCOMPARE(Column(1), (std::vector<std::string>{"/y", "/x", music_}));
    choose(0);
    QCOMPARE(Column(1), (std::vector<std::string>{music_, "/x", "/y"}));
  }

  void droppedFoldersAreSharedAndFilesIgnored() {
    const std::string a = data_->path() + "/DropA", b = data_->path() + "/DropB";
    MakeMusicFolder(a);
    MakeMusicFolder(b);
    auto drop = [&](const QList<QUrl>& urls) {
      QMimeData mime;
      mime.setUrls(urls);
      // A drop is preceded by a drag entering, so both events are sent. They are delivered at once
      // and only point to `mime`, which therefore has to outlive them.
      QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(window().MainWidget(), &enter);
      QDropEvent dropped(QPointF(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(window().MainWidget(), &dropped);
    };
    // The file lies between the two folders to show that skipping it does not end the batch: b is
    // still shared.
    drop({QUrl::fromLocalFile(QString::fromStdString(a)), QUrl::fromLocalFile(QString::fromStdString(kFixture)),
          QUrl::fromLocalFile(QString::fromStdString(b))});
    QVERIFY(Settle());
    QCOMPARE(Column(1), (std::vector<std::string>{music_, a, b}));

    // A file alone: an empty batch that ends at once.
    drop({QUrl::fromLocalFile(QString::fromStdString(kFixture))});
    QVERIFY(Settle());
    for (int id : kJobButtons) QVERIFY(Widget(id)->isEnabled());
    QCOMPARE(List()->rowCount(), 3);
    QVERIFY(answerer_->messages.empty());
  }

  void theTrayMenuHelpAndOpenCell() {
    OpenRecorder recorder;
    QDesktopServices::setUrlHandler("http", &recorder, "open");
    QDesktopServices::setUrlHandler("file", &recorder, "open");
    ShowPage(1);
    Click(control::kHelp);
    Click(control::kCheckUpdate);  // no update service: nothing newer, no network
    QCOMPARE(answerer_->messages, std::vector<std::string>{Message("firmware_recently_version")});
    ShowPage(0);
    QTableWidget* list = List();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 2)).center());
    // The handlers are removed before the first check on the recorder, because a failing check
    // returns and would leave them pointing to a destroyed object.
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("file");
    QCOMPARE(recorder.opened.size(), std::size_t{2});
    QCOMPARE(recorder.opened[0], QUrl(QString::fromUtf8(Lookup("help_url"))));
    QCOMPARE(recorder.opened[1], QUrl::fromLocalFile(QString::fromStdString(music_)));

    window().ToTray();
    QVERIFY(QTest::qWaitFor([&] { return !window().MainWindowVisible(); }));
    // The entries are used by position: 0 opens the window, 1 checks for an update, 2 ends the
    // program.
    const QList<QAction*> menu = window().Tray()->menu().actions();
    QCOMPARE(menu[0]->text(), QString::fromUtf8(Lookup("button_menu_open")));
    menu[0]->trigger();
    QVERIFY(QTest::qWaitFor([&] { return window().MainWindowVisible(); }));
    menu[1]->trigger();
    // One message from the button on the settings page and one from the tray entry.
    QCOMPARE(answerer_->messages, std::vector<std::string>(2, Message("firmware_recently_version")));
    menu[2]->trigger();
    QCOMPARE(window().QuitCode(), std::optional<int>(0));
  }

  void theUpdateButtonAndTrayEntryAskTheUpdateService() {
    testing_support::TempDir published;
    testing_support::UpdateServer service(*client_, published.path());
    QVERIFY(service.ok());
    const std::string descriptor = std::string("update/server/linux/") + update::DescriptorName();
    // Neither the application folder nor this test's folder holds a server
    // program: the installed version is 0.0.0.0.
    service.Put(descriptor, "[SERVER]\nversion=99.0.0.0\n");
    ShowPage(1);
    // Without an update source the service is not asked.
    Click(control::kCheckUpdate);
    QCOMPARE(answerer_->messages, std::vector<std::string>{Message("firmware_recently_version")});
    QVERIFY(service.Requests().empty());
    app().settings().updateUrl = service.url();

    // No: the question alone, and the server goes on.
    answerer_->messages.clear();
    answerer_->answer = QMessageBox::No;
    Click(control::kCheckUpdate);
    QCOMPARE(answerer_->messages, std::vector<std::string>{Message("server_update_needed")});
    // Exactly one request: the check made before the address was set has left none. The service
    // records paths with a leading slash, which `descriptor` lacks.
    QCOMPARE(service.Requests(), std::vector<std::string>{"/" + descriptor});

    // Yes from the tray: the launcher is started from beside the program,
    // and this test program has none there.
    answerer_->messages.clear();
    answerer_->answer = QMessageBox::Yes;
    window().Tray()->menu().actions()[1]->trigger();
    QCOMPARE(answerer_->messages,
             (std::vector<std::string>{Message("server_update_needed"), Message("firmware_failed")}));

    // The same version offered, then no service at all.
    answerer_->messages.clear();
    service.Put(descriptor, "[SERVER]\nversion=0.0.0.0\n");
    Click(control::kCheckUpdate);
    service.Stop();
    Click(control::kCheckUpdate);
    // An offered version equal to the installed one counts as nothing newer. With the service gone
    // two messages follow, the failed connection and then the same text as when nothing is newer.
    QCOMPARE(answerer_->messages,
             (std::vector<std::string>{Message("firmware_recently_version"), Message("firmware_failed_connect"),
                                       Message("firmware_recently_version")}));
    // A launcher that could not be started must not end the program: no quit code is set and the
    // server keeps serving.
    QCOMPARE(window().QuitCode(), std::optional<int>());
    QVERIFY(core::NetworkRunning());
  }

  void aSecondStartBringsTheTrayWindowBack() {
    const std::string program = std::string(ZMS_BINARY_DIR) + "/shell/ZanthMediaServer";
    // Runs the real program as a second process. `exec` replaces the shell, so the status is that
    // of timeout, which passes on the program's own or gives 124 after 30 seconds.
    auto start = [&](int* status) {
      return testing_support::RunCapture({"sh", "-c", "exec timeout 30 '" + program + "' --headless 2>&1"}, status);
    };
    int status = -1;
    std::string output = start(&status);
    QCOMPARE(status, 0);
    QVERIFY2(output.find(Message("server_already_running")) != std::string::npos, output.c_str());

    // The outcome depends on the first window: while it was visible the second start reported a
    // running server and ended with 0; from the tray it ends with 255 and the window returns.
    window().ToTray();
    QVERIFY(QTest::qWaitFor([&] { return !window().MainWindowVisible(); }));
    output = start(&status);
    QCOMPARE(status, 255);
    QVERIFY(QTest::qWaitFor([&] { return window().MainWindowVisible(); }));
  }

  void theScanTextIsShortenedToFit() {
    const std::string path = "/srv/music/an artist with a rather long name/the complete recordings/disc 1/01 a.flac";
    // Posted by hand with no job running, so no later progress overwrites the text under test.
    window().Post({WindowMessage::JobProgress, path, 0});
    QVERIFY(QTest::qWaitFor([&] { return window().GetText(control::kScanText)->find("...") != std::string::npos; }));
    const std::string shown = *window().GetText(control::kScanText);
    QVERIFY2(shown.rfind(Lookup("db_scan_file"), 0) == 0, shown.c_str());
    const std::string name = "/01 a.flac";
    // The length is compared first because the sizes are unsigned: for a shorter text the
    // subtraction would wrap around.
    QVERIFY2(shown.size() > name.size() && shown.compare(shown.size() - name.size(), name.size(), name) == 0,
             shown.c_str());
  }

  void closingTheWindowEndsTheProgramAndSavesTheBoxes() {
    ShowPage(1);
    auto* box = dynamic_cast<QCheckBox*>(Widget(control::kStartUpdateCheck));
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));  // 1 -> 0
    // Set from code, not typed, so no editing ends and no restart is asked for. The port can reach
    // the profile only through the saving at the end.
    window().SetText(control::kServerPort, "8200");
    window().MainWidget()->close();
    QCOMPARE(window().QuitCode(), std::optional<int>(0));
    app().Exit();
    QVERIFY(!core::NetworkRunning());
    QVERIFY(!window().HasMainWindow());

    ProfileList profile(appFolder_ + "/ProfileListFile.dat");
    profile.LoadProfile();
    // Starts at -1 so that the expected 0 has to come from the profile.
    int port = 0, updates = -1;
    QVERIFY(profile.GetNumber("ServerPort", port));
    QCOMPARE(port, 8200);
    QVERIFY(profile.GetNumber("StartUpdateCheck", updates));
    QCOMPARE(updates, 0);
  }
};

}  // namespace shell

int main(int argc, char** argv) {
  // Only the calling thread changes its namespace, and threads started later inherit it. This must
  // therefore come before QApplication, which may start threads of its own.
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (these tests need root, see README)");
    return 1;
  }
  // In a new network namespace the loopback interface exists but is down.
  testing_support::BringLoopbackUp();
  QApplication application(argc, argv);
  shell::DesktopAppTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_desktop_app.moc"
