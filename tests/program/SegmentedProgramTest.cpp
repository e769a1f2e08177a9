// The real program fetching one file over eight rate-limited connections, from
// a loopback nginx and from a loopback vsftpd, ended by SIGTERM in the middle
// and started again.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <signal.h>

#include <functional>

#include "app/download/segmented/SegmentState.h"
#include "platform/MessageWait.h"
#include "tests/program/ProgramRun.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VsftpdFixture.h"

namespace {

using programtest::ReadFile;
using testsupport::NginxFixture;
using testsupport::VsftpdFixture;

constexpr std::int64_t kSize = 16 * 1024 * 1024 + 4321;

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const std::int64_t deadline = platform::TickCountMs() + timeoutMs;
  while (!done() && platform::TickCountMs() < deadline) QThread::msleep(50);
  return done();
}

class KilledMidRun : public ::testing::Test, protected programtest::ProgramRun {
 protected:
  QString Target() const { return DownloadDir() + QStringLiteral("big.bin"); }
  QString StatePath() const { return QFile::decodeName(app::SegmentStatePath(QFile::encodeName(Target()))); }

  // Starts the program on `url` with eight connections and resume on, ends it
  // with SIGTERM once its state has been saved and a fair share of the file is
  // there, and checks that it kept its parts. `done`: the bytes the saved state
  // counts as written.
  void StartAndKill(const QByteArray& url, std::int64_t& done) {
    QProcess process;
    StartProgram(process, {url}, {QStringLiteral("--ENABLE_RESUME"), QStringLiteral("--CONNECTIONS:8")});
    ASSERT_TRUE(process.waitForStarted(10000));
    // The target is sized at the start: only the saved state tells the progress.
    const std::int64_t deadline = platform::TickCountMs() + 30000;
    while (SavedDone() <= kSize / 4 && platform::TickCountMs() < deadline &&
           process.state() != QProcess::NotRunning)
      process.waitForFinished(50);
    ASSERT_GT(SavedDone(), kSize / 4) << process.readAllStandardError().constData();
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    ASSERT_NE(ReadFile(Target()), testsupport::Pattern(0, kSize));
    done = SavedDone();
    ASSERT_GT(done, kSize / 4);
    ASSERT_LT(done, kSize);
  }

  // The bytes the state file counts as written, -1 without a readable one.
  std::int64_t SavedDone() const {
    app::SegmentState saved;
    QString reason;
    if (app::LoadSegmentState(QFile::encodeName(Target()), saved, reason) != app::SegmentStateLoad::Loaded)
      return -1;
    std::int64_t done = 0;
    for (const app::SegmentPart& part : saved.parts) done += part.written;
    return done;
  }

  // The restart (the queue kept the entry) finishes the file from its parts.
  void RestartToTheEnd(const QByteArray& url, const QByteArray& successText) {
    ASSERT_EQ(RunProgram({}, {QStringLiteral("--ENABLE_EXIT_WHEN_DONE")}), 0);
    EXPECT_TRUE(ReadFile(Target()) == testsupport::Pattern(0, kSize));
    EXPECT_FALSE(QFileInfo::exists(StatePath()));
    EXPECT_EQ(History().value(url), successText);
  }

  // The restart asked only for what the state did not count as written, and
  // both runs together fetched little more than the file. The rest is what the
  // kernel held unread when the connections were ended: on a quiet machine a
  // few hundred KiB, but the program saves its queue and history before it
  // stops the transfer, and on a busy disk the server fills the buffers
  // meanwhile (at most about a second of each connection's rate).
  // `overshootPerPart`: what a server may send beyond the end of each of the
  // restart's eight parts before the connection is closed (a range ends where
  // asked, a RETR only at the end of the file).
  void ExpectLittleMoreThanTheFileSent(std::int64_t sentBeforeKill, std::int64_t sent, std::int64_t done,
                                       std::int64_t overshootPerPart) {
    RecordProperty("bytes_sent", static_cast<int>(sent));
    EXPECT_LE(sent - sentBeforeKill, kSize - done + kSize / 64 + 8 * overshootPerPart)
        << sent - sentBeforeKill << " " << done;
    EXPECT_GE(sent, kSize);
    EXPECT_LE(sent, kSize + 8 * 1024 * 1024) << sent;
  }
};

class SegmentedProgram : public KilledMidRun {
 protected:
  static void SetUpTestSuite() {
    nginx = new NginxFixture;
    nginx->AddLocation("location /slow/ { limit_rate 1m; }");
    if (nginx->Start()) nginx->CreateFile(QStringLiteral("slow/big.bin"), kSize);
  }
  static void TearDownTestSuite() {
    delete nginx;
    nginx = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(nginx->Running()) << nginx->Error().toStdString(); }

  // The body bytes nginx has sent for GET requests of `path`, from its access log.
  static std::int64_t BodyBytesSent(const QByteArray& path) {
    std::int64_t sent = 0;
    for (const QByteArray& line :
         ReadFile(nginx->Prefix() + QStringLiteral("/logs/access.log")).split('\n')) {
      const QByteArray request = "\"GET " + path + " ";
      const int at = line.indexOf(request);
      if (at < 0) continue;
      const int afterRequest = line.indexOf("\" ", at + request.size());
      const QList<QByteArray> fields = line.mid(afterRequest + 2).split(' ');
      sent += fields.value(1).toLongLong();
    }
    return sent;
  }

  static int LoggedGets(const QByteArray& path) {
    return static_cast<int>(
        ReadFile(nginx->Prefix() + QStringLiteral("/logs/access.log")).count("\"GET " + path + " "));
  }

  static NginxFixture* nginx;
};

NginxFixture* SegmentedProgram::nginx = nullptr;

TEST_F(SegmentedProgram, SigtermMidRunThenARestartContinuesEveryPart) {
  const QByteArray url = nginx->Url("/slow/big.bin");
  std::int64_t done = 0;
  ASSERT_NO_FATAL_FAILURE(StartAndKill(url, done));
  // nginx logs a request once it has ended on its side.
  WaitFor([] { return LoggedGets("/slow/big.bin") >= 8; }, 10000);
  const std::int64_t sentBeforeKill = BodyBytesSent("/slow/big.bin");

  ASSERT_NO_FATAL_FAILURE(RestartToTheEnd(url, "206 - Resumed successfully"));
  ExpectLittleMoreThanTheFileSent(sentBeforeKill, BodyBytesSent("/slow/big.bin"), done, 0);
}

class SegmentedFtpProgram : public KilledMidRun {
 protected:
  static constexpr std::int64_t kRate = 256 * 1024;

  static void SetUpTestSuite() {
    vsftpd = new VsftpdFixture;
    // Bytes per second of each session, so that the run lasts long enough to be killed.
    vsftpd->SetOption("anon_max_rate", QByteArray::number(kRate));
    vsftpd->CreateFile(QStringLiteral("pub/big.bin"), kSize);
    vsftpd->Start();
  }
  static void TearDownTestSuite() {
    delete vsftpd;
    vsftpd = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(vsftpd->Running()) << vsftpd->Error().toStdString(); }

  // The bytes vsftpd has sent of big.bin over all transfers, whole ones and
  // cut ones, from its transfer log ("<date: 5 fields> <seconds> <host> <bytes> <file> ...").
  static std::int64_t BytesSent() {
    std::int64_t sent = 0;
    for (const QString& line : vsftpd->TransferLog().split(QLatin1Char('\n'))) {
      const QStringList fields = line.simplified().split(QLatin1Char(' '));
      if (fields.size() > 8 && fields[8].endsWith(QStringLiteral("/big.bin"))) sent += fields[7].toLongLong();
    }
    return sent;
  }
  // vsftpd writes a transfer's line when the transfer has ended on its side:
  // waits until every RETR it was sent has its line.
  static bool EveryTransferLogged() {
    return WaitFor(
        [] {
          const int retrs = vsftpd->ServerLog().count(QStringLiteral("\"RETR "));
          return retrs > 0 && vsftpd->TransferLog().count(QLatin1Char('\n')) == retrs;
        },
        10000);
  }

  static VsftpdFixture* vsftpd;
};

VsftpdFixture* SegmentedFtpProgram::vsftpd = nullptr;

TEST_F(SegmentedFtpProgram, SigtermMidRunThenARestartContinuesEveryPart) {
  const QByteArray url = vsftpd->Url("/pub/big.bin");
  std::int64_t done = 0;
  ASSERT_NO_FATAL_FAILURE(StartAndKill(url, done));
  EXPECT_TRUE(EveryTransferLogged()) << vsftpd->ServerLog().toStdString();
  const std::int64_t sentBeforeKill = BytesSent();
  // Eight sessions took parts.
  EXPECT_GE(vsftpd->ServerLog().count(QStringLiteral("\"RETR ")), 8);

  ASSERT_NO_FATAL_FAILURE(RestartToTheEnd(url, "Downloaded successfully"));
  EXPECT_TRUE(EveryTransferLogged()) << vsftpd->ServerLog().toStdString();
  // vsftpd writes ahead in blocks of 64 KiB at the session's rate: a cut part
  // costs at most about a second of that rate beyond its end.
  ExpectLittleMoreThanTheFileSent(sentBeforeKill, BytesSent(), done, kRate);
}

}  // namespace
