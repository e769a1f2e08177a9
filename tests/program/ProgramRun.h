// The real program run headless from its command line, in a temporary home of
// its own (settings, password key, queue and history, download directory).
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include "app/store/HistoryFile.h"
#include "tests/support/TestFiles.h"

namespace programtest {

using testsupport::ReadFile;

inline const QString kProgram = QStringLiteral(VEXTORO_BINARY_DIR "/app/vextoro");

// The folders of a home of its own under `root`: home, config/qmv, xdgdata,
// runtime (mode 0700), data and dl, made here.
inline void MakeProgramHome(const QString& root) {
  for (const char* sub : {"home", "config/qmv", "xdgdata", "runtime", "data", "dl"})
    QDir(root).mkpath(QLatin1String(sub));
  QFile::setPermissions(QDir(root).filePath(QStringLiteral("runtime")),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The environment of a program run in that home: offscreen, no display, its
// data directory data/, no real power-off.
inline QProcessEnvironment ProgramHomeEnvironment(const QString& root) {
  const QDir dir(root);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) env.remove(QLatin1String(name));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
  env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("xdgdata")));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
  env.insert(QStringLiteral("VEXTORO_DATA_DIR"), dir.filePath(QStringLiteral("data")));
  env.insert(QStringLiteral("VEXTORO_POWEROFF_COMMAND"), QStringLiteral("/bin/false"));
  return env;
}

class ProgramRun {
 public:
  ProgramRun() {
    for (const char* sub : {"config", "xdgdata", "runtime", "data", "dl"})
      QDir(m_dir.path()).mkpath(QLatin1String(sub));
    QFile::setPermissions(Path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }

  QString Path(const char* relative) const { return m_dir.filePath(QLatin1String(relative)); }
  QString DownloadDir() const { return Path("dl") + QLatin1Char('/'); }
  QString Ini() const { return Path("config/qmv/Vextoro.ini"); }

  // The program's environment: this home, no display, `powerOffCommand` for a power-off.
  QProcessEnvironment Environment(const QString& powerOffCommand = QStringLiteral("/bin/false")) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), Path("config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), Path("xdgdata"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), Path("runtime"));
    env.insert(QStringLiteral("VEXTORO_DATA_DIR"), Path("data"));
    env.insert(QStringLiteral("VEXTORO_POWEROFF_COMMAND"), powerOffCommand);
    return env;
  }

  // Writes the URL list and starts `process` as the program on it: the Save As
  // dialog off, downloads into DownloadDir(), `switches` before "--START_QUEUE".
  void StartProgram(QProcess& process, const QList<QByteArray>& urls, const QStringList& switches,
                    const QString& powerOffCommand = QStringLiteral("/bin/false")) {
    QFile list(Path("list.txt"));
    EXPECT_TRUE(list.open(QIODevice::WriteOnly));
    for (const QByteArray& url : urls) list.write(url + "\n");
    list.close();

    QStringList arguments = {QStringLiteral("--DISABLE_SAVE_DIALOG"),
                             QStringLiteral("--DEFAULT_DIR:") + DownloadDir(),
                             QStringLiteral("--LOAD_QUEUE_FILE:") + Path("list.txt")};
    arguments += switches;
    arguments += QStringLiteral("--START_QUEUE");
    process.setProcessEnvironment(Environment(powerOffCommand));
    process.start(kProgram, arguments);
  }

  // StartProgram, expecting the program to end by itself. Returns its exit
  // code, -1 on a hang.
  int RunProgram(const QList<QByteArray>& urls, const QStringList& switches,
                 const QString& powerOffCommand = QStringLiteral("/bin/false")) {
    QProcess process;
    StartProgram(process, urls, switches, powerOffCommand);
    EXPECT_TRUE(process.waitForStarted(10000));
    if (!process.waitForFinished(120000)) {
      process.kill();
      process.waitForFinished(5000);
      ADD_FAILURE() << "the program did not end by itself";
      return -1;
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    m_stderr = process.readAllStandardError();
    return process.exitCode();
  }

  // What the last run wrote on stderr.
  QByteArray LastStderr() const { return m_stderr; }

  // The status text of each history row, by URL.
  QMap<QByteArray, QByteArray> History() const {
    const app::HistoryDecodeResult decoded = app::DecodeHistory(ReadFile(Path("data/Vextoro.history")));
    EXPECT_EQ(decoded.outcome, app::HistoryDecodeResult::Outcome::Ok);
    QMap<QByteArray, QByteArray> statuses;
    for (const app::HistoryRow& row : decoded.rows) statuses[row.caption] = row.subItems.value(0);
    return statuses;
  }

 private:
  QTemporaryDir m_dir;
  QByteArray m_stderr;
};

}  // namespace programtest
