// The real FTP servers that the FTP tests run against: each fixture starts,
// serves passive and active transfers, logs, and leaves no process behind.
// curl and a raw control connection are the clients here.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <vector>

#include "tests/support/EventPump.h"
#include "tests/support/FtpProxyFixture.h"
#include "tests/support/PyftpdFixture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VsftpdFixture.h"

namespace {

using testsupport::FtpProxyFixture;
using testsupport::Pattern;
using testsupport::PyftpdFixture;
using testsupport::VsftpdFixture;

struct CurlResult {
  int exitCode = -1;
  QByteArray output;
  QByteArray errors;
};

// curl with a time limit.
CurlResult Curl(const QStringList& arguments) {
  QProcess curl;
  curl.start(
      QStringLiteral("curl"),
      QStringList{QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("30")} + arguments);
  CurlResult result;
  if (!curl.waitForFinished(60000)) {
    curl.kill();
    curl.waitForFinished();
    return result;
  }
  result.exitCode = curl.exitStatus() == QProcess::NormalExit ? curl.exitCode() : -1;
  result.output = curl.readAllStandardOutput();
  result.errors = curl.readAllStandardError();
  return result;
}

QString Text(const QByteArray& bytes) { return QString::fromUtf8(bytes); }

// PASV, or PORT with the control connection's address (not EPSV or EPRT).
QStringList ModeArguments(bool active) {
  return active ? QStringList{QStringLiteral("-P"), QStringLiteral("-"), QStringLiteral("--disable-eprt")}
                : QStringList{QStringLiteral("--disable-epsv")};
}

// A blocking control connection that reads whole replies (multi-line ones too).
class Control {
 public:
  explicit Control(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{10, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Control() { ::close(m_fd); }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The next whole reply, or what arrived before the peer closed or went silent.
  QByteArray Reply() {
    QByteArray reply;
    for (;;) {
      const QByteArray line = Line();
      reply += line;
      if (line.isEmpty() || (line.size() >= 4 && line[3] == ' ' && line.left(3) == reply.left(3)))
        return reply;
    }
  }
  QByteArray Command(const QByteArray& line) {
    const QByteArray bytes = line + "\r\n";
    if (!m_connected || ::send(m_fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL) != bytes.size())
      return {};
    return Reply();
  }

 private:
  QByteArray Line() {
    for (;;) {
      const qsizetype end = m_buffer.indexOf('\n');
      if (end >= 0) {
        const QByteArray line = m_buffer.left(end + 1);
        m_buffer.remove(0, end + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = m_connected ? ::recv(m_fd, chunk, sizeof chunk, 0) : -1;
      if (n <= 0) return std::exchange(m_buffer, QByteArray());
      m_buffer.append(chunk, n);
    }
  }

  int m_fd;
  bool m_connected = false;
  QByteArray m_buffer;
};

// Whether pid is gone (or a zombie that only waits to be reaped).
bool Gone(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray line = stat.readAll();
  return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
}

constexpr std::int64_t kBigSize = (std::int64_t{5} << 30) + 7;

// The number after prefix on the line of log that holds text.
pid_t PidBefore(const QString& log, const QString& prefix, const QString& text) {
  for (const QString& line : log.split(QLatin1Char('\n'))) {
    const qsizetype at = line.indexOf(prefix);
    if (at >= 0 && line.contains(text))
      return line.mid(at + prefix.size()).section(QLatin1Char(']'), 0, 0).toInt();
  }
  return -1;
}

class VsftpdFixtureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ftp = new VsftpdFixture;
    ftp->CreateFile(QStringLiteral("pub/a.bin"), 300000);
    ftp->PutFile(QStringLiteral("hello.txt"), "hello\r\n");
    ftp->CreateDirectory(QStringLiteral("pub/empty"));
    ftp->CreateSparseFile(QStringLiteral("big.bin"), kBigSize);
    ftp->Start();
  }
  static void TearDownTestSuite() {
    delete ftp;
    ftp = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ftp->Running()) << ftp->Error().toStdString(); }

  static VsftpdFixture* ftp;
};

VsftpdFixture* VsftpdFixtureTest::ftp = nullptr;

TEST_F(VsftpdFixtureTest, ServesAnonymousDownloadsPassiveAndActive) {
  for (const bool active : {false, true}) {
    SCOPED_TRACE(active ? "active" : "passive");
    const CurlResult got = Curl(ModeArguments(active) << Text(ftp->Url("/pub/a.bin")));
    ASSERT_EQ(got.exitCode, 0) << got.errors.toStdString();
    EXPECT_TRUE(got.output == Pattern(0, 300000));
  }
  EXPECT_TRUE(ftp->WaitForLog(QStringLiteral("OK DOWNLOAD: Client \"127.0.0.1\", \"%1\", 300000 bytes")
                                  .arg(ftp->ServerPath(QStringLiteral("pub/a.bin")))))
      << ftp->ServerLog().toStdString();
  EXPECT_TRUE(ftp->ServerLog().contains(QLatin1String("\"PORT 127,0,0,1,")));
  EXPECT_TRUE(ftp->TransferLog().contains(QLatin1String(" 300000 ")));
  // The passive port lies in the announced range.
  Control control(ftp->Port());
  EXPECT_TRUE(control.Reply().startsWith("220 "));
  EXPECT_EQ(control.Command("USER alice"), "530 This FTP server is anonymous only.\r\n");
  EXPECT_TRUE(control.Command("USER anonymous").startsWith("331 "));
  EXPECT_TRUE(control.Command("PASS guest@").startsWith("230 "));
  const QList<QByteArray> numbers =
      control.Command("PASV").split('(').value(1).split(')').value(0).split(',');
  ASSERT_EQ(numbers.size(), 6);
  EXPECT_EQ(numbers.mid(0, 4).join('.'), "127.0.0.1");
  const int passivePort = numbers[4].toInt() * 256 + numbers[5].toInt();
  EXPECT_GE(passivePort, ftp->PassiveMinPort());
  EXPECT_LE(passivePort, ftp->PassiveMaxPort());
}

TEST(VsftpdFixture, ServesOnIpv6LoopbackWithEpsvAndEprt) {
  VsftpdFixture ftp;
  ftp.ListenOnIpv6();
  ftp.CreateFile(QStringLiteral("pub/a.bin"), 100000);
  ASSERT_TRUE(ftp.Start()) << ftp.Error().toStdString();
  EXPECT_TRUE(ftp.Url("/pub/a.bin").startsWith("ftp://[::1]:"));
  // curl's default over IPv6 is EPSV; "-P -" makes it EPRT.
  for (const bool active : {false, true}) {
    SCOPED_TRACE(active ? "EPRT" : "EPSV");
    QStringList arguments{QStringLiteral("-g"), Text(ftp.Url("/pub/a.bin"))};
    if (active) arguments << QStringLiteral("-P") << QStringLiteral("-");
    const CurlResult got = Curl(arguments);
    ASSERT_EQ(got.exitCode, 0) << got.errors.toStdString();
    EXPECT_TRUE(got.output == Pattern(0, 100000));
  }
  EXPECT_TRUE(ftp.WaitForLog(QStringLiteral("OK DOWNLOAD: Client \"::1\""))) << ftp.ServerLog().toStdString();
  EXPECT_TRUE(ftp.ServerLog().contains(QLatin1String("\"EPSV\""))) << ftp.ServerLog().toStdString();
  EXPECT_TRUE(ftp.ServerLog().contains(QLatin1String("\"EPRT |2|::1|"))) << ftp.ServerLog().toStdString();
  // Nothing listens on 127.0.0.1 at that port.
  EXPECT_NE(Curl({Text(ftp.UrlWithHost("127.0.0.1", "/pub/a.bin"))}).exitCode, 0);
}

TEST_F(VsftpdFixtureTest, ListsResumesAndRefuses) {
  const CurlResult listing = Curl({QStringLiteral("--list-only"), Text(ftp->Url("/pub/"))});
  ASSERT_EQ(listing.exitCode, 0) << listing.errors.toStdString();
  EXPECT_EQ(QByteArray(listing.output).replace("\r\n", "\n"), "a.bin\nempty\n");
  const CurlResult tail =
      Curl({QStringLiteral("-r"), QStringLiteral("299000-"), Text(ftp->Url("/pub/a.bin"))});
  EXPECT_TRUE(tail.output == Pattern(299000, 1000));
  // A sparse file past 4 GiB takes no space and resumes beyond 32 bits.
  struct stat sparse {};
  ASSERT_EQ(::stat(QFile::encodeName(ftp->Root() + QStringLiteral("/big.bin")).constData(), &sparse), 0);
  EXPECT_EQ(sparse.st_size, kBigSize);
  EXPECT_LT(sparse.st_blocks, 64);
  const CurlResult sparseEnd =
      Curl({QStringLiteral("-r"), QStringLiteral("%1-").arg(kBigSize - 3), Text(ftp->Url("/big.bin"))});
  EXPECT_EQ(sparseEnd.output, QByteArray(3, '\0'));
  EXPECT_EQ(Curl({Text(ftp->Url("/missing.bin"))}).exitCode, 78);  // 550: no such file
  // Anonymous sessions may not write, and as root they run as a user that
  // cannot write the anonymous root either.
  QFile upload(QFile::decodeName(VEXTORO_SOURCE_DIR) + QStringLiteral("/README.md"));
  EXPECT_NE(Curl({QStringLiteral("-T"), upload.fileName(), Text(ftp->Url("/up.txt"))}).exitCode, 0);
  EXPECT_FALSE(QFile::exists(ftp->Root() + QStringLiteral("/up.txt")));
  if (ftp->Chrooted()) {
    struct stat root {};
    ASSERT_EQ(::stat(QFile::encodeName(ftp->Root()).constData(), &root), 0);
    EXPECT_EQ(root.st_uid, 0u);
    EXPECT_EQ(root.st_mode & 0777, 0755u);
  }
}

class PyftpdFixtureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    py = new PyftpdFixture;
    py->AddUser("alice", "pa:ss word");
    py->AllowAnonymous(QStringLiteral("pub"));
    py->Refuse("SIZE", "502 SIZE is switched off for this test.");
    py->CreateFile(QStringLiteral("pub/a.bin"), 200000);
    py->Start();
  }
  static void TearDownTestSuite() {
    delete py;
    py = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(py->Running()) << py->Error().toStdString(); }

  static QString AliceUrl(const QByteArray& path) {
    return Text("ftp://alice:pa%3Ass%20word@127.0.0.1:" + QByteArray::number(py->Port()) + path);
  }

  static PyftpdFixture* py;
};

PyftpdFixture* PyftpdFixtureTest::py = nullptr;

TEST_F(PyftpdFixtureTest, UserDownloadsAndUploadsPassiveAndActive) {
  for (const bool active : {false, true}) {
    SCOPED_TRACE(active ? "active" : "passive");
    const CurlResult got = Curl(ModeArguments(active) << AliceUrl("/pub/a.bin"));
    ASSERT_EQ(got.exitCode, 0) << got.errors.toStdString();
    EXPECT_TRUE(got.output == Pattern(0, 200000));
    QProcess curl;
    curl.start(QStringLiteral("curl"), ModeArguments(active) << QStringLiteral("-sS") << QStringLiteral("-T")
                                                             << QStringLiteral("-") << AliceUrl("/up.bin"));
    curl.write(Pattern(0, 70000));
    curl.closeWriteChannel();
    ASSERT_TRUE(curl.waitForFinished(60000));
    ASSERT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
    QFile uploaded(py->Root() + QStringLiteral("/up.bin"));
    ASSERT_TRUE(uploaded.open(QIODevice::ReadOnly));
    EXPECT_TRUE(uploaded.readAll() == Pattern(0, 70000));
  }
  EXPECT_TRUE(py->WaitForLog(QStringLiteral("<- PASV")));
  EXPECT_TRUE(py->Log().contains(QLatin1String("<- PORT 127,0,0,1,")));
  EXPECT_FALSE(py->Log().contains(QLatin1String("pa:ss word")));
}

TEST_F(PyftpdFixtureTest, RefusesWrongPasswordsAnonymousWritesAndTheChosenCommand) {
  Control control(py->Port());
  EXPECT_TRUE(control.Reply().startsWith("220 pyftpdlib "));
  EXPECT_EQ(control.Command("USER alice"), "331 Username ok, send password.\r\n");
  EXPECT_EQ(control.Command("PASS wrong"), "530 Authentication failed.\r\n");
  EXPECT_EQ(control.Command("USER anonymous"), "331 Username ok, send password.\r\n");
  EXPECT_TRUE(control.Command("PASS guest@").startsWith("230 "));
  EXPECT_EQ(control.Command("SIZE a.bin"), "502 SIZE is switched off for this test.\r\n");
  EXPECT_EQ(control.Command("MDTM a.bin").left(4), "213 ");
  EXPECT_EQ(control.Command("MKD new"), "550 Not enough privileges.\r\n");
  EXPECT_TRUE(py->WaitForLog(QStringLiteral("<- SIZE a.bin (refused)")));
}

TEST(FtpProxyFixture, CarriesALoginToVsftpd) {
  VsftpdFixture ftp;
  ftp.CreateFile(QStringLiteral("a.bin"), 150000);
  ASSERT_TRUE(ftp.Start()) << ftp.Error().toStdString();
  FtpProxyFixture proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Error().toStdString();

  Control control(proxy.Port());
  EXPECT_EQ(control.Reply(), "220 Test FTP proxy ready.\r\n");
  EXPECT_EQ(control.Command("USER " + FtpProxyFixture::ProxyUser("anonymous", ftp.Port())),
            "331 Please specify the password.\r\n");
  EXPECT_EQ(control.Command("PASS guest@"), "230 Login successful.\r\n");

  // curl sends the user name as it is once percent-decoded.
  const QString url = QStringLiteral("ftp://anonymous%40127.0.0.1%3A%1:guest@127.0.0.1:%2/a.bin")
                          .arg(ftp.Port())
                          .arg(proxy.Port());
  for (const bool active : {false, true}) {
    SCOPED_TRACE(active ? "active" : "passive");
    const CurlResult got = Curl(ModeArguments(active) << url);
    ASSERT_EQ(got.exitCode, 0) << got.errors.toStdString() << proxy.Log().toStdString();
    EXPECT_TRUE(got.output == Pattern(0, 150000));
  }
  EXPECT_TRUE(proxy.WaitForLog(QStringLiteral("dest 127.0.0.1:%1").arg(ftp.Port())))
      << proxy.Log().toStdString();
  EXPECT_TRUE(ftp.WaitForLog(QStringLiteral("OK DOWNLOAD")));
}

// Started again by the test below: starts every server, names their process
// ids in a file and dies as a crashing test program would.
TEST(FtpFixturesHelper, StartsServersAndDies) {
  const char* pidFile = std::getenv("VEXTORO_FIXTURE_PID_FILE");
  if (pidFile == nullptr) GTEST_SKIP() << "run by TestProgramDeathStopsEveryServer";
  VsftpdFixture ftp;
  PyftpdFixture py;
  FtpProxyFixture proxy;
  ASSERT_TRUE(ftp.Start() && py.Start() && proxy.Start());
  QFile file(QFile::decodeName(pidFile));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  for (const pid_t pid : {ftp.Pid(), py.Pid(), proxy.Pid()}) file.write(QByteArray::number(pid) + '\n');
  file.close();
  ::kill(::getpid(), SIGKILL);
}

TEST(FtpFixtures, TestProgramDeathStopsEveryServer) {
  QTemporaryDir dir;
  const QString pidFile = dir.filePath(QStringLiteral("pids"));
  QProcess helper;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("VEXTORO_FIXTURE_PID_FILE"), pidFile);
  helper.setProcessEnvironment(environment);
  helper.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--gtest_filter=FtpFixturesHelper.StartsServersAndDies")});
  ASSERT_TRUE(helper.waitForFinished(60000));
  EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit) << helper.readAll().toStdString();
  QFile file(pidFile);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << helper.readAll().toStdString();
  const QList<QByteArray> pids = file.readAll().trimmed().split('\n');
  ASSERT_EQ(pids.size(), 3);
  for (const QByteArray& pid : pids) {
    SCOPED_TRACE(pid.toStdString());
    EXPECT_TRUE(testsupport::PumpUntil([&] { return Gone(pid.toInt()); }, 10000));
  }
}

TEST(FtpFixtures, StopEndsOpenSessionsToo) {
  VsftpdFixture ftp;
  ASSERT_TRUE(ftp.Start()) << ftp.Error().toStdString();
  FtpProxyFixture proxy;
  proxy.SetDefaultServerPort(ftp.Port());
  ASSERT_TRUE(proxy.Start()) << proxy.Error().toStdString();
  // One session straight to vsftpd, one through the proxy (a plain USER
  // reaches its default server).
  Control direct(ftp.Port());
  Control proxied(proxy.Port());
  for (Control* control : {&direct, &proxied}) {
    EXPECT_TRUE(control->Reply().startsWith("220 "));
    EXPECT_TRUE(control->Command("USER anonymous").startsWith("331 "));
    EXPECT_TRUE(control->Command("PASS guest@").startsWith("230 "));
  }
  // Both name the processes that serve sessions in their logs.
  ASSERT_TRUE(proxy.WaitForLog(QStringLiteral("ftp-child [")));
  const pid_t proxySession = PidBefore(proxy.Log(), QStringLiteral("ftp-child ["), QStringLiteral("USER"));
  std::vector<pid_t> sessions{proxySession};
  for (const QString& line : ftp.ServerLog().split(QLatin1Char('\n')))
    if (line.contains(QLatin1String("OK LOGIN")))
      sessions.push_back(PidBefore(line, QStringLiteral("[pid "), QStringLiteral("OK LOGIN")));
  ASSERT_EQ(sessions.size(), 3u) << ftp.ServerLog().toStdString();
  for (const pid_t pid : sessions) ASSERT_FALSE(Gone(pid)) << pid;
  sessions.push_back(ftp.Pid());
  sessions.push_back(proxy.Pid());
  // vsftpd first: the proxy's session would otherwise end the one it holds.
  ftp.Stop();
  proxy.Stop();
  EXPECT_FALSE(ftp.Running());
  EXPECT_FALSE(proxy.Running());
  for (const pid_t pid : sessions)
    EXPECT_TRUE(testsupport::PumpUntil([&] { return Gone(pid); }, 10000)) << pid;
}

}  // namespace
