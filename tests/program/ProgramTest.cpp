/*
 * Runs the built program as a child process in a temporary home for each test. The tests check
 * four things: what survives runs ended by SIGTERM, the exit status when a file can't be saved,
 * the message when there is no display, and a headless queue run that gets past an unreadable
 * list. The Program fixture makes the folders and builds an environment that points the XDG
 * variables and VEXTORO_DATA_DIR at them. RunUntilStartedThenTerminate waits for start-up to
 * rewrite PopUpDialog in the ini before it sends SIGTERM. Tests seed the ini, queue and history
 * files first and compare their bytes after each run.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <csignal>

#include "app/store/HistoryFile.h"
#include "platform/MessageWait.h"
#include "platform/SettingsStore.h"
#include "tests/support/TestFiles.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

const QString kProgram = QStringLiteral(VEXTORO_BINARY_DIR "/app/vextoro");

class Program : public ::testing::Test {
 protected:
  Program() {
    for (const char* sub : {"config/qmv", "xdgdata", "runtime", "data"})
      QDir(dir.path()).mkpath(QLatin1String(sub));
    // The runtime folder is made owner-only, as an XDG runtime directory is expected to be.
    QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }

  QString Ini() const { return dir.filePath(QStringLiteral("config/qmv/Vextoro.ini")); }
  QString Data(const char* name) const { return dir.filePath(QStringLiteral("data/") + QLatin1String(name)); }

  // With `withDisplay` false no platform is set and no display is inherited, so the program has
  // nothing to show a window on. With true it gets the offscreen platform.
  QProcessEnvironment Environment(bool withDisplay) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM is removed as well, so a value inherited from the test's own environment
    // can't give the program a display.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
      env.remove(QLatin1String(name));
    if (withDisplay) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("xdgdata")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("VEXTORO_DATA_DIR"), dir.filePath(QStringLiteral("data")));
    return env;
  }

  // Runs the program until start-up has written "PopUpDialog" (removed from the
  // store beforehand), then ends it with SIGTERM. Returns the exit status.
  int RunUntilStartedThenTerminate() {
    // Dropping the value makes start-up write it again: the sign that it is up.
    QSettings(Ini(), QSettings::IniFormat).remove(QStringLiteral("PopUpDialog"));
    QProcess process;
    process.setProcessEnvironment(Environment(true));
    process.start(kProgram, {});
    EXPECT_TRUE(process.waitForStarted(10000));
    const std::int64_t deadline = platform::TickCountMs() + 30000;
    // Polls every 50 ms for up to 30 s and stops early if the program has already ended, which the
    // check below then reports together with its stderr.
    while (!ReadFile(Ini()).contains("PopUpDialog") && platform::TickCountMs() < deadline) {
      process.waitForFinished(50);
      if (process.state() == QProcess::NotRunning) break;
    }
    EXPECT_TRUE(ReadFile(Ini()).contains("PopUpDialog")) << process.readAllStandardError().constData();
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    EXPECT_TRUE(process.waitForFinished(30000));
    // NormalExit means the program caught SIGTERM and chose its own exit code; it was not killed
    // by the signal.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return process.exitCode();
  }

  QTemporaryDir dir;
};

// Two start-and-SIGTERM runs over the same home: the first may normalise the queue, and the second
// must leave the queue, history and ini byte for byte as the first left them.
TEST_F(Program, KeepsSettingsQueueAndHistoryAcrossRunsEndedBySigterm) {
  {
    platform::TRegIniFile store(Ini());
    store.WriteString(QStringLiteral("DefaultDL"), QStringLiteral("/srv/downloads/"));
    store.WriteString(QStringLiteral("AutoResume"), QStringLiteral("True"));
    // Top and Left are window geometry that the program may rewrite, so only Top being non-empty
    // is checked afterwards.
    store.WriteString(QStringLiteral("Top"), QStringLiteral("44"));
    store.WriteString(QStringLiteral("Left"), QStringLiteral("33"));
  }
  // Lone LF and CR come back as CR LF; bytes that are not UTF-8 come back unchanged.
  WriteFile(Data("Vextoro.queue"),
            QByteArray("http://127.0.0.1/a\nftp://127.0.0.1/\xff\xfe\r\n\r\ndup\rdup"));
  // The second row has a byte that is not UTF-8, a number of 5 and three sub-items, one of them
  // empty, so the byte comparison shows whether the row is kept exactly.
  const QByteArray history =
      app::EncodeHistory({{"http://127.0.0.1/a", 0, {"200 - Downloaded successfully", "/srv/downloads/a"}},
                          {"http://127.0.0.1/\x80", 5, {"odd", "", "third"}}});
  WriteFile(Data("Vextoro.history"), history);

  ASSERT_EQ(RunUntilStartedThenTerminate(), 0);
  const QByteArray queueAfterFirst = ReadFile(Data("Vextoro.queue"));
  EXPECT_EQ(queueAfterFirst,
            QByteArray("http://127.0.0.1/a\r\nftp://127.0.0.1/\xff\xfe\r\n\r\ndup\r\ndup\r\n"));
  EXPECT_EQ(ReadFile(Data("Vextoro.history")), history);
  const QByteArray iniAfterFirst = ReadFile(Ini());
  {
    platform::TRegIniFile store(Ini());
    EXPECT_EQ(store.ReadString(QStringLiteral("DefaultDL"), QString()), QStringLiteral("/srv/downloads/"));
    EXPECT_EQ(store.ReadString(QStringLiteral("AutoResume"), QString()), QStringLiteral("True"));
    EXPECT_EQ(store.ReadString(QStringLiteral("PopUpDialog"), QString()), QStringLiteral("True"));
    EXPECT_FALSE(store.ReadString(QStringLiteral("Top"), QString()).isEmpty());
  }

  ASSERT_EQ(RunUntilStartedThenTerminate(), 0);
  EXPECT_EQ(ReadFile(Data("Vextoro.queue")), queueAfterFirst);
  EXPECT_EQ(ReadFile(Data("Vextoro.history")), history);
  EXPECT_EQ(ReadFile(Ini()), iniAfterFirst);
}

TEST_F(Program, UnwritableFileAtSigtermEndsWithStatusOne) {
  // A folder where the history file should be makes saving at SIGTERM fail, and that failure must
  // give exit status 1.
  ASSERT_TRUE(QDir(dir.filePath(QStringLiteral("data"))).mkdir(QStringLiteral("Vextoro.history")));
  EXPECT_EQ(RunUntilStartedThenTerminate(), 1);
}

TEST_F(Program, WithoutADisplaySaysSoAndExitsWithOne) {
  QProcess process;
  process.setProcessEnvironment(Environment(false));
  process.start(kProgram, {});
  ASSERT_TRUE(process.waitForFinished(30000));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 1);
  const QByteArray err = process.readAllStandardError();
  EXPECT_TRUE(err.contains("no display")) << err.constData();
  // The message about the missing display must be exactly one line.
  EXPECT_EQ(err.count('\n'), 1) << err.constData();
}

TEST_F(Program, HeadlessRunGoesPastAListThatCannotBeRead) {
  // The entry fails at once ("URL contains no file!"), so the run and the program end.
  WriteFile(dir.filePath(QStringLiteral("list.txt")), "http://127.0.0.1:1/\n");
  QDir(dir.path()).mkdir(QStringLiteral("dl"));
  QProcess process;
  process.setProcessEnvironment(Environment(true));
  // The first --LOAD_QUEUE_FILE names a folder, which can't be read as a list. The second names
  // the real list, so the run must report once and go on.
  process.start(kProgram, {QStringLiteral("--LOAD_QUEUE_FILE:") + dir.path(),
                           QStringLiteral("--LOAD_QUEUE_FILE:") + dir.filePath(QStringLiteral("list.txt")),
                           QStringLiteral("--DISABLE_SAVE_DIALOG"),
                           QStringLiteral("--DEFAULT_DIR:") + dir.filePath(QStringLiteral("dl/")),
                           QStringLiteral("--ENABLE_EXIT_WHEN_DONE"), QStringLiteral("--START_QUEUE")});
  ASSERT_TRUE(process.waitForStarted(10000));
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished(5000);
    FAIL() << "the program did not end by itself";
  }
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0);
  const QByteArray err = process.readAllStandardError();
  EXPECT_EQ(err.count("--LOAD_QUEUE_FILE: cannot read"), 1) << err.constData();
  const app::HistoryDecodeResult history = app::DecodeHistory(ReadFile(Data("Vextoro.history")));
  ASSERT_EQ(history.rows.size(), 1);
  EXPECT_EQ(history.rows[0].subItems.value(0), QByteArray("URL contains no file!"));
  // After the entry has been processed it is gone from the queue, so the saved queue is empty.
  EXPECT_EQ(ReadFile(Data("Vextoro.queue")), QByteArray());
}

}  // namespace
