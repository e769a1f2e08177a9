/*
 * Checks the test web-server fixture end to end. One server is started for the whole suite with an
 * extra location that redirects /r1 to /r2. Each test fetches through a TWSocket driven by the
 * platform message wait: Fetch sends a bare GET from the connect callback, appends every received
 * chunk, and returns once the server closes or ten seconds pass. A separate test owns its own
 * fixture to check that destroying it ends the server process named in its pid file.
 */
#include "tests/support/NginxFixture.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "platform/MessageWait.h"
#include "platform/WSocket.h"

namespace {

using testsupport::NginxFixture;

class NginxFixtureTest : public ::testing::Test {
 protected:
  // Started once for all tests of the suite; SetUp then stops each test early with the fixture's
  // Error text if the server is not running.
  static void SetUpTestSuite() {
    nginx = new NginxFixture;
    nginx->AddLocation(QByteArrayLiteral("location /r1 { return 302 /r2; }"));
    nginx->Start();
  }
  static void TearDownTestSuite() {
    delete nginx;
    nginx = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(nginx->Running()) << nginx->Error().toStdString(); }

  // The whole answer to a GET of path, read with a TWSocket until the server closes.
  static QByteArray Fetch(const QByteArray& path) {
    platform::TWSocket socket;
    QByteArray answer;
    bool closed = false;
    // An HTTP/1.0 request without keep-alive makes the server close after answering, and that
    // close is the end-of-answer signal Fetch waits for.
    socket.OnSessionConnected = [&](platform::TWSocket* s, int error) {
      EXPECT_EQ(error, 0);
      s->SendStr("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    };
    socket.OnDataAvailable = [&](platform::TWSocket* s, int) {
      char buffer[65536];
      const std::int64_t n = s->Receive(buffer, sizeof buffer);
      if (n > 0) answer.append(buffer, static_cast<qsizetype>(n));
    };
    socket.OnSessionClosed = [&](platform::TWSocket*, int) { closed = true; };
    socket.SetAddr(QByteArrayLiteral("127.0.0.1"));
    socket.SetPort(QByteArray::number(nginx->Port()));
    socket.Connect();
    // The deadline is 10000 ms from now, and the loop rechecks closed after each wait of up to 20
    // ms.
    const std::int64_t end = platform::TickCountMs() + 10000;
    while (!closed && platform::TickCountMs() < end) platform::WaitForMessage(20);
    EXPECT_TRUE(closed);
    return answer;
  }

  static NginxFixture* nginx;
};

NginxFixture* NginxFixtureTest::nginx = nullptr;

TEST_F(NginxFixtureTest, ServesACreatedFileWithItsPattern) {
  // 3 MiB plus 17 bytes, 3145745 in all, so the body spans many 64 KiB reads and does not end on a
  // round boundary.
  const std::int64_t size = 3 * 1024 * 1024 + 17;
  ASSERT_FALSE(nginx->CreateFile(QStringLiteral("sub/file.bin"), size).isEmpty());
  const QByteArray answer = Fetch(QByteArrayLiteral("/sub/file.bin"));
  ASSERT_TRUE(answer.startsWith("HTTP/1.1 200 OK\r\n")) << answer.left(200).toStdString();
  EXPECT_TRUE(answer.contains("\r\nContent-Length: " + QByteArray::number(size) + "\r\n"));
  // The body starts 4 bytes after the blank line that ends the headers, and it must equal the
  // fixture's pattern from offset 0 for the whole size.
  const qsizetype bodyAt = answer.indexOf("\r\n\r\n") + 4;
  EXPECT_TRUE(answer.mid(bodyAt) == NginxFixture::Pattern(0, size));
  EXPECT_EQ(nginx->Url(QByteArrayLiteral("/x")),
            "http://127.0.0.1:" + QByteArray::number(nginx->Port()) + "/x");
}

TEST_F(NginxFixtureTest, AddedLocationsAreInEffect) {
  const QByteArray answer = Fetch(QByteArrayLiteral("/r1"));
  EXPECT_TRUE(answer.startsWith("HTTP/1.1 302 ")) << answer.left(200).toStdString();
  // The relative target /r2 comes back as an absolute URL on the fixture's own address and port.
  EXPECT_TRUE(
      answer.contains("\r\nLocation: http://127.0.0.1:" + QByteArray::number(nginx->Port()) + "/r2\r\n"))
      << answer.left(400).toStdString();
}

// This test owns a fixture of its own, so its server stops at the inner closing brace,
// independently of the suite's shared one.
TEST(NginxFixture, StopLeavesNoProcessBehind) {
  pid_t pid = -1;
  {
    NginxFixture own;
    ASSERT_TRUE(own.Start()) << own.Error().toStdString();
    QFile pidFile(own.Prefix() + QStringLiteral("/logs/nginx.pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    // The pid file sits under the fixture's prefix; kill with signal 0 sends nothing and only
    // tests that the process exists.
    pid = pidFile.readAll().trimmed().toInt();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // errno is cleared first so that ESRCH is known to come from this kill, which means no such
  // process remains after the destructor.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
