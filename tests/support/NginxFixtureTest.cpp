/*
 * Checks NginxFixture against a running nginx. A suite-wide instance serves pattern files and an
 * added redirect, which the tests read over a raw TWSocket. Standalone tests start instances of
 * their own to probe the listening families with curl and to confirm that the process is gone
 * after destruction. The shared instance is started once in SetUpTestSuite, and each test asserts
 * in SetUp that it runs, so a failed start shows Error() in every test.
 */
#include "tests/support/NginxFixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "platform/MessageWait.h"
#include "platform/net/WSocket.h"

namespace {

using testsupport::NginxFixture;

class NginxFixtureTest : public ::testing::Test {
 protected:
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
    socket.OnSessionConnected = [&](platform::TWSocket* s, int error) {
      EXPECT_EQ(error, 0);
      // HTTP/1.0 makes nginx close the connection after the answer, and that close is what ends
      // the wait below.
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
    const std::int64_t end = platform::TickCountMs() + 10000;
    while (!closed && platform::TickCountMs() < end) platform::WaitForMessage(20);
    EXPECT_TRUE(closed);
    return answer;
  }

  static NginxFixture* nginx;
};

NginxFixture* NginxFixtureTest::nginx = nullptr;

TEST_F(NginxFixtureTest, ServesACreatedFileWithItsPattern) {
  // 3 MiB plus 17 bytes, 3145745 in all, so the size is not a round block.
  const std::int64_t size = 3 * 1024 * 1024 + 17;
  ASSERT_FALSE(nginx->CreateFile(QStringLiteral("sub/file.bin"), size).isEmpty());
  const QByteArray answer = Fetch(QByteArrayLiteral("/sub/file.bin"));
  ASSERT_TRUE(answer.startsWith("HTTP/1.1 200 OK\r\n")) << answer.left(200).toStdString();
  EXPECT_TRUE(answer.contains("\r\nContent-Length: " + QByteArray::number(size) + "\r\n"));
  // The body starts after the blank line that ends the headers.
  const qsizetype bodyAt = answer.indexOf("\r\n\r\n") + 4;
  EXPECT_TRUE(answer.mid(bodyAt) == NginxFixture::Pattern(0, size));
  EXPECT_EQ(nginx->Url(QByteArrayLiteral("/x")),
            "http://127.0.0.1:" + QByteArray::number(nginx->Port()) + "/x");
}

TEST_F(NginxFixtureTest, AddedLocationsAreInEffect) {
  const QByteArray answer = Fetch(QByteArrayLiteral("/r1"));
  EXPECT_TRUE(answer.startsWith("HTTP/1.1 302 ")) << answer.left(200).toStdString();
  // The relative target /r2 is expected back as a full URL carrying nginx's own port.
  EXPECT_TRUE(
      answer.contains("\r\nLocation: http://127.0.0.1:" + QByteArray::number(nginx->Port()) + "/r2\r\n"))
      << answer.left(400).toStdString();
}

// What curl fetches from url ("-g": brackets are an IPv6 host); empty on failure.
QByteArray CurlGet(const QByteArray& url) {
  QProcess curl;
  curl.start(QStringLiteral("curl"), {QStringLiteral("-sSfg"), QStringLiteral("--max-time"),
                                      QStringLiteral("30"), QString::fromUtf8(url)});
  // curl's --max-time of 30 s ends it well inside this 60 s wait; -f turns an HTTP error into a
  // non-zero exit, so any failure yields an empty result.
  if (!curl.waitForFinished(60000) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
    curl.kill();
    return QByteArray();
  }
  return curl.readAllStandardOutput();
}

TEST(NginxFixture, ListensOnTheLoopbackOfEachFamilyItIsGiven) {
  struct Case {
    NginxFixture::Family family;
    bool onIpv4;
    bool onIpv6;
    const char* urlStart;
  };
  // Ipv4 alone is the shared instance's default; Both is expected to give an IPv4 URL.
  const Case cases[] = {
      {NginxFixture::Family::Ipv6, false, true, "http://[::1]:"},
      {NginxFixture::Family::Both, true, true, "http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.urlStart);
    NginxFixture nginx;
    nginx.SetFamily(c.family);
    // Files go under the document root, which exists from construction, so this works before
    // Start.
    nginx.CreateFile(QStringLiteral("f.bin"), 5000);
    ASSERT_TRUE(nginx.Start()) << nginx.Error().toStdString();
    EXPECT_TRUE(nginx.Url("/f.bin").startsWith(c.urlStart));
    // On a family nginx does not listen on, curl fails, the empty result differs from the pattern,
    // and the comparison yields false.
    EXPECT_EQ(CurlGet(nginx.UrlWithHost("127.0.0.1", "/f.bin")) == NginxFixture::Pattern(0, 5000), c.onIpv4);
    EXPECT_EQ(CurlGet(nginx.UrlWithHost("[::1]", "/f.bin")) == NginxFixture::Pattern(0, 5000), c.onIpv6);
  }
}

TEST(NginxFixture, StopLeavesNoProcessBehind) {
  pid_t pid = -1;
  {
    NginxFixture own;
    ASSERT_TRUE(own.Start()) << own.Error().toStdString();
    QFile pidFile(own.Prefix() + QStringLiteral("/logs/nginx.pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    pid = pidFile.readAll().trimmed().toInt();
    ASSERT_GT(pid, 0);
    // Signal 0 only tests whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // errno is cleared so the check below sees only what kill set.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
