// The real program, headless and driven by its command line only, downloading
// from a loopback nginx.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "app/HistoryFile.h"
#include "tests/support/EventPump.h"
#include "tests/support/NginxFixture.h"

namespace {

using testsupport::NginxFixture;

// The path is joined at compile time from the build directory macro, so the test always runs the
// executable built alongside it.
const QString kProgram = QStringLiteral(VEXTORO_BINARY_DIR "/app/vextoro");

// The "<missing>" sentinel keeps an absent file from comparing equal to an expected empty file,
// such as the emptied queue file checked at the end of the first test.
QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

class DownloadProgram : public ::testing::Test {
 protected:
  // One nginx serves the whole suite. If it does not start, no files are created, and each test
  // then stops in SetUp with the fixture's error text.
  static void SetUpTestSuite() {
    nginx = new NginxFixture;
    if (nginx->Start()) {
      nginx->CreateFile(QStringLiteral("files/a.bin"), 100000);
      // A size of 3 MiB plus 17 bytes is not a round multiple, so a transfer that drops or pads
      // its last partial block shows up.
      nginx->CreateFile(QStringLiteral("files/b.bin"), 3 * 1024 * 1024 + 17);
      nginx->CreateFile(QStringLiteral("files/c.bin"), 50000);
    }
  }
  static void TearDownTestSuite() {
    delete nginx;
    nginx = nullptr;
  }

  // The temporary directory member is built before this body runs, so each test gets fresh config,
  // data, runtime and download folders for the environment in Run to point at.
  DownloadProgram() {
    for (const char* sub : {"config", "xdgdata", "runtime", "data", "dl"})
      QDir(dir.path()).mkpath(QLatin1String(sub));
    // The XDG base directory rules require the runtime directory to be accessible only by its
    // owner, so it is set to owner read, write and execute.
    QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }

  void SetUp() override { ASSERT_TRUE(nginx->Running()) << nginx->Error().toStdString(); }

  QString Path(const char* relative) const { return dir.filePath(QLatin1String(relative)); }
  // The trailing slash lets callers append a file name directly, as in DownloadDir() + "c.bin",
  // and is passed as is to --DEFAULT_DIR:.
  QString DownloadDir() const { return Path("dl") + QLatin1Char('/'); }

  // Writes the URL list and runs the program with `switches` around it; the
  // program is expected to end by itself. Returns its exit code, -1 on a hang.
  int Run(const QList<QByteArray>& urls, const QStringList& switches, const QString& powerOffCommand) {
    QFile list(Path("list.txt"));
    // EXPECT is used rather than ASSERT, because gtest's ASSERT macros only work in functions that
    // return void.
    EXPECT_TRUE(list.open(QIODevice::WriteOnly));
    for (const QByteArray& url : urls) list.write(url + "\n");
    list.close();

    // Dropping the display variables and forcing the offscreen platform keeps the program off any
    // real screen. The XDG and VEXTORO variables keep its settings, history and queue inside the
    // temporary directory.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), Path("config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), Path("xdgdata"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), Path("runtime"));
    env.insert(QStringLiteral("VEXTORO_DATA_DIR"), Path("data"));
    env.insert(QStringLiteral("VEXTORO_POWEROFF_COMMAND"), powerOffCommand);

    QStringList arguments = {QStringLiteral("--DISABLE_SAVE_DIALOG"),
                             QStringLiteral("--DEFAULT_DIR:") + DownloadDir(),
                             QStringLiteral("--LOAD_QUEUE_FILE:") + Path("list.txt")};
    arguments += switches;
    // --START_QUEUE goes last, after the queue file has been loaded and the caller's switches have
    // been given.
    arguments += QStringLiteral("--START_QUEUE");
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(kProgram, arguments);
    EXPECT_TRUE(process.waitForStarted(10000));
    // After two minutes the process is killed and -1 is returned, which fails the callers'
    // ASSERT_EQ(..., 0) as well as adding its own failure.
    if (!process.waitForFinished(120000)) {
      process.kill();
      process.waitForFinished(5000);
      ADD_FAILURE() << "the program did not end by itself";
      return -1;
    }
    // A crash gives CrashExit, and then the exit code means nothing, so the status is checked
    // before the code is returned.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return process.exitCode();
  }

  // The status text of each history row, by URL.
  QMap<QByteArray, QByteArray> History() const {
    // Rows are keyed by their caption, the URL, and hold their first sub item, the status text. A
    // row without sub items maps to an empty array, and a repeated URL keeps its last row.
    const app::HistoryDecodeResult decoded = app::DecodeHistory(ReadFile(Path("data/Vextoro.history")));
    EXPECT_EQ(decoded.outcome, app::HistoryDecodeResult::Outcome::Ok);
    QMap<QByteArray, QByteArray> statuses;
    for (const app::HistoryRow& row : decoded.rows) statuses[row.caption] = row.subItems.value(0);
    return statuses;
  }

  static NginxFixture* nginx;
  QTemporaryDir dir;
};

NginxFixture* DownloadProgram::nginx = nullptr;

TEST_F(DownloadProgram, DownloadsResumesRecordsAndExitsWhenTheQueueIsDone) {
  // Part of c.bin is on disk already and is continued.
  {
    QFile partial(DownloadDir() + QStringLiteral("c.bin"));
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    // The file holds the first 12345 bytes of the expected content, so a correct resume must fetch
    // only the rest and end with all 50000 bytes.
    partial.write(NginxFixture::Pattern(0, 12345));
  }
  const QByteArray a = nginx->Url("/files/a.bin");
  const QByteArray b = nginx->Url("/files/b.bin");
  const QByteArray c = nginx->Url("/files/c.bin");
  const QByteArray missing = nginx->Url("/files/missing.bin");
  // The queue mixes three real files with one that nginx answers with 404. --ENABLE_EXIT_WHEN_DONE
  // is what makes the program end by itself.
  ASSERT_EQ(
      Run({a, missing, b, c}, {QStringLiteral("--ENABLE_RESUME"), QStringLiteral("--ENABLE_EXIT_WHEN_DONE")},
          QStringLiteral("/bin/false")),
      0);

  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("a.bin")), NginxFixture::Pattern(0, 100000));
  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("b.bin")),
            NginxFixture::Pattern(0, 3 * 1024 * 1024 + 17));
  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("c.bin")), NginxFixture::Pattern(0, 50000));
  // A failed request must not leave a file behind.
  EXPECT_FALSE(QFileInfo::exists(DownloadDir() + QStringLiteral("missing.bin")));
  const QMap<QByteArray, QByteArray> history = History();
  EXPECT_EQ(history.value(a), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(history.value(b), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(history.value(c), QByteArray("206 - Resumed successfully"));
  EXPECT_EQ(history.value(missing), QByteArray("Failed: 404 Not Found"));
  // Four rows, one per queued URL, with no duplicates or extra rows.
  EXPECT_EQ(history.size(), 4);
  // An empty queue file, rather than a missing one, shows that the finished queue was saved as
  // empty.
  EXPECT_EQ(ReadFile(Path("data/Vextoro.queue")), QByteArray());
}

TEST_F(DownloadProgram, ShutDownWhenDoneRunsThePowerOffCommandAndExits) {
  const QString marker = Path("powered-off");
  const QString script = Path("poweroff.sh");
  {
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The script only creates the file named by its argument, so the marker proves that the
    // power-off command ran with the argument given in the environment variable.
    f.write("#!/bin/sh\ntouch \"$1\"\n");
  }
  QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QByteArray a = nginx->Url("/files/a.bin");
  ASSERT_EQ(
      Run({a}, {QStringLiteral("--ENABLE_SHUTDOWN_WHEN_DONE"), QStringLiteral("--ENABLE_EXIT_WHEN_DONE")},
          script + QStringLiteral(" ") + marker),
      0);
  // The command is started, not waited for.
  EXPECT_TRUE(testsupport::PumpUntil([&] { return QFileInfo::exists(marker); }, 10000));
  EXPECT_EQ(History().value(a), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(ReadFile(Path("data/Vextoro.queue")), QByteArray());
}

}  // namespace
