// The real program, headless: one running copy per data directory, later starts
// handing their command lines to it, and where a first start saves files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <functional>
#include <memory>

#include "app/store/HistoryFile.h"
#include "platform/MessageWait.h"
#include "tests/program/ProgramRun.h"
#include "tests/support/TestFiles.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

using programtest::kProgram;
using programtest::ReadFile;

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
  const std::int64_t deadline = platform::TickCountMs() + timeoutMs;
  while (!done()) {
    if (platform::TickCountMs() > deadline) return false;
    QThread::msleep(50);
  }
  return true;
}

class OneCopy : public ::testing::Test {
 protected:
  OneCopy() {
    for (const char* sub : {"home", "config/qmv", "xdgdata", "runtime", "data", "dl"})
      QDir(dir.path()).mkpath(QLatin1String(sub));
    QFile::setPermissions(Path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  ~OneCopy() override {
    for (auto& process : processes) {
      if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
      }
    }
  }

  QString Path(const char* relative) const { return dir.filePath(QLatin1String(relative)); }
  QString Ini() const { return Path("config/qmv/Vextoro.ini"); }
  QByteArray Queue() const { return ReadFile(Path("data/Vextoro.queue")); }
  QString Stored(const char* name) const {
    return QSettings(Ini(), QSettings::IniFormat).value(QLatin1String(name)).toString();
  }

  QProcessEnvironment Environment(bool withDisplay = true) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
      env.remove(QLatin1String(name));
    if (withDisplay) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), Path("home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), Path("config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), Path("xdgdata"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), Path("runtime"));
    env.insert(QStringLiteral("VEXTORO_DATA_DIR"), Path("data"));
    env.insert(QStringLiteral("VEXTORO_POWEROFF_COMMAND"), QStringLiteral("/bin/false"));
    return env;
  }

  // Starts a copy and returns once its start-up has written the settings
  // (PopUpDialog is removed beforehand, so its return says the window is up).
  QProcess* StartRunningCopy(const QStringList& arguments = {}) {
    QSettings(Ini(), QSettings::IniFormat).remove(QStringLiteral("PopUpDialog"));
    QProcess* process = Start(arguments, Environment());
    EXPECT_TRUE(WaitFor(
        [&] { return ReadFile(Ini()).contains("PopUpDialog") || process->state() == QProcess::NotRunning; }));
    EXPECT_EQ(process->state(), QProcess::Running) << process->readAllStandardError().constData();
    return process;
  }

  QProcess* Start(const QStringList& arguments, const QProcessEnvironment& env) {
    processes.push_back(std::make_unique<QProcess>());
    QProcess* process = processes.back().get();
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(dir.path());
    process->start(kProgram, arguments);
    EXPECT_TRUE(process->waitForStarted(10000));
    return process;
  }

  // Runs a later start to its end; its exit code (-1 when it did not end).
  int RunLaterStart(const QStringList& arguments, bool withDisplay = true) {
    QProcess* process = Start(arguments, Environment(withDisplay));
    if (!process->waitForFinished(30000)) return -1;
    EXPECT_TRUE(process->readAllStandardError().isEmpty());
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  }

  static int Terminate(QProcess* process) {
    ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
    EXPECT_TRUE(process->waitForFinished(30000));
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  }

  QTemporaryDir dir;
  std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(OneCopy, ALaterStartHandsItsUrlsAndSwitchesInOrderToTheRunningCopy) {
  QProcess* running = StartRunningCopy({QStringLiteral("http://127.0.0.1:1/first.bin")});
  ASSERT_TRUE(WaitFor([&] { return Queue() == "http://127.0.0.1:1/first.bin\r\n"; }));
  WriteFile(Path("list.txt"), "ftp://127.0.0.1:1/listed.bin\n");

  // Without a display too: handing over needs none. The list is named relative
  // to the later start's folder, and blanks around a URL are dropped.
  EXPECT_EQ(
      RunLaterStart({QStringLiteral(" http://127.0.0.1:1/second.bin "), QStringLiteral("--ENABLE_RESUME"),
                     QStringLiteral("--LOAD_QUEUE_FILE:list.txt"), QStringLiteral("--DISABLE_RESUME"),
                     QStringLiteral("--enable_resume"), QStringLiteral("http://127.0.0.1:1/first.bin")},
                    false),
      0);
  const QByteArray expected =
      "http://127.0.0.1:1/first.bin\r\nhttp://127.0.0.1:1/second.bin\r\nftp://127.0.0.1:1/listed.bin\r\n";
  EXPECT_TRUE(WaitFor([&] { return Queue() == expected; })) << Queue().constData();
  EXPECT_EQ(Stored("AutoResume"), QStringLiteral("True"));

  // The running copy is the only one to write the queue file, at exit too.
  EXPECT_EQ(Terminate(running), 0);
  EXPECT_EQ(Queue(), expected);
}

TEST_F(OneCopy, AHandedStartQueueRunsTheQueueInTheRunningCopy) {
  QProcess* running = StartRunningCopy({QStringLiteral("--DISABLE_SAVE_DIALOG"),
                                        QStringLiteral("--DEFAULT_DIR:") + Path("dl") + QLatin1Char('/')});
  // Nothing listens on port 1: the entry fails at once, and the run ends.
  EXPECT_EQ(RunLaterStart({QStringLiteral("http://127.0.0.1:1/x.bin"), QStringLiteral("--START_QUEUE")}), 0);
  ASSERT_TRUE(WaitFor([&] {
    return app::DecodeHistory(ReadFile(Path("data/Vextoro.history"))).rows.size() == 1 && Queue().isEmpty();
  })) << Queue().constData();
  const app::HistoryRow row = app::DecodeHistory(ReadFile(Path("data/Vextoro.history"))).rows[0];
  EXPECT_EQ(row.caption, QByteArray("http://127.0.0.1:1/x.bin"));
  EXPECT_FALSE(row.subItems.value(0).isEmpty());
  EXPECT_EQ(running->state(), QProcess::Running);
  EXPECT_EQ(Terminate(running), 0);
}

TEST_F(OneCopy, ACopyThatDiedLeavesNothingThatBlocksTheNextStart) {
  QProcess* crashed = StartRunningCopy();
  ::kill(static_cast<pid_t>(crashed->processId()), SIGKILL);
  ASSERT_TRUE(crashed->waitForFinished(10000));
  // Its socket file is still there; the next start runs as the only copy.
  QProcess* next = StartRunningCopy({QStringLiteral("http://127.0.0.1:1/after.bin")});
  EXPECT_TRUE(WaitFor([&] { return Queue() == "http://127.0.0.1:1/after.bin\r\n"; }));
  EXPECT_EQ(Terminate(next), 0);
}

TEST_F(OneCopy, HelpAndVersionStayWithTheLaterStart) {
  QProcess* running = StartRunningCopy();
  QProcess* help =
      Start({QStringLiteral("http://127.0.0.1:1/h.bin"), QStringLiteral("--help")}, Environment());
  ASSERT_TRUE(help->waitForFinished(30000));
  EXPECT_EQ(help->exitCode(), 0);
  EXPECT_TRUE(help->readAllStandardOutput().startsWith("Usage: vextoro"));
  QThread::msleep(1500);  // a handed URL would be saved by now
  EXPECT_EQ(Queue(), QByteArray("<missing>"));
  EXPECT_EQ(Terminate(running), 0);
}

TEST_F(OneCopy, AFirstStartSavesIntoTheUsersDownloadDirectoryUnlessOneWasChosen) {
  struct Case {
    const char* userDirs;  // user-dirs.dirs, or nullptr
    const char* stored;    // a DefaultDL stored before, or nullptr
    QString expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, Path("home/Downloads/")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched files\"\n", nullptr, Path("home/Fetched files/")},
      // Emptied on purpose: stays empty, and the start refusal says so.
      {nullptr, "", QString()},
      {nullptr, "/srv/chosen/", QStringLiteral("/srv/chosen/")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.toStdString());
    QFile::remove(Ini());
    QFile::remove(Path("config/user-dirs.dirs"));
    QDir(Path("home")).removeRecursively();
    QDir().mkpath(Path("home"));
    if (c.userDirs) WriteFile(Path("config/user-dirs.dirs"), c.userDirs);
    if (c.stored)
      QSettings(Ini(), QSettings::IniFormat).setValue(QStringLiteral("DefaultDL"), QLatin1String(c.stored));
    EXPECT_EQ(Terminate(StartRunningCopy()), 0);
    EXPECT_EQ(Stored("DefaultDL"), c.expected);
    if (!c.stored) {
      EXPECT_TRUE(QFileInfo(c.expected).isDir());
    }
  }
}

}  // namespace
