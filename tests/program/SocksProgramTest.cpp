// The real program, headless, downloading HTTP and FTP entries through real
// SOCKS proxies set from its command line: microsocks (SOCKS 5 with a login,
// https too)
// and dante (SOCKS 4, and the way to an HTTP proxy).
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "tests/program/ProgramRun.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/SocksProxyFixture.h"
#include "tests/support/SquidFixture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VsftpdFixture.h"

namespace {

using programtest::ReadFile;
using testsupport::NginxFixture;
using testsupport::Pattern;
using testsupport::SocksProxyFixture;
using testsupport::SquidFixture;
using testsupport::TestCertificates;
using testsupport::VsftpdFixture;

class SocksProgram : public ::testing::Test, protected programtest::ProgramRun {
 protected:
  static void SetUpTestSuite() {
    certs = new TestCertificates;
    qputenv("VEXTORO_CA_FILE", certs->CaFile().toUtf8());  // the program inherits it
    tlsNginx = new NginxFixture;
    tlsNginx->EnableTls(certs->Loopback().cert, certs->Loopback().key);
    if (tlsNginx->Start()) tlsNginx->CreateFile(QStringLiteral("files/s.bin"), 150000);
    nginx = new NginxFixture;
    if (nginx->Start()) nginx->CreateFile(QStringLiteral("files/h.bin"), 200000);
    vsftpd = new VsftpdFixture;
    vsftpd->CreateFile(QStringLiteral("pub/f.bin"), 300000);
    vsftpd->Start();
    microsocks = new SocksProxyFixture(SocksProxyFixture::Kind::Microsocks);
    microsocks->RequireLogin("sockuser", "S0ck:pass");
    microsocks->Start();
    dante = new SocksProxyFixture(SocksProxyFixture::Kind::Dante);
    dante->Start();
    squid = new SquidFixture(SquidFixture::Scheme::None);
    squid->Start();
  }
  static void TearDownTestSuite() {
    delete squid;
    delete dante;
    delete microsocks;
    delete vsftpd;
    delete nginx;
    delete tlsNginx;
    delete certs;
    qunsetenv("VEXTORO_CA_FILE");
  }
  void SetUp() override {
    ASSERT_TRUE(certs->Ok()) << certs->Error().toStdString();
    ASSERT_TRUE(tlsNginx->Running()) << tlsNginx->Error().toStdString();
    ASSERT_TRUE(nginx->Running()) << nginx->Error().toStdString();
    ASSERT_TRUE(vsftpd->Running()) << vsftpd->Error().toStdString();
    ASSERT_TRUE(microsocks->Running()) << microsocks->Error().toStdString();
    ASSERT_TRUE(dante->Running()) << dante->Error().toStdString();
    ASSERT_TRUE(squid->Running()) << squid->Error().toStdString();
  }

  static QStringList SocksSwitches(const SocksProxyFixture& proxy, const char* level,
                                   const QString& user = {}, const QString& password = {}) {
    return {QStringLiteral("--ENABLE_SOCKS_PROXY"),
            QStringLiteral("--SOCKS_PROXY_HOST:127.0.0.1"),
            QStringLiteral("--SOCKS_PROXY_PORT:") + QString::number(proxy.Port()),
            QStringLiteral("--SOCKS_PROXY_LEVEL:") + QLatin1String(level),
            QStringLiteral("--SOCKS_PROXY_USER:") + user,
            QStringLiteral("--SOCKS_PROXY_PASS:") + password,
            QStringLiteral("--ENABLE_EXIT_WHEN_DONE")};
  }
  static QByteArray FtpUrl() {
    return vsftpd->Url(QFile::encodeName(vsftpd->ServerPath(QStringLiteral("pub/f.bin"))));
  }
  QByteArray Downloaded(const char* name) const { return ReadFile(DownloadDir() + QLatin1String(name)); }
  void Forget(const char* name) const { QFile::remove(DownloadDir() + QLatin1String(name)); }

  static TestCertificates* certs;
  static NginxFixture* tlsNginx;
  static NginxFixture* nginx;
  static VsftpdFixture* vsftpd;
  static SocksProxyFixture* microsocks;
  static SocksProxyFixture* dante;
  static SquidFixture* squid;
};

TestCertificates* SocksProgram::certs = nullptr;
NginxFixture* SocksProgram::tlsNginx = nullptr;
NginxFixture* SocksProgram::nginx = nullptr;
VsftpdFixture* SocksProgram::vsftpd = nullptr;
SocksProxyFixture* SocksProgram::microsocks = nullptr;
SocksProxyFixture* SocksProgram::dante = nullptr;
SquidFixture* SocksProgram::squid = nullptr;

TEST_F(SocksProgram, Socks5WithALoginCarriesHttpHttpsAndFtpAndAWrongPasswordStopsThem) {
  const QByteArray http = nginx->Url("/files/h.bin");
  const QByteArray https = tlsNginx->Url("/files/s.bin");
  const QByteArray ftp = FtpUrl();
  ASSERT_EQ(RunProgram({http, https, ftp}, SocksSwitches(*microsocks, "5", QStringLiteral("sockuser"),
                                                         QStringLiteral("S0ck:pass")) +
                                               QStringList{QStringLiteral("--ENABLE_HTTPS")}),
            0);
  EXPECT_EQ(History().value(http), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(History().value(https), QByteArray("200 - Downloaded successfully"));
  EXPECT_TRUE(Downloaded("s.bin") == Pattern(0, 150000));
  EXPECT_EQ(History().value(ftp), QByteArray("Downloaded successfully"));
  EXPECT_TRUE(Downloaded("h.bin") == Pattern(0, 200000));
  EXPECT_TRUE(Downloaded("f.bin") == Pattern(0, 300000));
  // Stored at once, the password sealed.
  const QSettings ini(Ini(), QSettings::IniFormat);
  EXPECT_EQ(ini.value(QStringLiteral("SocksProxy")).toString(), QStringLiteral("True"));
  EXPECT_EQ(ini.value(QStringLiteral("SPLevel")).toString(), QStringLiteral("5"));
  EXPECT_FALSE(ReadFile(Ini()).contains("S0ck"));

  // The same proxy refuses a wrong password: the items fail, nothing goes
  // around it, and the files stay as they were.
  Forget("h.bin");
  Forget("s.bin");
  Forget("f.bin");
  ASSERT_EQ(RunProgram({http, https, ftp}, {QStringLiteral("--SOCKS_PROXY_PASS:wrong"),
                                            QStringLiteral("--ENABLE_EXIT_WHEN_DONE")}),
            0);
  EXPECT_NE(History().value(http), QByteArray("200 - Downloaded successfully"));
  EXPECT_NE(History().value(https), QByteArray("200 - Downloaded successfully"));
  EXPECT_FALSE(QFileInfo::exists(DownloadDir() + QStringLiteral("s.bin")));
  EXPECT_NE(History().value(ftp), QByteArray("Downloaded successfully"));
  EXPECT_FALSE(QFileInfo::exists(DownloadDir() + QStringLiteral("h.bin")));
  EXPECT_NE(Downloaded("f.bin"), Pattern(0, 300000));
}

TEST_F(SocksProgram, Socks4CarriesHttpAndFtpAndTheWayToTheHttpProxy) {
  const QByteArray http = nginx->Url("/files/h.bin");
  const QByteArray ftp = FtpUrl();
  ASSERT_EQ(RunProgram({http, ftp}, SocksSwitches(*dante, "4", QStringLiteral("bob"))), 0);
  EXPECT_EQ(History().value(http), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(History().value(ftp), QByteArray("Downloaded successfully"));
  EXPECT_TRUE(Downloaded("h.bin") == Pattern(0, 200000));
  EXPECT_TRUE(Downloaded("f.bin") == Pattern(0, 300000));
  const QString nginxPort = QStringLiteral(".%1").arg(nginx->Port());
  EXPECT_TRUE(dante->Log().contains(nginxPort)) << dante->Log().toStdString();

  // With the HTTP proxy on too, dante carries the connection to squid.
  Forget("h.bin");
  ASSERT_EQ(RunProgram({http},
                       {QStringLiteral("--ENABLE_HTTP_PROXY"), QStringLiteral("--HTTP_PROXY_HOST:127.0.0.1"),
                        QStringLiteral("--HTTP_PROXY_PORT:") + QString::number(squid->Port()),
                        QStringLiteral("--ENABLE_EXIT_WHEN_DONE")}),
            0);
  EXPECT_EQ(History().value(http), QByteArray("200 - Downloaded successfully"));
  EXPECT_TRUE(Downloaded("h.bin") == Pattern(0, 200000));
  EXPECT_TRUE(squid->AccessLog().contains(QLatin1String("/files/h.bin"))) << squid->AccessLog().toStdString();
  EXPECT_TRUE(dante->Log().contains(QStringLiteral(".%1").arg(squid->Port()))) << dante->Log().toStdString();
}

}  // namespace
