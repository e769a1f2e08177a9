/*
 * Tests the pipe-to-Qt filter conversion, the choice of a dialog's first filter, the real
 * QtDialogs file and input boxes, and the FakeDialogs and FakeDesktop test doubles. The real
 * dialogs are driven by a 20 ms QTimer started before the blocking call: the dialog's own modal
 * loop keeps firing the timer, which finds the active modal widget and answers it as a user would.
 * The fakes are checked for their scripted answers, the cancel they give once the script runs out,
 * and their call logs.
 */
#include "platform/Dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

#include "platform/MessageWait.h"
#include "tests/support/FakeDesktop.h"
#include "tests/support/FakeDialogs.h"

namespace {

// What the real file dialog showed while a test answered it.
struct FileDialogSeen {
  QStringList filters;
  QString initialFilter;
  QString messageBox;  // text of a box that came up in place of an answer
};

// Runs `open` (which shows a real file dialog) and answers the dialog the way a
// user does: types `typed` into its name field and presses Enter. A message box
// that comes up is noted and closed and the dialog then cancelled, so the test
// never waits on a dialog.
FileDialogSeen AnswerFileDialog(const QString& typed, const std::function<void()>& open) {
  // Filled in by the timer while `open` is blocked inside the dialog, then returned after the
  // dialog has closed.
  FileDialogSeen seen;
  bool answered = false;
  // After 20 seconds any file dialog still showing is rejected, so a dialog that ignores the typed
  // answer can't hang the test.
  const std::int64_t deadline = platform::TickCountMs() + 20000;
  QTimer driver;
  driver.setInterval(20);
  QObject::connect(&driver, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    // Checked before the file dialog because a box raised by the dialog becomes the active modal
    // widget above it. After the box is closed, the next tick finds the dialog again and rejects
    // it since `answered` is already set.
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      seen.messageBox = box->text();
      box->done(QMessageBox::Ok);
      return;
    }
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (!dialog) return;
    // Seeing the dialog a second time after typing means the answer didn't close it, so it is
    // cancelled.
    if (answered || platform::TickCountMs() > deadline) {
      dialog->reject();  // still open after the answer
      return;
    }
    answered = true;
    seen.filters = dialog->nameFilters();
    seen.initialFilter = dialog->selectedNameFilter();
    // Looked up by object name; if no such field exists the dialog is rejected rather than left
    // waiting.
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!edit) {
      dialog->reject();
      return;
    }
    // Typed from a slot of its own: a box it raises runs a loop in which this
    // timer has to fire again.
    QTimer::singleShot(0, edit, [edit, typed] {
      edit->setFocus();
      QTest::keyClicks(edit, typed);
      QTest::keyClick(edit, Qt::Key_Return);
    });
  });
  driver.start();
  // Blocks in the dialog's loop until it closes; all answering happens in the timer slot
  // meanwhile.
  open();
  return seen;
}

TEST(Dialogs, PipeFiltersBecomeQtFilters) {
  // A pipe filter alternates description and patterns. "*.*" becomes "*", ";"-separated patterns
  // become space-separated, and "(*.*)" inside a description becomes "[*.*]". A description
  // without its pattern, or an empty string, gives an empty result.
  const std::pair<const char*, const char*> cases[] = {
      {"All files (*.*)|*.*", "All files [*.*] (*)"},
      {"Executables|*.exe|All files|*.*", "Executables (*.exe);;All files (*)"},
      {"Text|*.txt;*.lst|Any|*", "Text (*.txt *.lst);;Any (*)"},
      {"Broken|", ""},
      {"Name without pattern", ""},
      {"", ""},
  };
  for (const auto& [pipe, qt] : cases)
    EXPECT_EQ(platform::QtFilterFromPipeFilter(QString::fromLatin1(pipe)), QString::fromLatin1(qt)) << pipe;
}

TEST(Dialogs, DialogsStartWithTheFirstFilterThatShowsEveryFile) {
  // The first filter whose patterns include "*" is chosen: "Any (* *.txt)" qualifies because of
  // its bare "*". If none has "*", as in "Text (*.txt *.lst);;Exe (*.exe)", the first filter is
  // used; empty stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Executables (*.exe);;All files (*)", "All files (*)"},
      {"All files [*.*] (*)", "All files [*.*] (*)"},
      {"Any (* *.txt);;Text (*.txt)", "Any (* *.txt)"},
      {"Text (*.txt *.lst);;Exe (*.exe)", "Text (*.txt *.lst)"},
      {"", ""},
  };
  for (const auto& [qt, initial] : cases)
    EXPECT_EQ(platform::InitialQtFilter(QString::fromLatin1(qt)), QString::fromLatin1(initial)) << qt;
}

TEST(QtDialogs, ProgramDialogTakesANameWithoutExtensionAsTypedAndShowsEveryFileAtFirst) {
  QTemporaryDir dir;
  // An empty file named without extension, so the test checks that the name is returned as typed,
  // with no ".exe" added from the default "*.exe".
  const QString program = dir.filePath(QStringLiteral("prog"));
  QFile file(program);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();

  platform::QtDialogs dialogs(nullptr);
  QString chosen;
  bool confirmed = false;
  const FileDialogSeen seen = AnswerFileDialog(program, [&] {
    confirmed =
        dialogs.OpenFile(QStringLiteral("Executables|*.exe|All files|*.*"), QStringLiteral("*.exe"), chosen);
  });
  // A message box here would mean the dialog rejected the typed name instead of accepting it.
  EXPECT_TRUE(seen.messageBox.isEmpty()) << seen.messageBox.toStdString();
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(chosen, program);
  EXPECT_EQ(seen.filters,
            (QStringList{QStringLiteral("Executables (*.exe)"), QStringLiteral("All files (*)")}));
  // Starts on "All files (*)" even though the pipe filter lists Executables first, so an
  // extensionless program is visible at once.
  EXPECT_EQ(seen.initialFilter, QStringLiteral("All files (*)"));
}

TEST(QtDialogs, TheInputBoxIsWideEnoughForAUrlAndCarriesItsCaption) {
  platform::QtDialogs dialogs(nullptr);
  QString title;
  int width = 0;
  int wanted = 0;
  QTimer driver;
  driver.setInterval(20);
  QObject::connect(&driver, &QTimer::timeout, [&] {
    auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    if (!input) return;
    title = input->windowTitle();
    width = input->width();
    // The width the dialog should at least have: the average character width times
    // kInputQueryWidthInCharacters, read while the dialog is showing.
    wanted = input->fontMetrics().averageCharWidth() * platform::kInputQueryWidthInCharacters;
    input->setTextValue(QStringLiteral("http://127.0.0.1/typed"));
    input->accept();
  });
  driver.start();
  // The preset value is replaced by the text accepted in the dialog.
  QString value = QStringLiteral("preset");
  ASSERT_TRUE(dialogs.InputQuery(QStringLiteral("URL"), QStringLiteral("Enter the URL you want to download:"),
                                 value));
  EXPECT_EQ(value, QStringLiteral("http://127.0.0.1/typed"));
  EXPECT_EQ(title, QStringLiteral("URL"));
  EXPECT_GE(width, wanted);
  // Guards against the width check passing trivially when the font metrics give zero.
  EXPECT_GT(wanted, 0);
}

// Notice must return without waiting for the user, leave no modal widget, and reuse one non-modal
// box, so two notices give one child box showing the latest text.
TEST(QtDialogs, NoticesWaitForNobodyAndShareOneBox) {
  QWidget window;
  platform::QtDialogs dialogs(&window);
  dialogs.Notice(QStringLiteral("first"));
  dialogs.Notice(QStringLiteral("second"));
  const QList<QMessageBox*> boxes = window.findChildren<QMessageBox*>();
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_TRUE(boxes[0]->isVisible());
  EXPECT_FALSE(boxes[0]->isModal());
  EXPECT_EQ(boxes[0]->text(), QStringLiteral("second"));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(FakeDialogs, AnswersFromItsScriptThenCancelsAndLogsEveryCall) {
  testsupport::FakeDialogs dialogs;
  // Scripted answers are used in order; std::nullopt stands for a cancelled input, and once the
  // list is used up each further input is cancelled too.
  dialogs.inputAnswers = {QStringLiteral("http://127.0.0.1/a"), std::nullopt};
  dialogs.confirmAnswers = {true};
  dialogs.folderAnswers = {QStringLiteral("/tmp/dl")};

  QString value = QStringLiteral("preset");
  EXPECT_TRUE(dialogs.InputQuery(QStringLiteral("Add URL"), QStringLiteral("URL:"), value));
  EXPECT_EQ(value, QStringLiteral("http://127.0.0.1/a"));
  EXPECT_FALSE(dialogs.InputQuery(QStringLiteral("Add URL"), QStringLiteral("URL:"), value));
  EXPECT_FALSE(dialogs.InputQuery(QStringLiteral("Add URL"), QStringLiteral("URL:"), value));
  // The log shows the value each call received: the second and third entries show the URL set by
  // the first answer.
  EXPECT_EQ(value, QStringLiteral("http://127.0.0.1/a")) << "a cancelled input leaves the value alone";
  EXPECT_TRUE(dialogs.Confirm(QStringLiteral("Do you really want to exit?")));
  EXPECT_FALSE(dialogs.Confirm(QStringLiteral("Do you really want to exit?")));
  QString dir = QStringLiteral("/start");
  EXPECT_TRUE(dialogs.BrowseFolder(QStringLiteral("Select a directory"), dir));
  EXPECT_EQ(dir, QStringLiteral("/tmp/dl"));
  QString file = QStringLiteral("keep");
  // No answers are scripted for OpenFile or SaveFile, so both cancel and leave `file` as it was.
  EXPECT_FALSE(dialogs.OpenFile(QStringLiteral("All files (*.*)|*.*"), QStringLiteral("*.*"), file));
  EXPECT_FALSE(dialogs.SaveFile(QStringLiteral("/tmp/dl/"), file));
  EXPECT_EQ(file, QStringLiteral("keep"));
  dialogs.Information(QStringLiteral("No URLs in queue"));
  dialogs.ShowError(QStringLiteral("Cannot write"));

  EXPECT_EQ(dialogs.log, (std::vector<QString>{
                             QStringLiteral("InputQuery: Add URL | URL: | preset"),
                             QStringLiteral("InputQuery: Add URL | URL: | http://127.0.0.1/a"),
                             QStringLiteral("InputQuery: Add URL | URL: | http://127.0.0.1/a"),
                             QStringLiteral("Confirm: Do you really want to exit?"),
                             QStringLiteral("Confirm: Do you really want to exit?"),
                             QStringLiteral("BrowseFolder: Select a directory | /start"),
                             QStringLiteral("OpenFile: All files (*.*)|*.* | *.*"),
                             QStringLiteral("SaveFile: /tmp/dl/ | keep"),
                             QStringLiteral("Information: No URLs in queue"),
                             QStringLiteral("ShowError: Cannot write"),
                         }));
  EXPECT_EQ(dialogs.LastEntry(), QStringLiteral("ShowError: Cannot write"));
  // LastOf returns the text after the "Name: " prefix of the latest matching entry, and an empty
  // string when nothing matches.
  EXPECT_EQ(dialogs.LastOf(QStringLiteral("Information")), QStringLiteral("No URLs in queue"));
  EXPECT_EQ(dialogs.LastOf(QStringLiteral("Nothing")), QString());
  EXPECT_EQ(dialogs.CountOf(QStringLiteral("InputQuery")), 3);
}

TEST(FakeDesktop, RecordsRequestsInOrderAndAnswersAsTold) {
  testsupport::FakeDesktop desktop;
  // Only StartProgram is told to fail; OpenPath and RequestPowerOff answer true, and the failed
  // start is still recorded.
  desktop.startProgramResult = false;
  EXPECT_TRUE(desktop.OpenPath(QStringLiteral("/tmp/dl/")));
  EXPECT_FALSE(desktop.StartProgram(QStringLiteral("/bin/prog"),
                                    {QStringLiteral("/tmp/dl/a b.zip"), QStringLiteral("-x")}));
  EXPECT_TRUE(desktop.RequestPowerOff());
  ASSERT_EQ(desktop.startedPrograms.size(), 1u);
  EXPECT_EQ(desktop.startedPrograms[0].arguments,
            (QStringList{QStringLiteral("/tmp/dl/a b.zip"), QStringLiteral("-x")}));
  EXPECT_EQ(desktop.powerOffRequests, 1);
  EXPECT_EQ(desktop.log,
            (std::vector<QString>{QStringLiteral("OpenPath: /tmp/dl/"),
                                  QStringLiteral("StartProgram: /bin/prog | /tmp/dl/a b.zip | -x"),
                                  QStringLiteral("RequestPowerOff")}));
}

}  // namespace
