/*
 * Tests the main download window by driving its public calls, its widgets found by object name,
 * and the dialog and desktop objects it is given, which log each call and answer from queued
 * replies. The tests cover start-up, settings persistence, the queue and history lists with their
 * data files, clipboard capture, the tray and exit. The MainWindow fixture gives each test a fresh
 * temporary directory holding an ini store, a data subdirectory and a secret key file. Tests write
 * store values before Create so the constructor reads them, then check controls, stored settings
 * and files. A form.reset() followed by Create restarts the window over the same files.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/startup/UserAgent.h"
#include "app/store/HistoryFile.h"
#include "app/store/ProxyPassword.h"
#include "app/window/ProgramIcon.h"
#include "app/window/Unit1.h"
#include "platform/ClipboardMonitor.h"
#include "platform/Gauge.h"
#include "platform/MessageWait.h"
#include "platform/OSDescription.h"
#include "platform/SecretBox.h"
#include "platform/SettingsStore.h"
#include "platform/TrayIcon.h"
#include "tests/support/FakeDesktop.h"
#include "tests/support/FakeDialogs.h"
#include "tests/support/TestFiles.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

using Bytes = QList<QByteArray>;
using app::HistoryRow;

// Test fixture that owns every dependency the window receives, so each test starts from an empty
// store, an empty data directory and an empty clipboard, with dialog answers queued per test.
class MainWindow : public ::testing::Test {
 protected:
  MainWindow() {
    // The ini store lives inside the temporary directory, so no test sees settings written by
    // another.
    store = std::make_unique<platform::TRegIniFile>(dir.filePath(QStringLiteral("Vextoro.ini")));
    // The queue and history files are read from and written to this subdirectory, which is passed
    // to the window as its data directory.
    QDir(dir.path()).mkdir(QStringLiteral("data"));
    // The clipboard belongs to the whole session, so a URL left by an earlier test could otherwise
    // be captured when monitoring is switched on.
    QGuiApplication::clipboard()->clear();
  }

  // Builds the window over the fixture's dependencies and keeps ownership in form. The new window
  // is built before the old one is released, so restart tests call form.reset() first and only one
  // window exists at a time.
  app::TForm1& Create() {
    app::FormDependencies deps;
    deps.settings = store.get();
    deps.dialogs = &dialogs;
    deps.desktop = &desktop;
    deps.secrets = &secrets;
    deps.dataDir = DataDir();
    // Exit codes are collected here instead of ending the process: tests expect {0} after a normal
    // exit and {1} after a failed save on a signal exit.
    deps.terminate = [this](int code) { terminations.push_back(code); };
    form = std::make_unique<app::TForm1>(deps);
    return *form;
  }

  QString DataDir() const { return dir.filePath(QStringLiteral("data")); }
  QString DataFile(const char* name) const { return QDir(DataDir()).filePath(QLatin1String(name)); }
  QString Setting(const char* name) const {
    return store->ReadString(QLatin1String(name), QStringLiteral("<none>"));
  }
  void Set(const char* name, const QString& value) { store->WriteString(QLatin1String(name), value); }

  // A directory where a data file belongs makes that file unreadable and unwritable.
  void BlockDataFile(const char* name) {
    QFile::remove(DataFile(name));
    // An ASSERT inside a void helper ends only this helper, not the calling test.
    ASSERT_TRUE(QDir(DataDir()).mkdir(QLatin1String(name)));
  }

  template <typename T>
  T* Get(const char* name) {
    // Controls are looked up by their object names. A missing name records a failure that carries
    // the name and returns null.
    T* child = form->findChild<T*>(QLatin1String(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
  }
  QTableView* Queue() { return Get<QTableView>("QListBx"); }
  QTableView* History() { return Get<QTableView>("HistoryListView"); }
  // What a view shows in a cell.
  static QString Shown(QTableView* view, int row, int column = 0) {
    return view->model()->index(row, column).data().toString();
  }
  static int Rows(QTableView* view) { return view->model()->rowCount(); }
  static int CurrentRow(QTableView* view) { return view->currentIndex().row(); }
  static int SelectedRows(QTableView* view) { return int(view->selectionModel()->selectedRows().size()); }
  // As a click on the row does.
  static void Select(QTableView* view, int row) { view->setCurrentIndex(view->model()->index(row, 0)); }
  void SelectQueue(int row) { Select(Queue(), row); }
  void SelectHistory(int row) { Select(History(), row); }
  bool Enabled(const char* action) { return Get<QAction>(action)->isEnabled(); }
  void Trigger(const char* action) { Get<QAction>(action)->trigger(); }
  // The event goes straight to the given widget and is handled before sendEvent returns, whichever
  // widget has focus.
  void PressKey(QWidget* target, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
  }
  // The first value is whether "Up" is enabled, the second whether "Down" is.
  std::pair<bool, bool> MoveButtons() {
    return {Get<QPushButton>("UpButton")->isEnabled(), Get<QPushButton>("DownButton")->isEnabled()};
  }
  void SetClipboard(const QString& text) { QGuiApplication::clipboard()->setText(text); }

  // Members are built in declaration order, so dir exists before secrets takes a path inside it.
  // Destruction runs in reverse, so form goes before the store, dialogs and key it points into.
  QTemporaryDir dir;
  std::unique_ptr<platform::TRegIniFile> store;
  testsupport::FakeDialogs dialogs;
  testsupport::FakeDesktop desktop;
  // Each test gets its own key file, so values sealed in one test cannot be opened with another
  // test's key.
  platform::SecretBox secrets{dir.filePath(QStringLiteral("secret.key"))};
  std::vector<int> terminations;
  // Null until Create. Tests reset it to destroy the window and simulate a restart.
  std::unique_ptr<app::TForm1> form;
};

// --- Start-up and settings

TEST_F(MainWindow, FirstStartWithAnEmptyStore) {
  // An empty store gives the designed size and the first page. Setting minimum and maximum sizes
  // to the same value fixes the window's size.
  app::TForm1& f = Create();
  EXPECT_EQ(f.windowTitle(), app::WindowCaption());
  EXPECT_EQ(f.size(), QSize(634, 588));
  EXPECT_EQ(f.minimumSize(), f.maximumSize());
  EXPECT_FALSE(f.windowFlags() & Qt::WindowMaximizeButtonHint);
  auto* pages = Get<QTabWidget>("PageControl1");
  ASSERT_EQ(pages->count(), 3);
  EXPECT_EQ(pages->tabText(0), QStringLiteral("Queue"));
  EXPECT_EQ(pages->tabText(1), QStringLiteral("History"));
  EXPECT_EQ(pages->tabText(2), QStringLiteral("Settings"));
  EXPECT_EQ(pages->currentIndex(), 0);

  // Only these two boxes start checked when nothing is stored. Every other box starts unchecked.
  EXPECT_TRUE(Get<QCheckBox>("AutoStartChkBx")->isChecked());
  EXPECT_TRUE(Get<QCheckBox>("FTPPassiveChkBx")->isChecked());
  for (const char* box :
       {"ResumeChkBx", "ClpMonChkBx", "ExitWhenDoneChkBx", "RunProgChkBx", "ShutDownChkBx", "AskCloseChkBx",
        "HTTPProxyChkBx", "FTPProxyChkBx", "HttpsChkBx", "SocksProxyChkBx"}) {
    EXPECT_FALSE(Get<QCheckBox>(box)->isChecked()) << box;
  }
  // Every free-standing line edit starts empty.
  for (QLineEdit* edit : f.findChildren<QLineEdit*>()) {
    if (qobject_cast<QSpinBox*>(edit->parent())) continue;  // the box's own edit shows its number
    EXPECT_TRUE(edit->text().isEmpty());
  }
  EXPECT_EQ(Get<QSpinBox>("ConnectionsSpin")->value(), 1);
  // Start-up writes PopUpDialog even to an empty store, while the keys below stay absent until a
  // control changes.
  EXPECT_EQ(Setting("PopUpDialog"), QStringLiteral("True"));
  for (const char* name : {"Top", "Left", "DefaultDL", "HPPass", "AutoResume", "ClpMon"}) {
    EXPECT_EQ(Setting(name), QStringLiteral("<none>")) << name;
  }
  EXPECT_EQ(Get<QPushButton>("Button4")->text(), QStringLiteral("Start queue"));
  EXPECT_EQ(MoveButtons(), std::make_pair(false, false));
  EXPECT_EQ(Get<platform::TGauge>("DLGauge")->Progress(), 0);
  for (const char* label : {"URLLabel", "SaveAsLabel", "SizeLabel", "TimeLabel"}) {
    EXPECT_TRUE(Get<QLabel>(label)->text().isEmpty()) << label;
  }
  // With no stored value, the user agent is built from the platform's OS description.
  EXPECT_EQ(f.UserAgent(), app::BuildUserAgent(platform::OSDescription()));
  EXPECT_FALSE(f.Driver().CurrentDownload.InProgress || f.Driver().CurrentDownload.QueueRunning ||
               f.Driver().CurrentDownload.Resuming);
  EXPECT_EQ(f.QueueCount(), 0);
  EXPECT_EQ(Rows(History()), 0);
  EXPECT_EQ(History()->model()->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Local file"));
  EXPECT_EQ(History()->columnWidth(0), 210);

  // The tray icon is set up during construction, with Restore as the default action of its popup
  // menu.
  platform::TCoolTrayIcon* tray = f.TrayIcon();
  EXPECT_EQ(tray->Hint(), QStringLiteral("Vextorium v2.0"));
  EXPECT_TRUE(tray->MinimizeToTray());
  EXPECT_TRUE(tray->IconVisible());
  EXPECT_EQ(tray->PopupMenu(), Get<QMenu>("Popup"));
  EXPECT_EQ(Get<QMenu>("Popup")->defaultAction(), Get<QAction>("Restore1"));
  // A first start shows no dialog at all.
  EXPECT_TRUE(dialogs.log.empty());
}

TEST_F(MainWindow, RestoresEverySettingIntoItsControl) {
  // Stored values are copied into their edits as they are, with no checking: the port "80a" comes
  // back unchanged.
  const std::pair<const char*, const char*> texts[] = {
      {"DefaultDL", "/srv/dl/"},
      {"ExtRunProg", "/usr/bin/prog"},
      {"RunArgs", "\"%s\" %d"},
      {"HPHost", "127.0.0.1"},
      {"HPPort", "80a"},
      {"HPUser", "me"},
      {"FTPPHost", "ftp.example.test"},
      {"FTPPPort", "2121"},
  };
  const std::pair<const char*, const char*> edits[] = {
      {"DefaultDL", "DefaultSaveEdit"}, {"ExtRunProg", "ExtProgEdit"},    {"RunArgs", "ArgsEdit"},
      {"HPHost", "HTTPProxyHostEdit"},  {"HPPort", "HTTPProxyPortEdit"},  {"HPUser", "HTTPProxyUserEdit"},
      {"FTPPHost", "FTPProxyHostEdit"}, {"FTPPPort", "FTPProxyPortEdit"},
  };
  for (const auto& [name, value] : texts) Set(name, QLatin1String(value));
  Set("Top", QStringLiteral("120"));
  Set("Left", QStringLiteral("75"));
  // The password is stored in sealed form, and the edit must show the opened plain text.
  Set("HPPass", app::ProtectProxyPassword(secrets, QStringLiteral("pw\u00e4!")));
  // Some values are written as "true" or "1" rather than "True", to check how each spelling is
  // read. RunProg "1" leaves its box off.
  const std::pair<const char*, const char*> switches[] = {
      {"PopUpDialog", "False"}, {"AutoResume", "True"}, {"AutoExit", "true"},  {"RunProg", "1"},
      {"ShutDown", "True"},     {"AskClose", "True"},   {"HTTPProxy", "True"}, {"FTPProxy", "True"},
      {"HTTPS", "True"},        {"FTPPassive", "true"},
  };
  for (const auto& [name, value] : switches) Set(name, QLatin1String(value));

  app::TForm1& f = Create();
  // The window is placed at (Left, Top), so Left 75 and Top 120 give the point (75, 120).
  EXPECT_EQ(f.pos(), QPoint(75, 120));
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(Get<QLineEdit>(edits[i].second)->text(), QLatin1String(texts[i].second)) << edits[i].second;
    // Restoring the controls leaves each stored value as it was.
    EXPECT_EQ(Setting(texts[i].first), QLatin1String(texts[i].second));
  }
  EXPECT_EQ(Get<QLineEdit>("HTTPProxyPassEdit")->text(), QStringLiteral("pw\u00e4!"));
  EXPECT_EQ(Get<QLineEdit>("HTTPProxyPassEdit")->echoMode(), QLineEdit::Password);
  // The save dialog opens in the stored default download directory.
  EXPECT_EQ(f.SaveAsInitialDir(), QStringLiteral("/srv/dl/"));
  const std::pair<const char*, bool> boxes[] = {
      {"AutoStartChkBx", false},  {"ResumeChkBx", true},   {"ExitWhenDoneChkBx", false},
      {"RunProgChkBx", false},    {"ShutDownChkBx", true}, {"AskCloseChkBx", true},
      {"HTTPProxyChkBx", true},   {"FTPProxyChkBx", true}, {"HttpsChkBx", true},
      {"FTPPassiveChkBx", false},  // only the exact "True" is on, whatever the default
  };
  for (const auto& [box, checked] : boxes) EXPECT_EQ(Get<QCheckBox>(box)->isChecked(), checked) << box;
  // A box that stays off runs no handler: the odd spelling stays in the store.
  EXPECT_EQ(Setting("AutoExit"), QStringLiteral("true"));
}

TEST_F(MainWindow, PositionNeedsBothEdgesAndIntegers) {
  // The first window, built from an empty store, gives the designed position that every bad case
  // must fall back to.
  const QPoint designed = Create().pos();
  form.reset();
  const std::pair<const char*, const char*> cases[][2] = {
      {{"Top", "200"}, {"Left", ""}},
      {{"Top", ""}, {"Left", "200"}},
      {{"Top", "abc"}, {"Left", "200"}},
  };
  // Both keys are written in every case, so nothing from the previous case remains. A missing edge
  // or a non-integer edge leaves the designed position in place.
  for (const auto& c : cases) {
    for (const auto& [name, value] : c) Set(name, QLatin1String(value));
    EXPECT_EQ(Create().pos(), designed) << c[0].second << "," << c[1].second;
    form.reset();
  }
}

TEST_F(MainWindow, APositionSavedOffTheScreensIsBroughtBackOntoOne) {
  // Left -3000 and Top 4000 place the window off every usual screen. It must come back with x at
  // the screen's left edge and y inside the screen's height.
  Set("Top", QStringLiteral("4000"));
  Set("Left", QStringLiteral("-3000"));
  app::TForm1& f = Create();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(f.pos().x(), screen.left());
  EXPECT_LT(f.pos().y(), screen.bottom());
  EXPECT_GE(f.pos().y(), screen.top());
}

TEST_F(MainWindow, EveryControlWritesItsSettingBackAtOnce) {
  Create();
  const std::pair<const char*, const char*> edits[] = {
      {"DefaultSaveEdit", "DefaultDL"}, {"ExtProgEdit", "ExtRunProg"},    {"ArgsEdit", "RunArgs"},
      {"HTTPProxyHostEdit", "HPHost"},  {"HTTPProxyPortEdit", "HPPort"},  {"HTTPProxyUserEdit", "HPUser"},
      {"FTPProxyHostEdit", "FTPPHost"}, {"FTPProxyPortEdit", "FTPPPort"},
  };
  // Each edit writes its value to the store as soon as its text changes, with no exit or save step
  // in between.
  for (const auto& [edit, name] : edits) {
    Get<QLineEdit>(edit)->setText(QStringLiteral("v-") + QLatin1String(name));
    EXPECT_EQ(Setting(name), QStringLiteral("v-") + QLatin1String(name)) << edit;
  }
  const std::pair<const char*, const char*> boxes[] = {
      {"AutoStartChkBx", "PopUpDialog"}, {"ResumeChkBx", "AutoResume"},     {"ExitWhenDoneChkBx", "AutoExit"},
      {"RunProgChkBx", "RunProg"},       {"ShutDownChkBx", "ShutDown"},     {"AskCloseChkBx", "AskClose"},
      {"HTTPProxyChkBx", "HTTPProxy"},   {"FTPProxyChkBx", "FTPProxy"},     {"ClpMonChkBx", "ClpMon"},
      {"HttpsChkBx", "HTTPS"},           {"FTPPassiveChkBx", "FTPPassive"},
  };
  // Each box is clicked twice and the expected value is read from the current check state, so the
  // check holds for boxes that start checked and for boxes that start unchecked.
  for (const auto& [box, name] : boxes) {
    QCheckBox* b = Get<QCheckBox>(box);
    b->click();
    EXPECT_EQ(Setting(name), b->isChecked() ? QStringLiteral("True") : QStringLiteral("False")) << box;
    b->click();
    EXPECT_EQ(Setting(name), b->isChecked() ? QStringLiteral("True") : QStringLiteral("False")) << box;
  }
  // Editing the download directory also moves the save dialog's starting folder.
  EXPECT_EQ(form->SaveAsInitialDir(), QStringLiteral("v-DefaultDL"));
}

TEST_F(MainWindow, SocksProxySettingsAreRestoredWrittenBackAndTheirPasswordSealed) {
  Set("SocksProxy", QStringLiteral("True"));
  Set("SPHost", QStringLiteral("127.0.0.1"));
  Set("SPPort", QStringLiteral("1080"));
  Set("SPLevel", QStringLiteral("4a"));
  Set("SPUser", QStringLiteral("bob"));
  Set("SPPass", app::ProtectProxyPassword(secrets, QStringLiteral("s\u00e9cret")));
  Create();
  auto* level = Get<QComboBox>("SocksProxyLevelBox");
  EXPECT_TRUE(Get<QCheckBox>("SocksProxyChkBx")->isChecked());
  EXPECT_EQ(Get<QLineEdit>("SocksProxyHostEdit")->text(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(Get<QLineEdit>("SocksProxyPortEdit")->text(), QStringLiteral("1080"));
  // The stored level "4a" is shown as "4A", and the check below shows the store is rewritten in
  // that spelling at start-up.
  EXPECT_EQ(level->currentText(), QStringLiteral("4A"));
  EXPECT_EQ(Get<QLineEdit>("SocksProxyUserEdit")->text(), QStringLiteral("bob"));
  EXPECT_EQ(Get<QLineEdit>("SocksProxyPassEdit")->text(), QStringLiteral("s\u00e9cret"));
  EXPECT_EQ(Get<QLineEdit>("SocksProxyPassEdit")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Setting("SPLevel"), QStringLiteral("4A"));

  // Choosing a level, host or password writes it to the store at once, like the other settings.
  level->setCurrentText(QStringLiteral("4"));
  EXPECT_EQ(Setting("SPLevel"), QStringLiteral("4"));
  Get<QLineEdit>("SocksProxyHostEdit")->setText(QStringLiteral("socks.test"));
  EXPECT_EQ(Setting("SPHost"), QStringLiteral("socks.test"));
  Get<QLineEdit>("SocksProxyPassEdit")->setText(QStringLiteral("hunter3"));
  // The SOCKS password is sealed like the HTTP proxy password, and its plain text never reaches
  // the ini file.
  EXPECT_TRUE(platform::SecretBox::IsProtectedForm(Setting("SPPass")));
  EXPECT_FALSE(ReadFile(store->FileName()).contains("hunter3"));
  Get<QCheckBox>("SocksProxyChkBx")->click();
  EXPECT_EQ(Setting("SocksProxy"), QStringLiteral("False"));

  // A stored level the program does not offer reads as 5.
  form.reset();
  Set("SPLevel", QStringLiteral("6"));
  Create();
  EXPECT_EQ(Get<QComboBox>("SocksProxyLevelBox")->currentText(), QStringLiteral("5"));
}

TEST_F(MainWindow, TheSettingsPageHoldsAllItsControls) {
  app::TForm1& f = Create();
  // The window must be shown so the settings page gets its real size. processEvents then lets the
  // layout settle before measuring.
  f.show();
  auto* pages = Get<QTabWidget>("PageControl1");
  pages->setCurrentIndex(2);
  QWidget* page = Get<QWidget>("TabSheet3");
  QApplication::processEvents();
  // The layout's minimum size fits inside the page, so no control on the page is cut off.
  EXPECT_LE(page->layout()->minimumSize().height(), page->height());
  EXPECT_LE(page->layout()->minimumSize().width(), page->width());
}

TEST_F(MainWindow, ProxyPasswordIsStoredSealedOnly) {
  Create();
  Get<QLineEdit>("HTTPProxyPassEdit")->setText(QStringLiteral("hunter2"));
  const QString stored = Setting("HPPass");
  // Only the sealed form is written. The plain password appears neither in the value nor anywhere
  // in the file.
  EXPECT_TRUE(platform::SecretBox::IsProtectedForm(stored));
  EXPECT_FALSE(stored.contains(QStringLiteral("hunter2")));
  EXPECT_FALSE(ReadFile(store->FileName()).contains("hunter2"));
  form.reset();
  // After a restart the sealed value opens again to the same plain text.
  Create();
  EXPECT_EQ(Get<QLineEdit>("HTTPProxyPassEdit")->text(), QStringLiteral("hunter2"));
}

TEST_F(MainWindow, OlderScrambledPasswordIsReadAndReplacedAtStartUp) {
  // A password stored with the older scramble and key is still shown correctly, and start-up
  // replaces it in the store with the sealed form.
  Set("HPPass", QString::fromLatin1(app::ScrambleProxyPassword("old\xe9pw", app::kProxyPasswordKey)));
  Create();
  EXPECT_EQ(Get<QLineEdit>("HTTPProxyPassEdit")->text(), QStringLiteral("old\u00e9pw"));
  EXPECT_TRUE(platform::SecretBox::IsProtectedForm(Setting("HPPass")));
}

TEST_F(MainWindow, BrowseButtonsAndOpenFolder) {
  Create();
  auto* edit = Get<QLineEdit>("DefaultSaveEdit");
  // The three answers are used in order: a folder without a trailing slash, the root, and a
  // cancel.
  dialogs.folderAnswers = {QStringLiteral("/srv/files"), QStringLiteral("/"), std::nullopt};
  form->Button1Click();
  // A trailing slash is added to "/srv/files", while "/" already ends in one and stays as it is.
  EXPECT_EQ(edit->text(), QStringLiteral("/srv/files/"));
  EXPECT_EQ(Setting("DefaultDL"), QStringLiteral("/srv/files/"));
  // Fields in a log entry are separated by " | ". The first field of the folder dialog's entry is
  // its prompt.
  EXPECT_EQ(dialogs.LastOf(QStringLiteral("BrowseFolder")).section(QStringLiteral(" | "), 0, 0),
            QStringLiteral("Select a directory"));
  form->Button1Click();
  EXPECT_EQ(edit->text(), QStringLiteral("/"));
  form->Button1Click();  // cancelled
  EXPECT_EQ(edit->text(), QStringLiteral("/"));

  // The folder is passed to the desktop even when it does not exist. Only a failed open gives a
  // message.
  edit->setText(QStringLiteral("/no/such dir"));
  Get<QPushButton>("Button5")->click();
  EXPECT_EQ(desktop.openedPaths, std::vector<QString>{QStringLiteral("/no/such dir")});
  EXPECT_EQ(dialogs.CountOf(QStringLiteral("Information")), 0);  // nothing to say
  // Without a file manager, or without a directory, the button says so.
  desktop.openPathResult = false;
  Get<QPushButton>("Button5")->click();
  EXPECT_EQ(
      dialogs.LastEntry(),
      QStringLiteral("Information: Cannot open the folder /no/such dir: no file manager is set up to show "
                     "folders."));
  // With an empty edit nothing is passed to the desktop: the two recorded paths are the earlier
  // successful open and the failed one.
  edit->clear();
  Get<QPushButton>("Button5")->click();
  EXPECT_EQ(dialogs.LastEntry(), QStringLiteral("Information: No default download directory to open!"));
  EXPECT_EQ(desktop.openedPaths.size(), 2u);

  // A chosen program is written to the edit and the store. The cancel that follows leaves both
  // unchanged.
  dialogs.openAnswers = {QStringLiteral("/usr/bin/true"), std::nullopt};
  Get<QPushButton>("Button2")->click();
  EXPECT_EQ(Get<QLineEdit>("ExtProgEdit")->text(), QStringLiteral("/usr/bin/true"));
  EXPECT_EQ(Setting("ExtRunProg"), QStringLiteral("/usr/bin/true"));
  // The log entry holds the file filter, then the default extension.
  EXPECT_EQ(dialogs.LastOf(QStringLiteral("OpenFile")),
            QStringLiteral("Executables|*.exe|All files|*.* | *.exe"));
  Get<QPushButton>("Button2")->click();
  EXPECT_EQ(Get<QLineEdit>("ExtProgEdit")->text(), QStringLiteral("/usr/bin/true"));
}

TEST_F(MainWindow, FirstPaintPostsTheCommandLineOnce) {
  app::TForm1& f = Create();
  // The first paint only posts the work of reading the command line, so the flag stays set through
  // two paints and is cleared once the posted work runs.
  EXPECT_TRUE(f.FirstPaintPending());
  f.FormPaint();
  f.FormPaint();
  EXPECT_TRUE(f.FirstPaintPending());  // nothing runs inside the paint
  platform::ProcessAllPending();
  EXPECT_FALSE(f.FirstPaintPending());
}

TEST_F(MainWindow, ShowingTheWindowReachesTheFirstPaint) {
  app::TForm1& f = Create();
  f.show();
  // Showing the window must lead to a real first paint through the event loop. The loop gives up
  // after ten seconds.
  const std::int64_t deadline = platform::TickCountMs() + 10000;
  while (f.FirstPaintPending() && platform::TickCountMs() < deadline) platform::WaitForMessage(50);
  EXPECT_FALSE(f.FirstPaintPending());
}

// --- Queue

TEST_F(MainWindow, AddToQueueKeepsOneEntryPerExactText) {
  app::TForm1& f = Create();
  // Blanks around a URL are dropped before the comparison; a text of blanks adds nothing.
  for (const char* url : {"http://a/x", "http://a/x", "HTTP://a/x", "\thttp://a/x \r\n", " \t "})
    f.AddToQueue(url);
  EXPECT_EQ(f.QueueEntries(), (Bytes{"http://a/x", "HTTP://a/x"}));
  // Removal updates the index: the text can come back.
  f.RemoveQueueEntry(0);
  f.AddToQueue("http://a/x");
  EXPECT_EQ(f.QueueEntries(), (Bytes{"HTTP://a/x", "http://a/x"}));
}

TEST_F(MainWindow, AddUrlAsksAndAddsWhatWasTyped) {
  app::TForm1& f = Create();
  // Answers in order: a padded URL, an empty text, a cancel, blanks only, and a URL with a
  // non-ASCII character.
  dialogs.inputAnswers = {QStringLiteral(" http://h/f\t"), QString(), std::nullopt, QStringLiteral("  "),
                          QStringLiteral("http://h/\u00e9")};
  for (int i = 0; i < 5; ++i) Get<QPushButton>("Button6")->click();
  // The dialog's log entry holds the caption, the prompt and the starting text, which is empty.
  EXPECT_EQ(dialogs.log.front(), QStringLiteral("InputQuery: URL | Enter the URL you want to download: | "));
  // Pasted with blanks around it, the URL comes without them; blanks alone add nothing.
  EXPECT_EQ(f.QueueEntries(), (Bytes{"http://h/f", "http://h/\xc3\xa9"}));
}

TEST_F(MainWindow, WindowAndTrayShowTheProgramsOwnIcon) {
  app::TForm1& f = Create();
  // The icon carries both a 16 and a 256 pixel size, and the window and the tray use the same set
  // of sizes.
  const QIcon icon = app::ProgramIcon();
  ASSERT_FALSE(icon.isNull());
  EXPECT_TRUE(icon.availableSizes().contains(QSize(16, 16)));
  EXPECT_TRUE(icon.availableSizes().contains(QSize(256, 256)));
  // Drawn, not empty: the middle of the tile is opaque.
  EXPECT_EQ(qAlpha(icon.pixmap(48, 48).toImage().pixel(24, 24)), 255);
  EXPECT_EQ(f.windowIcon().availableSizes(), icon.availableSizes());
  EXPECT_EQ(f.TrayIcon()->Icon().availableSizes(), icon.availableSizes());
}

// Every control that Tab reaches on each page, given Enter from the keyboard: a
// focused button is pressed; from any other control Enter clicks "Add URL" while
// the "Queue" page shows, and does nothing on the other pages.
TEST_F(MainWindow, EnterPressesTheFocusedButtonElseAddUrlOnTheQueuePage) {
  // With this setting stored, pressing "Start queue" shows an information box instead of starting
  // downloads, so the walk starts no transfer.
  Set("PopUpDialog", QStringLiteral("False"));  // "Start queue" is then refused, with a box
  app::TForm1& f = Create();
  // Three entries give row 1 a neighbour on each side, so both Move buttons are enabled and Tab
  // reaches them.
  for (const char* url : {"http://127.0.0.1:1/a", "http://127.0.0.1:1/b", "http://127.0.0.1:1/c"})
    f.AddToQueue(url);
  std::vector<std::string> clicks;  // names of the buttons clicked
  // Each button appends its own name when clicked, so a single Enter can be checked against
  // exactly one expected click or none.
  for (QPushButton* button : f.findChildren<QPushButton*>()) {
    QObject::connect(button, &QPushButton::clicked, button,
                     [&clicks, button] { clicks.push_back(button->objectName().toStdString()); });
  }
  f.show();
  // Key clicks go through the window handle, so the window must be active before any key reaches
  // the focused widget.
  QApplication::setActiveWindow(&f);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  auto* pages = Get<QTabWidget>("PageControl1");

  int buttonsSeen = 0;
  int othersSeen = 0;
  for (int page = 0; page < pages->count(); ++page) {
    pages->setCurrentIndex(page);
    SelectQueue(1);  // both Move buttons enabled, so Tab reaches them
    pages->tabBar()->setFocus(Qt::TabFocusReason);
    // The page's controls in Tab order, as the keyboard reaches them.
    std::vector<QWidget*> chain;
    // Tab moves through the page until focus returns to a widget already collected or no widget
    // has focus, which completes one full Tab cycle.
    for (QWidget* w = QApplication::focusWidget();
         w && std::find(chain.begin(), chain.end(), w) == chain.end(); w = QApplication::focusWidget()) {
      chain.push_back(w);
      QTest::keyClick(f.windowHandle(), Qt::Key_Tab);
    }
    for (QWidget* control : chain) {
      const std::string name = control->objectName().toStdString();
      SCOPED_TRACE("page " + std::to_string(page) + ", " + control->metaObject()->className() + " " + name);
      SelectQueue(1);  // both Move buttons enabled
      // Focus is set with the Tab reason, as the keyboard walk does.
      control->setFocus(Qt::TabFocusReason);
      ASSERT_EQ(QApplication::focusWidget(), control);
      clicks.clear();
      // The count of "InputQuery" entries is taken before Enter, so the check below can tell
      // whether this Enter opened the "Add URL" prompt.
      const int asked = dialogs.CountOf(QStringLiteral("InputQuery"));
      QTest::keyClick(f.windowHandle(), Qt::Key_Return);
      const bool isButton = qobject_cast<QPushButton*>(control) != nullptr;
      if (isButton) {
        ++buttonsSeen;
        EXPECT_EQ(clicks, std::vector<std::string>{name});
      } else {
        ++othersSeen;
        EXPECT_EQ(clicks, page == 0 ? std::vector<std::string>{"Button6"} : std::vector<std::string>{});
      }
      const bool addUrl = !clicks.empty() && clicks.front() == "Button6";
      EXPECT_EQ(dialogs.CountOf(QStringLiteral("InputQuery")), asked + (addUrl ? 1 : 0));
    }
  }
  // The walk reached them all: four buttons on "Queue" and three on "Settings";
  // the tab bar on each page, the two lists, thirteen edits, twelve check boxes,
  // the SOCKS level box and the connections box.
  EXPECT_EQ(buttonsSeen, 7);
  // 3 tab bars + 2 lists + 13 edits + 12 check boxes + 1 level box + 1 connections box = 32 other
  // controls.
  EXPECT_EQ(othersSeen, 3 + 2 + 13 + 12 + 1 + 1);
  // The presses did what the buttons do.
  // "Start queue" refused, and "Open folder" says that there is no directory.
  EXPECT_EQ(dialogs.CountOf(QStringLiteral("Information")), 2);
  // Each dialog button ran its handler once: "Browse" asked for a folder and the program "Browse"
  // asked for a file.
  EXPECT_EQ(dialogs.CountOf(QStringLiteral("BrowseFolder")), 1);
  EXPECT_EQ(dialogs.CountOf(QStringLiteral("OpenFile")), 1);
  // The download directory edit is empty, so "Open folder" gave its information box and passed no
  // path to the desktop.
  EXPECT_TRUE(desktop.openedPaths.empty());
}

TEST_F(MainWindow, QueueFileIsLoadedUnchangedAndWrittenBackWithCrLf) {
  // Lines end with CR LF, a lone CR or a lone LF. Empty lines, duplicates and a last line with no
  // ending are all kept as entries.
  WriteFile(DataFile("Vextoro.queue"), QByteArray("a\r\n\r\na\r\nx\ry\nz\r\n\xff\xfe"));
  app::TForm1& f = Create();
  EXPECT_EQ(f.QueueEntries(), (Bytes{"a", "", "a", "x", "y", "z", "\xff\xfe"}));
  // The list shows each entry's raw bytes as read through fromUtf8.
  EXPECT_EQ(Shown(Queue(), 6), QString::fromUtf8("\xff\xfe"));
  f.Exit1Click();
  // On exit every entry is written back in order, each followed by CR LF, including the empty one
  // and the last one.
  EXPECT_EQ(ReadFile(DataFile("Vextoro.queue")), QByteArray("a\r\n\r\na\r\nx\r\ny\r\nz\r\n\xff\xfe\r\n"));
}

TEST_F(MainWindow, MoveButtonsFollowTheSelection) {
  app::TForm1& f = Create();
  for (const char* url : {"a", "b", "c"}) f.AddToQueue(url);
  // The first row disables "Up", the last disables "Down", and a middle row enables both.
  const std::pair<int, std::pair<bool, bool>> cases[] = {
      {1, {true, true}}, {0, {false, true}}, {2, {true, false}}};
  for (const auto& [row, expected] : cases) {
    SelectQueue(row);
    EXPECT_EQ(MoveButtons(), expected) << row;
  }
  SelectQueue(1);
  // "Up" on row 1 swaps b and a, and the selection follows the moved entry to row 0.
  Get<QPushButton>("UpButton")->click();
  EXPECT_EQ(f.QueueEntries(), (Bytes{"b", "a", "c"}));
  EXPECT_EQ(CurrentRow(Queue()), 0);
  EXPECT_EQ(MoveButtons(), std::make_pair(false, true));
  // Two "Down" presses carry b from row 0 to row 2: [b, a, c] becomes [a, b, c] and then [a, c,
  // b].
  Get<QPushButton>("DownButton")->click();
  Get<QPushButton>("DownButton")->click();
  EXPECT_EQ(f.QueueEntries(), (Bytes{"a", "c", "b"}));
  EXPECT_EQ(CurrentRow(Queue()), 2);
  EXPECT_EQ(MoveButtons(), std::make_pair(true, false));

  // Nothing selected: the Move commands do nothing.
  Queue()->clearSelection();
  // With nothing selected, the handlers change no entries.
  f.UpButtonClick();
  f.DownButtonClick();
  EXPECT_EQ(f.QueueEntries(), (Bytes{"a", "c", "b"}));

  // With a single entry there is nowhere to move it, so both buttons are off even with it
  // selected.
  f.RemoveQueueEntry(2);
  f.RemoveQueueEntry(1);
  Queue()->clearSelection();
  SelectQueue(0);
  EXPECT_EQ(MoveButtons(), std::make_pair(false, false));
}

TEST_F(MainWindow, DeleteKeyAndMenuDeleteTheSelectedEntry) {
  app::TForm1& f = Create();
  for (const char* url : {"a", "b", "c"}) f.AddToQueue(url);
  SelectQueue(1);
  // Delete removes the selected entry, leaves no row selected and turns both Move buttons off.
  PressKey(Queue(), Qt::Key_Delete);
  EXPECT_EQ(f.QueueEntries(), (Bytes{"a", "c"}));
  EXPECT_EQ(SelectedRows(Queue()), 0);
  EXPECT_EQ(MoveButtons(), std::make_pair(false, false));
  PressKey(Queue(), Qt::Key_Delete);  // nothing selected: nothing deleted
  EXPECT_EQ(f.QueueEntries(), (Bytes{"a", "c"}));
  SelectQueue(0);
  Trigger("Delete2");
  EXPECT_EQ(f.QueueEntries(), Bytes{"c"});
  // Deleting "b" also removed it from the duplicate check, so it can be added again.
  f.AddToQueue("b");
  EXPECT_EQ(f.QueueEntries(), (Bytes{"c", "b"}));
  EXPECT_FALSE(f.Driver().CurrentDownload.InProgress);
}

TEST_F(MainWindow, QueueMenuEnablingAndClearList) {
  app::TForm1& f = Create();
  // The popup handler sets the enabled state of each item: "Delete" needs a selected row, "Clear
  // list" needs at least one entry, and "Load from file" is always on.
  auto menuState = [&] {
    form->QMenuPopup();
    return std::vector<bool>{Enabled("Delete2"), Enabled("Clearlist1"), Enabled("Loadfromfile1")};
  };
  EXPECT_EQ(menuState(), (std::vector<bool>{false, false, true}));
  f.AddToQueue("a");
  f.AddToQueue("b");
  EXPECT_EQ(menuState(), (std::vector<bool>{false, true, true}));
  SelectQueue(1);
  EXPECT_EQ(menuState(), (std::vector<bool>{true, true, true}));
  // Clearing empties the list, turns both Move buttons off and resets the duplicate check, so "a"
  // can be added again.
  Trigger("Clearlist1");
  EXPECT_EQ(f.QueueCount(), 0);
  EXPECT_EQ(MoveButtons(), std::make_pair(false, false));
  f.AddToQueue("a");
  EXPECT_EQ(f.QueueEntries(), Bytes{"a"});
}

// An entry holding a NUL, CR or LF byte would come back as other entries (or end
// the data) at the next start: it never enters, whatever its source.
TEST_F(MainWindow, EntriesTheQueueFileCannotHoldNeverEnter) {
  app::TForm1& f = Create();
  // The sizes are given so the NUL byte is part of the data. Each of the three texts must be
  // refused.
  for (const QByteArray& bad :
       {QByteArray("http://h/a\0b", 12), QByteArray("http://h/a\rb"), QByteArray("http://h/a\nb")}) {
    f.AddToQueue(bad);
  }
  EXPECT_EQ(f.QueueCount(), 0);
  f.AddToQueue("http://h/a\r\n");  // a line break after the URL is no part of it
  EXPECT_EQ(f.QueueEntries(), Bytes{"http://h/a"});
  f.RemoveQueueEntry(0);

  // A typed text of two lines is refused, and a single-line one is queued.
  dialogs.inputAnswers = {QStringLiteral("http://typed/1\nhttp://typed/2"), QStringLiteral("http://typed/3")};
  Get<QPushButton>("Button6")->click();
  Get<QPushButton>("Button6")->click();
  const QString list = dir.filePath(QStringLiteral("list.txt"));
  // The line holding a NUL is skipped, while the lines around it are queued.
  WriteFile(list, "http://list/1\n" + QByteArray("http://list/\0nul\n", 17) + "http://list/3\n");
  f.LoadUrlList(list);
  // A history row whose URL holds a CR can be recorded, but adding it to the queue is refused.
  f.RecordOutcome("http://hist/\r1", "s", "");
  SelectHistory(0);
  Trigger("Addtoqueue1");
  const Bytes expected = {"http://typed/3", "http://list/1", "http://list/3"};
  EXPECT_EQ(f.QueueEntries(), expected);

  // Every entry after the refused one survives the next start.
  f.Exit1Click();
  form.reset();
  EXPECT_EQ(Create().QueueEntries(), expected);
}

TEST_F(MainWindow, LoadFromFileQueuesTheListsUrls) {
  app::TForm1& f = Create();
  f.AddToQueue("a");
  const QString list = dir.filePath(QStringLiteral("list.txt"));
  // Blanks around a line are dropped, so an indented "#" line is a comment too.
  WriteFile(list, "a\r\n\r\n a\t\r\n#skip\n #skipped\n  \nb\rc\n\tlast ");
  dialogs.openAnswers = {list, std::nullopt};
  Trigger("Loadfromfile1");
  // The log entry holds the filter, then the default extension.
  EXPECT_EQ(dialogs.LastOf(QStringLiteral("OpenFile")), QStringLiteral("All files (*.*)|*.* | *.*"));
  EXPECT_EQ(f.QueueEntries(), (Bytes{"a", "bc", "last"}));
  Trigger("Loadfromfile1");  // cancelled
  EXPECT_EQ(f.QueueCount(), 3);

  // A missing file, a directory and a FIFO are each refused with one error. The last error names
  // the FIFO's path, which lies inside the temporary directory.
  f.LoadUrlList(dir.filePath(QStringLiteral("missing.txt")));
  f.LoadUrlList(dir.path());  // a directory cannot be read as a list
  const QString fifo = dir.filePath(QStringLiteral("fifo"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  f.LoadUrlList(fifo);  // refused, not waited on for a writer
  EXPECT_EQ(dialogs.CountOf(QStringLiteral("ShowError")), 3);
  EXPECT_TRUE(dialogs.LastOf(QStringLiteral("ShowError")).contains(dir.path()));
  EXPECT_EQ(f.QueueCount(), 3);
}

TEST_F(MainWindow, UnreadableDataFilesAreReportedAndStartUpCompletes) {
  // Each data file is replaced by a directory, so neither can be read.
  BlockDataFile("Vextoro.queue");
  BlockDataFile("Vextoro.history");
  app::TForm1& f = Create();
  const std::vector<QString> errors = dialogs.AllOf(QStringLiteral("ShowError"));
  // Both failures are reported, queue first and then history, and start-up still runs to its end.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].contains(DataFile("Vextoro.queue")));
  EXPECT_TRUE(errors[1].contains(DataFile("Vextoro.history")));
  EXPECT_EQ(f.QueueCount(), 0);
  EXPECT_EQ(Rows(History()), 0);
  EXPECT_EQ(f.TrayIcon()->Hint(), QStringLiteral("Vextorium v2.0"));  // the last start-up step ran
}

// --- History

TEST_F(MainWindow, RecordOutcomeKeepsOneRowPerUrl) {
  app::TForm1& f = Create();
  f.RecordOutcome("http://a/1", "Download cancelled", "");
  f.RecordOutcome("http://a/2", "x", "");
  f.RecordOutcome("http://a/1", "200 - Downloaded successfully", "/tmp/1");
  f.RecordOutcome("HTTP://a/1", "y", "");
  f.RecordOutcome("", "z", "");
  f.RecordOutcome("http://a/3", "", "/f");
  EXPECT_EQ(f.HistoryRows(),
            (QList<HistoryRow>{{"http://a/1", 0, {"200 - Downloaded successfully", "/tmp/1"}},
                               {"http://a/2", 0, {"x", ""}},
                               {"HTTP://a/1", 0, {"y", ""}}}));
  EXPECT_EQ(Shown(History(), 0, 1), QStringLiteral("200 - Downloaded successfully"));
  EXPECT_EQ(Shown(History(), 0, 2), QStringLiteral("/tmp/1"));
}

TEST_F(MainWindow, HistoryFileIsLoadedAndSavedByteForByte) {
  // The rows include a duplicate URL, a non-UTF-8 byte, a negative number, and one and four
  // sub-items, to show that load and save keep these as they are.
  const QList<HistoryRow> rows{
      {"http://d/1", 3, {"first"}},
      {"http://d/\xff", -1, {"s", "/f", "extra", "more"}},
      {"http://d/1", 0, {"second", ""}},
  };
  const QByteArray file = app::EncodeHistory(rows);
  WriteFile(DataFile("Vextoro.history"), file);
  app::TForm1& f = Create();
  EXPECT_EQ(f.HistoryRows(), rows);
  // A duplicate from the file: the first row with the URL takes the outcome.
  f.RecordOutcome("http://d/1", "again", "/g");
  EXPECT_EQ(f.HistoryRows()[0].subItems, (Bytes{"again", "/g"}));
  EXPECT_EQ(f.HistoryRows()[2].subItems, (Bytes{"second", ""}));
  f.Exit1Click();
  QList<HistoryRow> expected = rows;
  expected[0].subItems = {"again", "/g"};
  // Only the changed row differs, and the file matches the encoder's output byte for byte.
  EXPECT_EQ(ReadFile(DataFile("Vextoro.history")), app::EncodeHistory(expected));
}

TEST_F(MainWindow, HistoryFileWithAnotherSignatureIsIgnoredAndOverwritten) {
  // A file with an unknown start is dropped without any dialog and replaced on exit.
  WriteFile(DataFile("Vextoro.history"), "XYZ\x01\x00garbage");
  app::TForm1& f = Create();
  EXPECT_EQ(Rows(History()), 0);
  EXPECT_TRUE(dialogs.log.empty());
  f.Exit1Click();
  // An empty history is written as these five bytes.
  EXPECT_EQ(ReadFile(DataFile("Vextoro.history")), QByteArray("KTK\0\0", 5));
}

TEST_F(MainWindow, DamagedHistoryKeepsCompleteRowsAndIsReportedOnce) {
  const QByteArray good = app::EncodeHistory({{"a", 0, {"s", ""}}, {"b", 0, {"t", ""}}});
  // Cutting three bytes breaks the second row, so only the first complete row is loaded, and a
  // single error names the file.
  WriteFile(DataFile("Vextoro.history"), good.left(good.size() - 3));
  app::TForm1& f = Create();
  EXPECT_EQ(f.HistoryRows(), (QList<HistoryRow>{{"a", 0, {"s", ""}}}));
  EXPECT_EQ(dialogs.CountOf(QStringLiteral("ShowError")), 1);
  EXPECT_TRUE(dialogs.LastOf(QStringLiteral("ShowError")).contains(DataFile("Vextoro.history")));
}

TEST_F(MainWindow, HistoryMenuFollowsTheSelectedRow) {
  app::TForm1& f = Create();
  const QString existing = dir.filePath(QStringLiteral("got.bin"));
  WriteFile(existing, "x");
  f.RecordOutcome("http://a/1", "200 - Downloaded successfully", existing.toUtf8());
  f.RecordOutcome("http://a/2", "200 - Downloaded successfully",
                  dir.filePath(QStringLiteral("gone")).toUtf8());
  f.RecordOutcome("http://a/3", "URL contains no file!", "");
  // Each popup sets the items from the selected row. "Open local file" is on only when that row's
  // file exists, and it is checked again on each popup.
  auto menuState = [&] {
    form->HistoryMenuPopup();
    return std::vector<bool>{Enabled("Delete1"), Enabled("Addtoqueue1"), Enabled("Copytoclipboard1"),
                             Enabled("Openlocalfile1"), Enabled("Clearlist2")};
  };
  // With no row selected, only "Clear list" is enabled.
  EXPECT_EQ(menuState(), (std::vector<bool>{false, false, false, false, true}));
  SelectHistory(0);
  EXPECT_EQ(menuState(), (std::vector<bool>{true, true, true, true, true}));
  Trigger("Openlocalfile1");
  EXPECT_EQ(desktop.openedPaths, std::vector<QString>{existing});
  // Once the file is removed, the same row no longer offers "Open local file".
  QFile::remove(existing);
  EXPECT_EQ(menuState(), (std::vector<bool>{true, true, true, false, true}));
  SelectHistory(1);
  EXPECT_FALSE(menuState()[3]);
  SelectHistory(2);
  EXPECT_FALSE(menuState()[3]);
  // The second add is a duplicate and is dropped, so the queue holds the URL once.
  Trigger("Addtoqueue1");
  Trigger("Addtoqueue1");
  EXPECT_EQ(f.QueueEntries(), Bytes{"http://a/3"});
}

TEST_F(MainWindow, DeletingAndClearingHistoryRows) {
  app::TForm1& f = Create();
  for (const char* url : {"a", "b", "c"}) f.RecordOutcome(url, "s", "");
  SelectHistory(1);
  // Delete removes row 1, and a row stays selected so the menu item below has a target.
  PressKey(History(), Qt::Key_Delete);
  ASSERT_EQ(Rows(History()), 2);
  EXPECT_EQ(SelectedRows(History()), 1);  // the focused row is selected
  Trigger("Delete1");
  ASSERT_EQ(f.HistoryRows().size(), 1);
  // The deleted URLs are recorded as new rows again.
  f.RecordOutcome("b", "t", "");
  f.RecordOutcome("c", "t", "");
  EXPECT_EQ(f.HistoryRows().size(), 3);
  // Clearing shows no confirmation and also resets the URL lookup, so "a" is recorded as a new row
  // afterwards.
  Trigger("Clearlist2");
  EXPECT_EQ(Rows(History()), 0);
  EXPECT_TRUE(dialogs.log.empty());
  f.RecordOutcome("a", "s", "");
  EXPECT_EQ(f.HistoryRows().size(), 1);
}

TEST_F(MainWindow, AfterADeletionTheFirstRowOfAUrlIsStillTheOneThatTakesItsOutcome) {
  WriteFile(DataFile("Vextoro.history"),
            app::EncodeHistory(
                {{"x", 0, {"s", ""}}, {"a", 0, {"1", ""}}, {"b", 0, {"2", ""}}, {"a", 0, {"3", ""}}}));
  app::TForm1& f = Create();
  SelectHistory(1);
  Trigger("Delete1");
  f.RecordOutcome("a", "new", "/f");
  f.RecordOutcome("x", "new x", "");
  EXPECT_EQ(f.HistoryRows(),
            (QList<HistoryRow>{{"x", 0, {"new x", ""}}, {"b", 0, {"2", ""}}, {"a", 0, {"new", "/f"}}}));
  EXPECT_EQ(Shown(History(), 2, 1), QStringLiteral("new"));
}

TEST_F(MainWindow, EditingAUrlInPlaceMovesItsOutcomes) {
  app::TForm1& f = Create();
  f.RecordOutcome("http://old/", "s", "");
  f.RecordOutcome("http://other/", "s", "");
  // As the in-place editor does.
  History()->model()->setData(History()->model()->index(0, 0), QStringLiteral("http://other/"));
  f.RecordOutcome("http://other/", "first row", "");
  f.RecordOutcome("http://old/", "new row", "");
  EXPECT_EQ(f.HistoryRows(), (QList<HistoryRow>{{"http://other/", 0, {"first row", ""}},
                                                {"http://other/", 0, {"s", ""}},
                                                {"http://old/", 0, {"new row", ""}}}));
}

TEST_F(MainWindow, CopyToClipboardDoesNotFeedTheQueue) {
  // Copying from the history never enqueues the copied URL, whether monitoring is on or off. The
  // monitor's state follows the stored ClpMon value.
  for (bool capture : {true, false}) {
    Set("ClpMon", capture ? QStringLiteral("True") : QStringLiteral("False"));
    app::TForm1& f = Create();
    f.RecordOutcome("http://copied/1", "s", "");
    SelectHistory(0);
    Trigger("Copytoclipboard1");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("http://copied/1"));
    EXPECT_EQ(f.QueueCount(), 0) << capture;
    EXPECT_EQ(f.ClipboardMonitor()->Monitoring(), capture);
    form.reset();
    // The clipboard is cleared so the next window, started with monitoring on, does not capture
    // the URL just copied.
    QGuiApplication::clipboard()->clear();
  }
}

// --- Clipboard capture

TEST_F(MainWindow, CaptureTakesUrlsFromTheClipboard) {
  // Monitoring is off when nothing is stored, so a URL already on the clipboard waits until the
  // box is switched on.
  SetClipboard(QStringLiteral("hTTp://already/there"));
  app::TForm1& f = Create();
  EXPECT_EQ(f.QueueCount(), 0);
  Get<QCheckBox>("ClpMonChkBx")->click();  // switching on takes what is there
  EXPECT_EQ(f.QueueEntries(), Bytes{"hTTp://already/there"});
  // Worked through: the ftp URL is taken, the leading blank is trimmed, "mailto:" is not taken,
  // the two-line text is not taken, and the repeated ftp URL is a duplicate. The scheme match
  // ignores case, as "hTTp" shows.
  const char* copies[] = {"ftp://host/dir/f.zip", " ftp://host/lead", "mailto:x", "http://a/1\r\nhttp://a/2",
                          "ftp://host/dir/f.zip"};
  for (const char* text : copies) SetClipboard(QLatin1String(text));
  // The clipboard takes ownership of the MIME data. Image content holds no text and adds nothing.
  auto* mime = new QMimeData;
  mime->setImageData(QImage(2, 2, QImage::Format_RGB32));
  QGuiApplication::clipboard()->setMimeData(mime);
  // Blanks around a URL are dropped. A text of two lines is not one entry the
  // queue file could hold: it is not taken.
  EXPECT_EQ(f.QueueEntries(), (Bytes{"hTTp://already/there", "ftp://host/dir/f.zip", "ftp://host/lead"}));
  // Once the box is unchecked, new clipboard text is no longer taken.
  Get<QCheckBox>("ClpMonChkBx")->click();
  SetClipboard(QStringLiteral("http://after/off"));
  EXPECT_EQ(f.QueueCount(), 3);
}

TEST_F(MainWindow, CaptureTakesHttpsUrlsOnlyWithHttpsOn) {
  app::TForm1& f = Create();
  Get<QCheckBox>("ClpMonChkBx")->click();
  SetClipboard(QStringLiteral("https://secure/1"));
  EXPECT_EQ(f.QueueCount(), 0);
  // https URLs are taken only while the Https box is checked, and the scheme match ignores case
  // here too.
  Get<QCheckBox>("HttpsChkBx")->click();
  SetClipboard(QStringLiteral("HTTPS://secure/2"));
  EXPECT_EQ(f.QueueEntries(), Bytes{"HTTPS://secure/2"});
}

TEST_F(MainWindow, QueueFileReplacesWhatCaptureTookAtStartUp) {
  Set("ClpMon", QStringLiteral("True"));
  SetClipboard(QStringLiteral("http://clip/1"));
  // With monitoring stored on and no queue file, start-up takes the clipboard's URL.
  EXPECT_EQ(Create().QueueEntries(), Bytes{"http://clip/1"});
  form.reset();
  WriteFile(DataFile("Vextoro.queue"), "http://file/1\r\n");
  // When a queue file exists, its entries replace what capture took at start-up, while monitoring
  // stays on.
  app::TForm1& f = Create();
  EXPECT_TRUE(f.ClipboardMonitor()->Monitoring());
  EXPECT_EQ(f.QueueEntries(), Bytes{"http://file/1"});
}

// --- Tray and exit

TEST_F(MainWindow, TrayDoubleClickAndRestoreBringTheWindowBack) {
  app::TForm1& f = Create();
  f.show();
  f.showMinimized();
  // Both the tray menu's "Restore" and a double-click on the tray icon bring a minimized window
  // back into view.
  Trigger("Restore1");
  EXPECT_FALSE(f.isMinimized());
  EXPECT_TRUE(f.isVisible());
  f.showMinimized();
  f.TrayDblClick(f.TrayIcon());
  EXPECT_FALSE(f.isMinimized());
  EXPECT_TRUE(f.isVisible());
}

TEST_F(MainWindow, ClosingAsksOnceWhenSetAndCancelChangesNothing) {
  Set("AskClose", QStringLiteral("True"));
  app::TForm1& f = Create();
  f.AddToQueue("http://q/1");
  f.show();
  dialogs.confirmAnswers = {false};
  // When the question is declined, close is refused, nothing is saved, no exit happens and the
  // clipboard monitor is kept.
  EXPECT_FALSE(f.close());
  EXPECT_EQ(dialogs.log, std::vector<QString>{QStringLiteral("Confirm: Do you really want to exit?")});
  EXPECT_TRUE(f.isVisible());
  EXPECT_TRUE(terminations.empty());
  EXPECT_EQ(Setting("Top"), QStringLiteral("<none>"));
  EXPECT_NE(f.ClipboardMonitor(), nullptr);

  dialogs.confirmAnswers = {true};
  // The window is moved, and the saved Top and Left must equal its position at the moment of
  // closing.
  f.move(40, 30);
  // Accepting asks a second time and exits with code 0. It saves the position, writes the queue
  // file with CR LF and the empty history, and releases the clipboard monitor.
  f.close();
  EXPECT_EQ(dialogs.CountOf(QStringLiteral("Confirm")), 2);
  EXPECT_EQ(terminations, std::vector<int>{0});
  EXPECT_EQ(Setting("Top"), QString::number(f.y()));
  EXPECT_EQ(Setting("Left"), QString::number(f.x()));
  EXPECT_EQ(ReadFile(DataFile("Vextoro.queue")), QByteArray("http://q/1\r\n"));
  EXPECT_EQ(ReadFile(DataFile("Vextoro.history")), QByteArray("KTK\0\0", 5));
  EXPECT_EQ(f.ClipboardMonitor(), nullptr);
}

TEST_F(MainWindow, WithoutTheQuestionExitWritesAnEmptyQueueAsZeroBytes) {
  // With AskClose absent there is no question on exit. A queue emptied by removal is written as a
  // zero-byte file.
  WriteFile(DataFile("Vextoro.queue"), "old\r\n");
  app::TForm1& f = Create();
  f.RemoveQueueEntry(0);
  f.Exit1Click();
  EXPECT_TRUE(dialogs.log.empty());
  EXPECT_EQ(terminations, std::vector<int>{0});
  EXPECT_EQ(ReadFile(DataFile("Vextoro.queue")), QByteArray());
}

// URLs may carry passwords: the data files are the user's alone, also when an
// earlier file was readable by others.
TEST_F(MainWindow, QueueAndHistoryFilesAreReadableByTheUserOnly) {
  WriteFile(DataFile("Vextoro.queue"), "http://user:secret@h/f\r\n");
  // The old queue file is made readable by group and others, and the exit must rewrite both files
  // as owner read and write only.
  QFile::setPermissions(DataFile("Vextoro.queue"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
  app::TForm1& f = Create();
  f.RecordOutcome("http://user:secret@h/f", "s", "");
  f.Exit1Click();
  for (const char* name : {"Vextoro.queue", "Vextoro.history"}) {
    // The check uses the file's mode bits from stat and compares the permission bits with 0600.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(DataFile(name)).constData(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(MainWindow, UnwritableFileStopsTheExitUntilTheUserChoosesToLeave) {
  app::TForm1& f = Create();
  f.AddToQueue("http://q/1");
  // The queue file is blocked after the window has started, so only the save at exit fails.
  BlockDataFile("Vextoro.queue");
  dialogs.confirmAnswers = {false};
  f.Exit1Click();
  // A failed save is reported and then the user is asked whether to leave anyway. Declining keeps
  // the window and its clipboard monitor.
  ASSERT_EQ(dialogs.log.size(), 2u);
  EXPECT_TRUE(dialogs.log[0].startsWith(QStringLiteral("ShowError: ")));
  EXPECT_TRUE(dialogs.log[0].contains(DataFile("Vextoro.queue")));
  EXPECT_TRUE(dialogs.log[1].startsWith(QStringLiteral("Confirm: ")));
  EXPECT_TRUE(terminations.empty());
  EXPECT_NE(f.ClipboardMonitor(), nullptr);

  dialogs.confirmAnswers = {true};
  // Accepting the question lets the exit end with code 0 despite the failed save.
  f.Exit1Click();
  EXPECT_EQ(terminations, std::vector<int>{0});
}

TEST_F(MainWindow, SignalExitAsksNothingAndFailsLoudly) {
  Set("AskClose", QStringLiteral("True"));
  app::TForm1& f = Create();
  // An exit on a signal asks nothing, even with AskClose on, and ends with 0 when the saves
  // succeed.
  f.ExitOnSignal();
  EXPECT_TRUE(dialogs.log.empty());
  EXPECT_EQ(terminations, std::vector<int>{0});
  form.reset();
  terminations.clear();

  Create();
  // With the history file blocked, the signal exit still shows no dialog and ends with code 1.
  BlockDataFile("Vextoro.history");
  form->ExitOnSignal();
  EXPECT_TRUE(dialogs.log.empty());
  EXPECT_EQ(terminations, std::vector<int>{1});
}

TEST_F(MainWindow, ChangesAreSavedInTheBackgroundAndAFailureIsReportedOnce) {
  app::TForm1& f = Create();
  f.AddToQueue("http://bg/1");
  f.RecordOutcome("http://bg/1", "s", "");
  // Polls the event loop for up to ten seconds and returns the condition's final value, so a save
  // that never comes fails the assertion instead of hanging the test.
  const auto waitFor = [](const std::function<bool()>& done) {
    const std::int64_t deadline = platform::TickCountMs() + 10000;
    while (!done() && platform::TickCountMs() < deadline) platform::WaitForMessage(50);
    return done();
  };
  // Both files are written without any exit. A history file longer than the five empty-history
  // bytes holds the recorded row.
  ASSERT_TRUE(waitFor([&] { return ReadFile(DataFile("Vextoro.queue")) == "http://bg/1\r\n"; }));
  ASSERT_TRUE(waitFor([&] { return ReadFile(DataFile("Vextoro.history")).size() > 5; }));

  BlockDataFile("Vextoro.queue");
  f.AddToQueue("http://bg/2");
  // The first failed save gives one error. Later failures repeat without another dialog while the
  // file stays blocked.
  ASSERT_TRUE(waitFor([&] { return dialogs.CountOf(QStringLiteral("ShowError")) == 1; }));
  f.AddToQueue("http://bg/3");
  const std::int64_t until = platform::TickCountMs() + 2500;  // two more save periods
  while (platform::TickCountMs() < until) platform::WaitForMessage(100);
  EXPECT_EQ(dialogs.CountOf(QStringLiteral("ShowError")), 1);
  // Once saving works again, the next failure is reported again.
  QDir(DataDir()).rmdir(QStringLiteral("Vextoro.queue"));
  f.AddToQueue("http://bg/4");
  ASSERT_TRUE(waitFor([&] { return ReadFile(DataFile("Vextoro.queue")).contains("bg/4"); }));
  BlockDataFile("Vextoro.queue");
  f.AddToQueue("http://bg/5");
  // The next failure after a successful save is reported again, bringing the count to two.
  EXPECT_TRUE(waitFor([&] { return dialogs.CountOf(QStringLiteral("ShowError")) == 2; }));
}

}  // namespace
