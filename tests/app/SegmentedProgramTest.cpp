// The real program fetching one file over eight rate-limited connections from a
// loopback nginx, ended by SIGTERM in the middle and started again.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <signal.h>

#include "app/SegmentState.h"
#include "platform/MessageWait.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/NginxFixture.h"

namespace {

using programtest::ReadFile;
using testsupport::NginxFixture;

constexpr std::int64_t kSize = 16 * 1024 * 1024 + 4321;

class SegmentedProgram : public ::testing::Test, protected programtest::ProgramRun {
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
  const QString target = DownloadDir() + QStringLiteral("big.bin");
  const QString state = QFile::decodeName(app::SegmentStatePath(QFile::encodeName(target)));
  QProcess process;
  StartProgram(process, {url}, {QStringLiteral("--ENABLE_RESUME"), QStringLiteral("--CONNECTIONS:8")});
  ASSERT_TRUE(process.waitForStarted(10000));
  // Ended once the state has been saved and a fair share of the file is there.
  const std::int64_t deadline = platform::TickCountMs() + 30000;
  while (!(QFileInfo::exists(state) && QFileInfo(target).size() > kSize / 4) &&
         platform::TickCountMs() < deadline && process.state() != QProcess::NotRunning)
    process.waitForFinished(50);
  ASSERT_TRUE(QFileInfo::exists(state)) << process.readAllStandardError().constData();
  ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
  ASSERT_TRUE(process.waitForFinished(30000));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  ASSERT_TRUE(QFileInfo::exists(state));
  ASSERT_NE(ReadFile(target), NginxFixture::Pattern(0, kSize));
  app::SegmentState saved;
  QString reason;
  ASSERT_EQ(app::LoadSegmentState(QFile::encodeName(target), saved, reason), app::SegmentStateLoad::Loaded)
      << reason.toStdString();
  std::int64_t done = 0;
  for (const app::SegmentPart& part : saved.parts) done += part.written;
  // nginx logs a request once it has ended on its side.
  const std::int64_t logDeadline = platform::TickCountMs() + 10000;
  while (LoggedGets("/slow/big.bin") < 8 && platform::TickCountMs() < logDeadline) QThread::msleep(50);
  const std::int64_t sentBeforeKill = BodyBytesSent("/slow/big.bin");

  // The queue kept the entry.
  ASSERT_EQ(RunProgram({}, {QStringLiteral("--ENABLE_EXIT_WHEN_DONE")}), 0);
  EXPECT_TRUE(ReadFile(target) == NginxFixture::Pattern(0, kSize));
  EXPECT_FALSE(QFileInfo::exists(state));
  EXPECT_EQ(History().value(url), QByteArray("206 - Resumed successfully"));
  // The restart asked only for what the state did not count as written.
  const std::int64_t sent = BodyBytesSent("/slow/big.bin");
  RecordProperty("body_bytes_sent", static_cast<int>(sent));
  EXPECT_LE(sent - sentBeforeKill, kSize - done + kSize / 64) << sent - sentBeforeKill << " " << done;
  // Both runs together fetched little more than the file. The rest is what the
  // kernel held unread when the connections were ended: on a quiet machine a
  // few hundred KiB, but the program saves its queue and history before it
  // stops the transfer, and on a busy disk nginx fills the buffers meanwhile
  // (at most about a second of each connection's rate).
  EXPECT_GE(sent, kSize);
  EXPECT_LE(sent, kSize + 8 * 1024 * 1024) << sent;
}

}  // namespace
