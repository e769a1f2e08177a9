// The real program downloading over IPv6: literal and named hosts, HTTP,
// HTTPS and FTP, direct and through an HTTP proxy or SOCKS 5, and a name of
// both families whose server listens on one only. Runs in a network namespace
// of its own, where the names come from tests/support/netns-hosts.
#include <gtest/gtest.h>

#include "tests/program/ProgramRun.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/OwnNetworkNamespace.h"
#include "tests/support/SocksProxyFixture.h"
#include "tests/support/SquidFixture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/VsftpdFixture.h"

namespace {

using programtest::ReadFile;
using testsupport::NginxFixture;
using testsupport::SocksProxyFixture;
using testsupport::SquidFixture;
using testsupport::TestCertificates;
using testsupport::VsftpdFixture;

// Byte count of every served f.bin, compared against NginxFixture::Pattern(0, kSize) after each
// download.
constexpr std::int64_t kSize = 300000;

class Ipv6Program : public ::testing::Test, protected programtest::ProgramRun {
 protected:
  // Outside its own network namespace this returns at once and leaves every pointer null. SetUp
  // then skips before touching them, and deleting the null pointers in TearDownTestSuite does
  // nothing.
  static void SetUpTestSuite() {
    if (!testsupport::InOwnNetworkNamespace()) return;
    certs = new TestCertificates;
    // Exported before any program run so the spawned program verifies the TLS server against the
    // test CA.
    qputenv("VEXTORO_CA_FILE", certs->CaFile().toUtf8());
    v6 = new NginxFixture;
    v6->SetFamily(NginxFixture::Family::Ipv6);
    // A file is created only when the server started. A failed start surfaces later in SetUp
    // through Running and Error.
    if (v6->Start()) v6->CreateFile(QStringLiteral("f.bin"), kSize);
    v6Tls = new NginxFixture;
    v6Tls->SetFamily(NginxFixture::Family::Ipv6);
    v6Tls->EnableTls(certs->Loopback().cert, certs->Loopback().key);
    if (v6Tls->Start()) v6Tls->CreateFile(QStringLiteral("f.bin"), kSize);
    // Only on 127.0.0.1: for dual.test, ::1 refuses the port.
    v4 = new NginxFixture;
    if (v4->Start()) v4->CreateFile(QStringLiteral("f.bin"), kSize);
    ftp = new VsftpdFixture;
    // The FTP server listens on IPv6, so the client must use the extended EPSV and EPRT commands
    // that the end of the test checks for.
    ftp->ListenOnIpv6();
    if (ftp->Start()) ftp->CreateFile(QStringLiteral("f.bin"), kSize);
    socks = new SocksProxyFixture(SocksProxyFixture::Kind::Microsocks);
    socks->Start();
    squid = new SquidFixture(SquidFixture::Scheme::None);
    squid->Start();
  }
  // Frees the fixtures in reverse order of creation, then removes the CA variable so later suites
  // do not inherit it.
  static void TearDownTestSuite() {
    delete squid;
    delete socks;
    delete ftp;
    delete v4;
    delete v6Tls;
    delete v6;
    delete certs;
    qunsetenv("VEXTORO_CA_FILE");
  }
  // The skip must come first: outside the namespace the static pointers are null.
  void SetUp() override {
    VEXTORO_SKIP_UNLESS_IN_OWN_NETWORK_NAMESPACE();
    ASSERT_TRUE(certs->Ok()) << certs->Error().toStdString();
    for (const NginxFixture* nginx : {v6, v6Tls, v4})
      ASSERT_TRUE(nginx->Running()) << nginx->Error().toStdString();
    ASSERT_TRUE(ftp->Running()) << ftp->Error().toStdString();
    ASSERT_TRUE(socks->Running()) << socks->Error().toStdString();
    ASSERT_TRUE(squid->Running()) << squid->Error().toStdString();
  }

  static TestCertificates* certs;
  static NginxFixture* v6;
  static NginxFixture* v6Tls;
  static NginxFixture* v4;
  static VsftpdFixture* ftp;
  static SocksProxyFixture* socks;
  static SquidFixture* squid;
};

TestCertificates* Ipv6Program::certs = nullptr;
NginxFixture* Ipv6Program::v6 = nullptr;
NginxFixture* Ipv6Program::v6Tls = nullptr;
NginxFixture* Ipv6Program::v4 = nullptr;
VsftpdFixture* Ipv6Program::ftp = nullptr;
SocksProxyFixture* Ipv6Program::socks = nullptr;
SquidFixture* Ipv6Program::squid = nullptr;

TEST_F(Ipv6Program, DownloadsWholeFilesOverEveryPath) {
  const QStringList exitWhenDone = {QStringLiteral("--ENABLE_EXIT_WHEN_DONE")};
  const QStringList socks5 = {QStringLiteral("--ENABLE_SOCKS_PROXY"),
                              QStringLiteral("--SOCKS_PROXY_HOST:127.0.0.1"),
                              QStringLiteral("--SOCKS_PROXY_PORT:") + QString::number(socks->Port()),
                              QStringLiteral("--SOCKS_PROXY_LEVEL:5")};
  const QStringList httpProxy = {QStringLiteral("--ENABLE_HTTP_PROXY"),
                                 QStringLiteral("--HTTP_PROXY_HOST:127.0.0.1"),
                                 QStringLiteral("--HTTP_PROXY_PORT:") + QString::number(squid->Port())};
  struct Case {
    const char* what;
    QByteArray url;
    QStringList switches;
    QByteArray status;
  };
  // HTTP history entries carry the status code, while FTP entries carry only the text.
  const QByteArray downloaded = "200 - Downloaded successfully";
  const QByteArray ftpDone = "Downloaded successfully";
  const Case cases[] = {
      {"http literal", v6->Url("/f.bin"), {}, downloaded},
      {"http name of ::1 only", v6->UrlWithHost("v6only.test", "/f.bin"), {}, downloaded},
      {"dual name, ::1 refuses", v4->UrlWithHost("dual.test", "/f.bin"), {}, downloaded},
      {"https literal", v6Tls->Url("/f.bin"), {QStringLiteral("--ENABLE_HTTPS")}, downloaded},
      {"ftp literal, EPSV", ftp->Url("/f.bin"), {QStringLiteral("--ENABLE_FTP_PASSIVE")}, ftpDone},
      {"ftp name, EPRT",
       ftp->UrlWithHost("v6only.test", "/f.bin"),
       {QStringLiteral("--DISABLE_FTP_PASSIVE")},
       ftpDone},
      {"http through SOCKS 5", v6->Url("/f.bin"), socks5, downloaded},
      {"https through SOCKS 5", v6Tls->Url("/f.bin"), socks5 + QStringList{QStringLiteral("--ENABLE_HTTPS")},
       downloaded},
      {"http through the HTTP proxy", v6->Url("/f.bin"), httpProxy, downloaded},
      {"https through the HTTP proxy", v6Tls->Url("/f.bin"),
       httpProxy + QStringList{QStringLiteral("--ENABLE_HTTPS")}, downloaded},
  };
  // Each case gets its own ProgramRun with its own download directory. The exit code, the file's
  // bytes and the history entry keyed by the URL are all checked per case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run;
    ASSERT_EQ(run.RunProgram({c.url}, exitWhenDone + c.switches), 0) << run.LastStderr().constData();
    EXPECT_EQ(ReadFile(run.DownloadDir() + QStringLiteral("f.bin")), NginxFixture::Pattern(0, kSize));
    EXPECT_EQ(run.History().value(c.url), c.status) << c.url.constData();
  }
  // Over IPv6 the data connections were set up the extended way only.
  const QString log = ftp->ServerLog();
  // The log covers all FTP cases. EPRT's "|2|" is the IPv6 family number from the extended FTP
  // commands, and PASV or PORT must never appear.
  EXPECT_TRUE(log.contains(QStringLiteral("\"EPSV\""))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("\"EPRT |2|::1|"))) << log.toStdString();
  EXPECT_FALSE(log.contains(QStringLiteral("\"PASV"))) << log.toStdString();
  EXPECT_FALSE(log.contains(QStringLiteral("\"PORT "))) << log.toStdString();
}

}  // namespace
