// DesktopWindow (see desktop_window.h): the skin's windows and widgets,
// the hand-over of work to the window thread, dialogs, the tray and the
// event loop.
#include "shell/qt/desktop_window.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "core/log.h"
#include "shell/control_text.h"
#include "shell/graphic_xml.h"
#include "shell/qt/skin_painter.h"
#include "shell/qt/skin_widgets.h"
#include "shell/qt/skin_window_widget.h"
#include "shell/qt/tray_icon.h"

// The program's icon is compiled into this library; a static library's
// resources are registered by hand.
static void InitDesktopResources() { Q_INIT_RESOURCE(desktop_resources); }

namespace shell {
namespace {

// How often scripted commands look whether the application has become
// idle.
constexpr int kScriptPollMs = 20;
// The scan-text rule leaves this much of a control's width free.
constexpr int kFitMargin = 30;
constexpr const char* kProgramIcon = ":/zanth/program_icon.png";

// The platform's style, with plain dialog buttons: outside a desktop
// environment Qt would put stock icons on them.
class PlainButtonsStyle final : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returned) const override {
    if (hint == QStyle::SH_DialogButtonBox_ButtonsHaveIcons) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returned);
  }
};

// Makes the application only when the process has none yet, and otherwise returns null. The quit
// rule, the resources and the icon are set in both cases. Qt keeps referring to argc and argv, so
// both must outlive the application.
std::unique_ptr<QApplication> MakeApplication(int& argc, char** argv) {
  std::unique_ptr<QApplication> made;
  if (!QApplication::instance()) {
    made = std::make_unique<QApplication>(argc, argv);
    QApplication::setStyle(new PlainButtonsStyle);  // the application owns it
  }
  // The window goes to the tray, and message boxes may be the only window
  // left: neither must end the program.
  QApplication::setQuitOnLastWindowClosed(false);
  InitDesktopResources();
  QApplication::setWindowIcon(QIcon(kProgramIcon));
  return made;
}

void WriteToStandardError(std::string_view caption, std::string_view text) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(), static_cast<int>(text.size()),
               text.data());
}

}  // namespace

// Holds the state behind DesktopWindow. The thread that constructs it becomes the window thread,
// and changes to widgets from elsewhere reach it through OnWindow. Text, check and visibility live
// in the skin's records, which are updated first.
class DesktopWindow::Impl {
 public:
  Impl(int& argc, char** argv) : app(MakeApplication(argc, argv)) {
    QObject::connect(&scriptTimer, &QTimer::timeout, &dispatcher, [this] { RunScript(); });
  }

  bool OnWindowThread() const { return QThread::currentThread() == dispatcher.thread(); }

  // Runs `work` on the window thread: at once when called there, else at
  // the next turn of the loop. Work queued before Release finds released
  // set and must check it.
  template <class Work>
  void OnWindow(Work work) {
    // A direct call overtakes work that other threads queued earlier. Work still waiting when
    // dispatcher is destroyed is dropped by Qt, so the pointers it captured are not used after
    // that.
    if (OnWindowThread())
      work();
    else
      QMetaObject::invokeMethod(&dispatcher, std::move(work), Qt::QueuedConnection);
  }

  // Null until CreateWindows has finished and again after Release, so callers treat both like an
  // unknown id. made is tested first because skin is a plain pointer, written before made is set.
  SkinControl* Find(int id) const { return made && !released && skin ? skin->FindControl(id) : nullptr; }
  SkinWindow* Main() const { return made && !released && skin ? skin->MainWindow() : nullptr; }
  // Null for records that the window paints itself. The map has no lock, so look-ups belong on the
  // window thread.
  QWidget* WidgetOf(const SkinControl& record) const {
    auto it = widgets.find(&record);
    return it == widgets.end() ? nullptr : it->second.data();
  }
  SkinWindowWidget* WindowOf(const SkinWindow* record) const {
    return record ? static_cast<SkinWindowWidget*>(WidgetOf(*record)) : nullptr;
  }
  FolderListWidget* List() const {
    SkinControl* record = Find(control::kFolderList);
    return record ? dynamic_cast<FolderListWidget*>(WidgetOf(*record)) : nullptr;
  }
  // Null while the main window is hidden, minimised or in the tray; dialogs then open without a
  // parent.
  QWidget* DialogParent() const { return mainShown ? WindowOf(Main()) : nullptr; }

  // Brings the widget of `record` in line with the record's state, from
  // any thread.
  void Refresh(const SkinControl& record) {
    // The record is captured by reference and must outlive the queued work. Apply takes its
    // snapshot when it runs, so a refresh shows the state of that moment, not the one at the time
    // of the call.
    OnWindow([this, &record] {
      if (!released) Apply(record);
    });
  }
  void Apply(const SkinControl& record);
  void Repaint(const SkinControl& record) {
    if (SkinWindowWidget* window = WindowOf(record.parent)) window->update(ToQRect(PlaceControl(record)));
  }

  int CreateWindows(GraphicXML& source);
  void MakeControl(SkinControl& record, SkinWindowWidget& window);
  void SwitchTab(int page);
  void ToTray();
  void FromTray();
  void UpdateMainShown();
  void ShowBox(const QString& caption, const QString& text);
  void Drain();
  void RunScript();
  void RequestQuit(int code);
  // True once Quit was called: dialogs are not shown any more.
  bool Quitting() const {
    std::lock_guard lock(mutex);
    return quitCode.has_value();
  }
  void EndDialogs();
  void Release();

  // The application goes last, after every object that needs it.
  std::unique_ptr<QApplication> app;
  QObject dispatcher;  // lives on the window thread; the target of queued work
  QTimer scriptTimer;
  GraphicXML* skin = nullptr;
  SkinPictures pictures;
  std::vector<std::unique_ptr<SkinWindowWidget>> windows;  // in window-list order
  // The windows own their child widgets; a QPointer turns null by itself when Qt deletes the
  // widget.
  std::map<const SkinControl*, QPointer<QWidget>> widgets;
  std::unique_ptr<TrayIcon> tray;
  // Null before Attach and after Release, so the signal handlers test it before calling.
  WindowEvents* events = nullptr;
  bool looping = false;  // Run's loop is running
  bool inTray = false;   // the main window sits in the tray (or is minimised for it)
  std::atomic<bool> made{false};
  std::atomic<bool> released{false};
  std::atomic<bool> mainShown{false};

  mutable std::mutex mutex;  // guards the queues and quitCode
  std::deque<PostedMessage> posted;
  std::deque<std::string> folderChoices;
  std::deque<int> commands;
  std::optional<int> quitCode;
};

// --- Building ----------------------------------------------------------------

int DesktopWindow::Impl::CreateWindows(GraphicXML& source) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return -1;
  skin = &source;
  pictures.Load(source);
  const QRect area = screen->availableGeometry();
  const SkinRect usable{area.x(), area.y(), area.width(), area.height()};
  bool wantsTray = false;
  for (const auto& record : source.windows()) {
    const SkinWindow* key = record.get();
    SkinWindowWidget::Hooks hooks;
    hooks.closeRequested = [this] { RequestQuit(0); };
    hooks.minimised = [this, key] {
      if (key == Main()) ToTray();
    };
    hooks.restored = [this, key] {
      // Restored by the desktop (from the task bar) while meant for the tray.
      if (key == Main() && inTray && tray && !tray->Shown()) inTray = false;
      UpdateMainShown();
    };
    hooks.hidden = [this] { UpdateMainShown(); };
    hooks.dropped = [this](const std::vector<std::string>& paths) {
      if (events) events->OnDropFiles(paths);
    };
    auto window = std::make_unique<SkinWindowWidget>(source, *record, pictures, std::move(hooks));
    const SkinRect placed = PlaceWindow(*record, usable);
    window->move(placed.x, placed.y);
    window->setWindowTitle(ToQString(record->Text()));
    window->setFont(SkinFont(*record, window->font()));
    widgets[record.get()] = window.get();
    for (const auto& control : record->controls) MakeControl(*control, *window);
    // Keyboard focus follows the file's order, the reverse of the list's.
    QWidget* previous = nullptr;
    for (auto it = record->controls.rbegin(); it != record->controls.rend(); ++it) {
      QWidget* widget = WidgetOf(**it);
      // Skipped records leave previous as it is: with an edit, a painted text and a button in file
      // order, the edit is linked straight to the button.
      if (!widget || widget->focusPolicy() == Qt::NoFocus) continue;
      if (previous) QWidget::setTabOrder(previous, widget);
      previous = widget;
    }
    wantsTray = wantsTray || record->tray;
    windows.push_back(std::move(window));
  }
  if (wantsTray) {
    tray = std::make_unique<TrayIcon>(QIcon(kProgramIcon));
    QObject::connect(tray.get(), &TrayIcon::commandChosen, &dispatcher, [this](int id) {
      if (events) events->OnCommand(id);
    });
    QObject::connect(tray.get(), &TrayIcon::restoreRequested, &dispatcher, [this] { FromTray(); });
  }
  // Opens the look-ups to other threads, so it comes after skin, windows and widgets are complete.
  // It must also precede showing the windows: the hooks and UpdateMainShown use Main, which is
  // null until then.
  made = true;
  for (const auto& window : windows) window->setVisible(window->record().Visible());
  UpdateMainShown();
  return 0;
}

// Creates the widget for one record as a child of window, which owns it, and connects its signals
// to events. Geometry, font, state and the map entry are common to the kinds that have a widget
// and follow the switch.
void DesktopWindow::Impl::MakeControl(SkinControl& record, SkinWindowWidget& window) {
  const int id = record.id;
  const SkinControl::State state = record.Snapshot();
  const QString text = ToQString(state.text);
  QWidget* widget = nullptr;
  switch (record.kind) {
    case ControlKind::Window:
    case ControlKind::Text: return;  // painted by the window
    case ControlKind::List: {
      auto* list = new FolderListWidget(record, pictures, &window);
      QObject::connect(list, &QTableWidget::cellClicked, list, [this](int row, int column) {
        if (events) events->OnListClick(row, column);
      });
      widget = list;
      break;
    }
    case ControlKind::Button:
    case ControlKind::CheckBox: {
      QAbstractButton* button;
      if (record.kind == ControlKind::Button) {
        button = new QPushButton(text, &window);
      } else {
        button = new SkinCheckBox(text, &window);
        button->setChecked(state.check != 0);
      }
      // clicked is not emitted by setChecked, so Apply can change a box without raising a command.
      QObject::connect(button, &QAbstractButton::clicked, button, [this, id] {
        if (events) events->OnCommand(id);
      });
      widget = button;
      break;
    }
    case ControlKind::Edit: {
      auto* edit = new QLineEdit(text, &window);
      // The record holds what is typed, so its text can be read from any
      // thread.
      QObject::connect(edit, &QLineEdit::textChanged, edit,
                       [&record](const QString& typed) { record.SetText(typed.toStdString()); });
      QObject::connect(edit, &QLineEdit::editingFinished, edit, [this, id] {
        if (events) events->OnEditFinished(id);
      });
      widget = edit;
      break;
    }
    case ControlKind::Combo: {
      auto* combo = new QComboBox(&window);
      for (const SkinColumn* item : record.PlacedColumns()) combo->addItem(ToQString(item->text));
      combo->setCurrentIndex(0);
      // activated reports the user's own choice, even when the same item is picked again, and
      // stays silent when the index is set from code.
      QObject::connect(combo, &QComboBox::activated, combo, [this, id](int index) {
        if (events) events->OnSelectionChange(id, index);
      });
      widget = combo;
      break;
    }
    case ControlKind::Tab: {
      auto* tabs = new QTabBar(&window);
      for (const SkinColumn* page : record.PlacedColumns()) tabs->addTab(ToQString(page->text));
      tabs->setCurrentIndex(0);
      tabs->setDocumentMode(true);
      tabs->setExpanding(false);
      tabs->setDrawBase(false);
      // Connected after the pages are added, because adding the first page already emits
      // currentChanged.
      QObject::connect(tabs, &QTabBar::currentChanged, tabs, [this](int page) { SwitchTab(page); });
      widget = tabs;
      break;
    }
  }
  widget->setGeometry(ToQRect(PlaceControl(record)));
  if (!record.fontFace.empty()) widget->setFont(SkinFont(record, widget->font()));
  widget->setEnabled(state.enabled);
  widget->setVisible(state.visible);
  widgets[&record] = widget;
}

// Handles three cases: a window gets its title and a full repaint, a record without a widget has
// its rectangle repainted, and a widget takes over the snapshot. The entries of combos, tabs and
// lists are not touched here, nor is a window's visibility.
void DesktopWindow::Impl::Apply(const SkinControl& record) {
  const SkinControl::State state = record.Snapshot();
  if (record.kind == ControlKind::Window) {
    if (SkinWindowWidget* window = WindowOf(static_cast<const SkinWindow*>(&record))) {
      window->setWindowTitle(ToQString(state.text));
      window->update();
    }
    return;
  }
  QWidget* widget = WidgetOf(record);
  if (!widget) {
    Repaint(record);
    return;
  }
  const QString text = ToQString(state.text);
  if (auto* button = qobject_cast<QPushButton*>(widget)) {
    button->setText(text);
  } else if (auto* box = qobject_cast<QCheckBox*>(widget)) {
    box->setText(text);
    box->setChecked(state.check != 0);
  } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    // setText moves the cursor to the end and clears the selection and undo history, so an edit
    // that already shows the text is left alone.
    if (edit->text() != text) edit->setText(text);
  }
  widget->setEnabled(state.enabled);
  widget->setVisible(state.visible);
}

// Shows the controls of one page. With page 1, a control with tabIndex 1 becomes visible and one
// with 0 is hidden, while one with -1 belongs to no page and keeps its state. The record changes
// first, then Apply updates the widget.
void DesktopWindow::Impl::SwitchTab(int page) {
  SkinWindow* main = Main();
  if (!main) return;
  for (const auto& control : main->controls) {
    if (control->tabIndex < 0) continue;
    if (control->SetVisible(control->tabIndex == page)) Apply(*control);
  }
  if (SkinWindowWidget* window = WindowOf(main)) window->update();
}

// --- Tray --------------------------------------------------------------------

void DesktopWindow::Impl::ToTray() {
  SkinWindow* main = Main();
  SkinWindowWidget* window = WindowOf(main);
  if (!window || !main->tray || inTray) return;
  // Set before the window is touched: if showMinimized runs the minimised hook, that calls ToTray
  // again, and the nested call must return at once.
  inTray = true;
  // The icon is put up before the window is hidden, so there is a way back. Without a tray the
  // window is minimised instead and still counts as being in the tray.
  if (tray && TrayIcon::Available()) {
    tray->Show();
    window->hide();
  } else if (!window->isMinimized()) {
    window->showMinimized();
  }
  UpdateMainShown();
}

void DesktopWindow::Impl::FromTray() {
  SkinWindowWidget* window = WindowOf(Main());
  if (!window) return;
  if (inTray) {
    // Cleared before the window is shown, or UpdateMainShown would go on reporting it as hidden.
    inTray = false;
    if (tray) tray->Hide();
  }
  // Brought back from the tray, or un-minimised and raised when another
  // start asks for a window that is merely minimised.
  window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
  UpdateMainShown();
}

// Keeps the visibility in an atomic, so MainWindowVisible can answer on any thread without
// touching a widget. It has to run after changes to inTray or to the window's state.
void DesktopWindow::Impl::UpdateMainShown() {
  SkinWindowWidget* window = WindowOf(Main());
  mainShown = window && window->isVisible() && !window->isMinimized() && !inTray;
}

// --- Messages, the loop and scripted actions -----------------------------------

void DesktopWindow::Impl::ShowBox(const QString& caption, const QString& text) {
  if (released || Quitting()) {
    WriteToStandardError(caption.toStdString(), text.toStdString());
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, DialogParent());
  // exec runs a nested loop, so queued work, posted messages and script ticks go on while the box
  // is open.
  box.exec();
}

void DesktopWindow::Impl::Drain() {
  // One message at a time: handling one may run a nested loop (a message
  // box) that drains the next.
  while (events && !released) {
    PostedMessage message;
    {
      // The lock ends before the handler runs, so the handler and other threads can post
      // meanwhile. Messages posted before Attach stay in the queue, since nothing is taken out
      // while events is null.
      std::lock_guard lock(mutex);
      if (posted.empty()) return;
      message = std::move(posted.front());
      posted.pop_front();
    }
    events->OnWindowMessage(message);
  }
}

// Runs at most one queued command per tick of scriptTimer. The timer stops once the queue is empty
// and QueueCommand starts it again; while events is null it keeps ticking.
void DesktopWindow::Impl::RunScript() {
  if (released) {
    scriptTimer.stop();
    return;
  }
  if (!events) return;
  {
    std::lock_guard lock(mutex);
    if (commands.empty()) {
      scriptTimer.stop();
      return;
    }
    // Reports of a job come first: they may end what makes it busy.
    if (!posted.empty()) return;
  }
  // Asked without the lock: Busy and OnCommand run the program's code, which may call back into
  // the queues, and the mutex is not recursive. The queue is therefore checked again below.
  if (events->Busy()) return;
  int id;
  {
    std::lock_guard lock(mutex);
    if (commands.empty()) return;
    id = commands.front();
    commands.pop_front();
  }
  events->OnCommand(id);
}

void DesktopWindow::Impl::RequestQuit(int code) {
  {
    std::lock_guard lock(mutex);
    // The first code stands: Quit(3) followed by a closed window, which asks for 0, still makes
    // Run return 3.
    if (!quitCode) quitCode = code;
  }
  // An open dialog runs a loop of its own (also before Run, during the
  // start-up): it is closed with its safe answer, or the exit would wait
  // for the user. Without a running loop there is nothing more to end;
  // Run sees the code.
  OnWindow([this, code] {
    EndDialogs();
    if (looping) QCoreApplication::exit(code);
  });
}

void DesktopWindow::Impl::EndDialogs() {
  // A dialog is a top-level widget even when it has a parent, so this also finds those opened over
  // the main window.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(widget);
    if (dialog && dialog->isVisible()) dialog->reject();
  }
}

void DesktopWindow::Impl::Release() {
  // Other threads look at `released` before `skin`, which stays set: the
  // records outlive the windows.
  released = true;
  // Cleared before the widgets go, so signals sent while they are torn down reach no handler.
  events = nullptr;
  scriptTimer.stop();
  {
    // Undelivered messages are dropped, but quitCode stays, so Run can still return it after
    // Release.
    std::lock_guard lock(mutex);
    posted.clear();
  }
  tray.reset();
  // The map goes before the windows it points into, and the pictures go after the windows that
  // were built with them.
  widgets.clear();
  windows.clear();
  pictures.Clear();
  mainShown = false;
}

// --- DesktopWindow -------------------------------------------------------------

DesktopWindow::DesktopWindow(int& argc, char** argv) : impl_(std::make_unique<Impl>(argc, argv)) {}

DesktopWindow::~DesktopWindow() = default;

// On the window thread this returns once the box is closed. From another thread it returns at
// once, with the texts copied for the queued work because the views may be gone by then.
void DesktopWindow::Show(std::string_view caption, std::string_view text) {
  if (impl_->released) {
    WriteToStandardError(caption, text);
    return;
  }
  impl_->OnWindow([impl = impl_.get(), c = ToQString(caption), t = ToQString(text)] { impl->ShowBox(c, t); });
}

int DesktopWindow::CreateWindows(GraphicXML& skin) { return impl_->CreateWindows(skin); }

bool DesktopWindow::HasMainWindow() const { return impl_->Main() != nullptr; }

bool DesktopWindow::HasControl(int id) const { return impl_->Find(id) != nullptr; }

// Sets the pattern for the setters below: the record changes at once, so GetText on any thread
// reads it from there, and the widget follows through Refresh on the window thread. When the
// record's setter returns false, the refresh is skipped.
void DesktopWindow::SetText(int id, std::string_view text) {
  if (SkinControl* record = impl_->Find(id); record && record->SetText(text)) impl_->Refresh(*record);
}

std::optional<std::string> DesktopWindow::GetText(int id) const {
  if (SkinControl* record = impl_->Find(id)) return record->Text();
  return std::nullopt;
}

void DesktopWindow::SetCheck(int id, int state) {
  if (SkinControl* record = impl_->Find(id); record && record->SetCheck(state)) impl_->Refresh(*record);
}

int DesktopWindow::GetCheck(int id) const {
  SkinControl* record = impl_->Find(id);
  return record ? record->Check() : -1;
}

void DesktopWindow::SetBackColour(int id, Colour colour) {
  SkinControl* record = impl_->Find(id);
  // The colour is stored for a hidden control too; just the refresh is left out.
  if (record && record->SetBackColour(colour) && record->Visible()) impl_->Refresh(*record);
}

void DesktopWindow::Enable(int id, bool enabled) {
  if (SkinControl* record = impl_->Find(id); record && record->SetEnabled(enabled)) impl_->Refresh(*record);
}

void DesktopWindow::ShowControl(int id, bool visible) {
  if (SkinControl* record = impl_->Find(id); record && record->SetVisible(visible)) impl_->Refresh(*record);
}

void DesktopWindow::Redraw(int id) {
  if (SkinControl* record = impl_->Find(id)) impl_->Refresh(*record);
}

// The list is looked up when the work runs, so a row that arrives after Release is dropped. Rows
// sent from one thread keep their order.
void DesktopWindow::AppendFolderRow(FolderRow row) {
  impl_->OnWindow([impl = impl_.get(), row = std::move(row)] {
    if (FolderListWidget* list = impl->List()) list->AppendRow(row);
  });
}

void DesktopWindow::ClearFolderRows() {
  impl_->OnWindow([impl = impl_.get()] {
    if (FolderListWidget* list = impl->List()) list->ClearRows();
  });
}

void DesktopWindow::RemoveFolderRow(std::string_view path) {
  impl_->OnWindow([impl = impl_.get(), path = std::string(path)] {
    if (FolderListWidget* list = impl->List()) list->RemovePath(path);
  });
}

std::optional<std::pair<int, FolderRow>> DesktopWindow::TakeFirstSelectedRow() {
  // The caller needs the answer at once, so the work cannot be queued: on any other thread the
  // result is nullopt, the same as without a list.
  FolderListWidget* list = impl_->OnWindowThread() ? impl_->List() : nullptr;
  return list ? list->TakeFirstSelected() : std::nullopt;
}

std::optional<FolderRow> DesktopWindow::FolderRowAt(int row) const {
  FolderListWidget* list = impl_->OnWindowThread() ? impl_->List() : nullptr;
  return list ? list->RowAt(row) : std::nullopt;
}

// From another thread, before is called later and on the window thread, so what it captures must
// still be alive then. It must be a strict ordering. Rows it finds equal keep their present order.
void DesktopWindow::SortFolderRows(const std::function<bool(const FolderRow&, const FolderRow&)>& before) {
  impl_->OnWindow([impl = impl_.get(), before] {
    FolderListWidget* list = impl->List();
    if (!list) return;
    std::vector<FolderRow> rows = list->Rows();
    std::stable_sort(rows.begin(), rows.end(), before);
    list->SetRows(rows);
  });
}

std::string DesktopWindow::FitText(int id, std::string_view text) const {
  SkinControl* record = impl_->Find(id);
  SkinWindowWidget* window = record ? impl_->WindowOf(record->parent) : nullptr;
  if (!window || !impl_->OnWindowThread()) return std::string(text);
  const QFontMetrics metrics(SkinFont(*record, window->font()));
  // A control 200 wide leaves 170 for the text. Each candidate is measured in the font set for the
  // control, falling back on the window's.
  return ShortenToWidth(text, PlaceControl(*record).width - kFitMargin,
                        [&](std::string_view part) { return metrics.size(kSkinTextFlags, ToQString(part)).width(); });
}

void DesktopWindow::OpenExternal(std::string_view target) {
  const QString text = ToQString(target);
  // A target containing "://" is taken as a URL, anything else as a local path: /tmp/a.txt becomes
  // a file URL.
  const QUrl url = target.find("://") != std::string_view::npos ? QUrl(text) : QUrl::fromLocalFile(text);
  if (!QDesktopServices::openUrl(url))
    core::Log(core::Facility::General, core::LogLevel::Warn, "the desktop could not open %.*s",
              static_cast<int>(target.size()), target.data());
}

Answer DesktopWindow::AskYesNo(std::string_view caption, std::string_view text) {
  if (impl_->released || impl_->Quitting()) return Answer::No;
  QMessageBox box(QMessageBox::Question, ToQString(caption), ToQString(text), QMessageBox::Yes | QMessageBox::No,
                  impl_->DialogParent());
  // Enter and Escape take the safe answer.
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  const int answer = box.exec();
  // A question closed by Quit takes the safe answer too.
  return answer == QMessageBox::Yes && !impl_->Quitting() ? Answer::Yes : Answer::No;
}

std::optional<std::string> DesktopWindow::ChooseFolder(std::string_view title, std::string_view initial) {
  {
    // Queued choices are used up first, one per call, even when quitting. The lock ends with this
    // block because Quitting takes the same mutex, and holding it during the dialog would block
    // other threads that post or quit.
    std::lock_guard lock(impl_->mutex);
    if (!impl_->folderChoices.empty()) {
      std::string path = std::move(impl_->folderChoices.front());
      impl_->folderChoices.pop_front();
      return path;
    }
  }
  if (impl_->released || impl_->Quitting()) return std::nullopt;
  const QString chosen = QFileDialog::getExistingDirectory(impl_->DialogParent(), ToQString(title), ToQString(initial),
                                                           QFileDialog::ShowDirsOnly);
  if (chosen.isEmpty() || impl_->Quitting()) return std::nullopt;
  return chosen.toStdString();
}

bool DesktopWindow::MainWindowVisible() const { return impl_->mainShown; }

void DesktopWindow::ToTray() {
  impl_->OnWindow([impl = impl_.get()] { impl->ToTray(); });
}

void DesktopWindow::FromTray() {
  impl_->OnWindow([impl = impl_.get()] { impl->FromTray(); });
}

void DesktopWindow::QueueFolderChoice(std::string path) {
  std::lock_guard lock(impl_->mutex);
  impl_->folderChoices.push_back(std::move(path));
}

void DesktopWindow::QueueCommand(int id) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->commands.push_back(id);
  }
  // The command is in the queue before the timer is looked at. RunScript either still sees it or
  // has stopped the timer, which is then started again here, so no command is left waiting.
  impl_->OnWindow([impl = impl_.get()] {
    if (!impl->released && !impl->scriptTimer.isActive()) impl->scriptTimer.start(kScriptPollMs);
  });
}

void DesktopWindow::Post(PostedMessage message) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->posted.push_back(std::move(message));
  }
  // Queued even on the window thread, so the handler does not run inside the poster's call. One
  // Drain may empty the queue for several posts; the later ones then find nothing.
  QMetaObject::invokeMethod(
      &impl_->dispatcher, [impl = impl_.get()] { impl->Drain(); }, Qt::QueuedConnection);
}

void DesktopWindow::Attach(WindowEvents& events) {
  // The pointer is kept, so the object must live until Release has run. The queued Drain delivers
  // what was posted before this was set.
  impl_->events = &events;
  QMetaObject::invokeMethod(
      &impl_->dispatcher, [impl = impl_.get()] { impl->Drain(); }, Qt::QueuedConnection);
}

int DesktopWindow::Run(WindowEvents& events) {
  Attach(events);
  // A Quit during the start-up had no loop to end, so its code is returned here without starting
  // one.
  if (std::optional<int> code = QuitCode()) return *code;
  // A Quit from another thread between the check above and exec is not lost: its queued work runs
  // inside the loop, finds looping set and ends it.
  impl_->looping = true;
  int code = QApplication::exec();
  impl_->looping = false;
  // The stored code takes precedence over the loop's own, which may come from a later request.
  return QuitCode().value_or(code);
}

void DesktopWindow::Quit(int code) { impl_->RequestQuit(code); }

std::optional<int> DesktopWindow::QuitCode() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->quitCode;
}

void DesktopWindow::Release() {
  impl_->OnWindow([impl = impl_.get()] { impl->Release(); });
}

QWidget* DesktopWindow::MainWidget() const { return impl_->WindowOf(impl_->Main()); }

QWidget* DesktopWindow::ControlWidget(int id) const {
  SkinControl* record = impl_->Find(id);
  return record ? impl_->WidgetOf(*record) : nullptr;
}

// Null when no window of the skin asks for a tray, and again after Release.
TrayIcon* DesktopWindow::Tray() const { return impl_->tray.get(); }

}  // namespace shell
