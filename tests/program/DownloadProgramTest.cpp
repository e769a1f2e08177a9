// The real program, headless and driven by its command line only, downloading
// from a loopback nginx.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "tests/program/ProgramRun.h"
#include "tests/support/EventPump.h"
#include "tests/support/NginxFixture.h"

namespace {

using programtest::ReadFile;
using testsupport::NginxFixture;

class DownloadProgram : public ::testing::Test, protected programtest::ProgramRun {
 protected:
  static void SetUpTestSuite() {
    nginx = new NginxFixture;
    // Files are created only if nginx started. Otherwise SetUp fails every test with nginx's
    // error.
    if (nginx->Start()) {
      nginx->CreateFile(QStringLiteral("files/a.bin"), 100000);
      // 3145745 bytes, larger than the other two files.
      nginx->CreateFile(QStringLiteral("files/b.bin"), 3 * 1024 * 1024 + 17);
      nginx->CreateFile(QStringLiteral("files/c.bin"), 50000);
    }
  }
  static void TearDownTestSuite() {
    delete nginx;
    nginx = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(nginx->Running()) << nginx->Error().toStdString(); }

  static NginxFixture* nginx;
};

NginxFixture* DownloadProgram::nginx = nullptr;

TEST_F(DownloadProgram, DownloadsResumesRecordsAndExitsWhenTheQueueIsDone) {
  // Part of c.bin is on disk already and is continued.
  {
    QFile partial(DownloadDir() + QStringLiteral("c.bin"));
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    // The first 12345 bytes of c.bin's pattern. With --ENABLE_RESUME the rest of its 50000 bytes
    // comes as a 206, which history records as resumed.
    partial.write(NginxFixture::Pattern(0, 12345));
  }
  const QByteArray a = nginx->Url("/files/a.bin");
  const QByteArray b = nginx->Url("/files/b.bin");
  const QByteArray c = nginx->Url("/files/c.bin");
  const QByteArray missing = nginx->Url("/files/missing.bin");
  // The third argument fills the same place as the power-off command in the shutdown test.
  // Shutdown is not enabled here.
  ASSERT_EQ(RunProgram({a, missing, b, c},
                       {QStringLiteral("--ENABLE_RESUME"), QStringLiteral("--ENABLE_EXIT_WHEN_DONE")},
                       QStringLiteral("/bin/false")),
            0);

  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("a.bin")), NginxFixture::Pattern(0, 100000));
  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("b.bin")),
            NginxFixture::Pattern(0, 3 * 1024 * 1024 + 17));
  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("c.bin")), NginxFixture::Pattern(0, 50000));
  // The 404 leaves no file behind.
  EXPECT_FALSE(QFileInfo::exists(DownloadDir() + QStringLiteral("missing.bin")));
  const QMap<QByteArray, QByteArray> history = History();
  EXPECT_EQ(history.value(a), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(history.value(b), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(history.value(c), QByteArray("206 - Resumed successfully"));
  EXPECT_EQ(history.value(missing), QByteArray("Failed: 404 Not Found"));
  // Exactly one row per queued URL.
  EXPECT_EQ(history.size(), 4);
  EXPECT_EQ(ReadFile(Path("data/Vextoro.queue")), QByteArray());
}

TEST_F(DownloadProgram, TheExternalProgramGetsThePathAsOneArgumentAndAFailedStartIsSaid) {
  // The name has spaces, a word starting with "--" and a '%'. In the URL, %20 is a space and %25
  // is '%'.
  nginx->CreateFile(QStringLiteral("files/a --evil %d b.bin"), 1000);
  const QByteArray url = nginx->Url("/files/a%20--evil%20%25d%20b.bin");
  const QString recorder = Path("record.sh");
  {
    QFile f(recorder);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Writes the argument count, then each argument on its own line, to a temp file. The rename
    // then makes the .args file appear complete or not at all.
    f.write("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
  }
  QFile::setPermissions(recorder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const auto configure = [&](const QString& program) {
    QSettings settings(Ini(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("RunProg"), QStringLiteral("True"));
    settings.setValue(QStringLiteral("ExtRunProg"), program);
    // "%s" is quoted, while %f is bare; the expected record shows both becoming exactly one
    // argument each.
    settings.setValue(QStringLiteral("RunArgs"), QStringLiteral("\"%s\" %f"));
  };
  const QString path = DownloadDir() + QStringLiteral("a --evil %d b.bin");

  configure(recorder);
  ASSERT_EQ(RunProgram({url}, {QStringLiteral("--ENABLE_EXIT_WHEN_DONE")}), 0);
  EXPECT_TRUE(
      testsupport::PumpUntil([&] { return QFileInfo::exists(recorder + QStringLiteral(".args")); }, 10000));
  // Two arguments: the full path, then the bare name. Spaces, "--evil" and "%d" pass through
  // unsplit and unsubstituted.
  EXPECT_EQ(ReadFile(recorder + QStringLiteral(".args")),
            "2\n" + QFile::encodeName(path) + "\na --evil %d b.bin\n");

  const QString missing = Path("no-such-program");
  // A path with nothing at it, so the external program cannot start.
  configure(missing);
  ASSERT_EQ(RunProgram({url}, {QStringLiteral("--ENABLE_EXIT_WHEN_DONE")}), 0);
  // The download is still recorded as a success; only stderr reports the failed start.
  EXPECT_EQ(History().value(url), QByteArray("200 - Downloaded successfully"));
  EXPECT_TRUE(LastStderr().contains("vextoro: The external program \"" + QFile::encodeName(missing) +
                                    "\" could not be started.\n"))
      << LastStderr().constData();
}

TEST_F(DownloadProgram, ShutDownWhenDoneRunsThePowerOffCommandAndExits) {
  const QString marker = Path("powered-off");
  const QString script = Path("poweroff.sh");
  {
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The script touches its first argument, which leaves a marker file.
    f.write("#!/bin/sh\ntouch \"$1\"\n");
  }
  QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QByteArray a = nginx->Url("/files/a.bin");
  ASSERT_EQ(
      RunProgram({a},
                 {QStringLiteral("--ENABLE_SHUTDOWN_WHEN_DONE"), QStringLiteral("--ENABLE_EXIT_WHEN_DONE")},
                 script + QStringLiteral(" ") + marker),
      0);
  // The command is started, not waited for.
  EXPECT_TRUE(testsupport::PumpUntil([&] { return QFileInfo::exists(marker); }, 10000));
  EXPECT_EQ(History().value(a), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(ReadFile(Path("data/Vextoro.queue")), QByteArray());
}

}  // namespace
