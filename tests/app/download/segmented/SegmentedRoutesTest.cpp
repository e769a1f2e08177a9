// The download driver fetching one file over several connections where every
// connection has to go the item's way: through the HTTP proxy (a tunnel for
// HTTPS), through a SOCKS 5 proxy with a login, with the server's Basic
// authentication, after a relocation, and for FTP through the FTP proxy or
// SOCKS 5. The servers' and proxies' logs show that each request went that
// way and that more than one part was asked for.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "app/download/DownloadDriver.h"
#include "app/download/segmented/SegmentState.h"
#include "platform/MessageWait.h"
#include "tests/support/FtpProxyFixture.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/SocksProxyFixture.h"
#include "tests/support/SquidFixture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VsftpdFixture.h"

namespace {

using testsupport::FtpProxyFixture;
using testsupport::NginxFixture;
using testsupport::SocksProxyFixture;
using testsupport::SquidFixture;
using testsupport::TestCertificates;
using testsupport::VsftpdFixture;

constexpr std::int64_t kSize = 3 * 1024 * 1024 + 777;
constexpr std::int64_t kMinPart = 256 * 1024;

struct RoutedSettings : app::DriverSettings {
  QString directory;
  app::ProxySettings proxies;

  QString DownloadDirectory() const override { return directory; }
  bool AskForTarget() const override { return false; }
  bool HttpsEnabled() const override { return true; }
  bool ResumeEnabled() const override { return true; }
  bool RunProgramEnabled() const override { return false; }
  QString ProgramToRun() const override { return QString(); }
  QString ProgramArguments() const override { return QString(); }
  bool FtpPassive() const override { return true; }
  app::ProxySettings Proxies() const override { return proxies; }
  int IdleTimeoutSeconds() const override { return 10; }
  int Connections() const override { return 4; }
  QByteArray FtpAnonymousPassword() const override { return "guest@"; }
};

app::ProxySettings HttpProxy(const SquidFixture& squid) {
  app::ProxySettings p;
  p.httpOn = true;
  p.httpHost = QStringLiteral("127.0.0.1");
  p.httpPort = QString::number(squid.Port());
  p.httpUser = QStringLiteral("proxyuser");
  p.httpPassword = QStringLiteral("Pr0xy:pass");
  return p;
}

app::ProxySettings Socks5(const SocksProxyFixture& socks) {
  app::ProxySettings p;
  p.socksOn = true;
  p.socksHost = QStringLiteral("127.0.0.1");
  p.socksPort = QString::number(socks.Port());
  p.socksLevel = QStringLiteral("5");
  p.socksUser = QStringLiteral("sockuser");
  p.socksPassword = QStringLiteral("S0cks:pw");
  return p;
}

app::ProxySettings FtpProxy(const FtpProxyFixture& proxy) {
  app::ProxySettings p;
  p.ftpOn = true;
  p.ftpHost = QStringLiteral("127.0.0.1");
  p.ftpPort = QString::number(proxy.Port());
  return p;
}

// Runs the event loop until `done` holds (logs are written as requests end).
bool WaitFor(const std::function<bool()>& done) {
  const std::int64_t deadline = platform::TickCountMs() + 10000;
  while (!done() && platform::TickCountMs() < deadline) {
    platform::WaitForMessage(50);
    platform::ProcessAllPending();
  }
  return done();
}

class SegmentedRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx = new NginxFixture;
    nginx->AddBasicAuthLocation("/private/", "webuser", "web-pass");
    nginx->AddLocation("location /moved/ { rewrite ^/moved/(.*)$ /files/$1 redirect; }");
    if (nginx->Start()) {
      for (const char* file : {"files/proxied.bin", "files/socks.bin", "private/auth.bin", "files/moved.bin"})
        nginx->CreateFile(QLatin1String(file), kSize);
    }
    certs = new TestCertificates;
    qputenv("VEXTORO_CA_FILE", certs->CaFile().toUtf8());
    tlsNginx = new NginxFixture;
    tlsNginx->EnableTls(certs->Loopback().cert, certs->Loopback().key);
    if (tlsNginx->Start()) tlsNginx->CreateFile(QStringLiteral("files/tunnelled.bin"), kSize);
    squid = new SquidFixture(SquidFixture::Scheme::Basic);
    squid->AddUser("proxyuser", "Pr0xy:pass");
    squid->Start();
    socks = new SocksProxyFixture(SocksProxyFixture::Kind::Microsocks);
    socks->RequireLogin("sockuser", "S0cks:pw");
    socks->Start();
    vsftpd = new VsftpdFixture;
    if (vsftpd->Start()) {
      vsftpd->CreateFile(QStringLiteral("pub/proxied.bin"), kSize);
      vsftpd->CreateFile(QStringLiteral("pub/socks.bin"), kSize);
    }
    ftpProxy = new FtpProxyFixture;
    ftpProxy->Start();
  }
  static void TearDownTestSuite() {
    delete ftpProxy;
    delete vsftpd;
    delete socks;
    delete squid;
    delete tlsNginx;
    delete certs;
    qunsetenv("VEXTORO_CA_FILE");
    delete nginx;
  }
  void SetUp() override {
    ASSERT_TRUE(nginx->Running()) << nginx->Error().toStdString();
    ASSERT_TRUE(certs->Ok()) << certs->Error().toStdString();
    ASSERT_TRUE(tlsNginx->Running()) << tlsNginx->Error().toStdString();
    ASSERT_TRUE(squid->Running()) << squid->Error().toStdString();
    ASSERT_TRUE(socks->Running()) << socks->Error().toStdString();
    ASSERT_TRUE(vsftpd->Running()) << vsftpd->Error().toStdString();
    ASSERT_TRUE(ftpProxy->Running()) << ftpProxy->Error().toStdString();
    settings.directory = dir.path() + QLatin1Char('/');
    driver.SetSegmentMinPartSize(kMinPart);
    driver.OnOutcome = [this](const QByteArray&, const QByteArray& text, const QByteArray&) {
      outcomes.push_back(text);
    };
  }

  // Fetches `url` and checks that `name` arrived whole with `successText`.
  void Download(const QByteArray& url, const char* name, const QByteArray& successText) {
    outcomes.clear();
    driver.CurrentDownload.Url = url;
    driver.StartDownload();
    ASSERT_EQ(outcomes, std::vector<QByteArray>{successText});
    const QString target = dir.filePath(QLatin1String(name));
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == testsupport::Pattern(0, kSize));
    EXPECT_FALSE(QFile::exists(QFile::decodeName(app::SegmentStatePath(QFile::encodeName(target)))));
  }

  // The access log lines of requests for `path` (GET and HEAD).
  static QList<QByteArray> NginxRequests(const NginxFixture& server, const QByteArray& path) {
    QFile log(server.Prefix() + QStringLiteral("/logs/access.log"));
    QList<QByteArray> lines;
    if (!log.open(QIODevice::ReadOnly)) return lines;
    for (const QByteArray& line : log.readAll().split('\n')) {
      if (line.contains("\"GET " + path + " ") || line.contains("\"HEAD " + path + " "))
        lines.push_back(line);
    }
    return lines;
  }
  // The connections the SOCKS proxy made to `port` for a client that logged
  // in: it logs each one ("client[fd] 127.0.0.1: connected to 127.0.0.1:<port>").
  static int SocksConnectionsTo(int port) {
    const QString reached = QStringLiteral(": connected to 127.0.0.1:%1").arg(port);
    const QStringList lines = socks->Log().split(QLatin1Char('\n'));
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const QString& line) { return line.endsWith(reached); }));
  }
  static int CountWith(const QList<QByteArray>& lines, const QByteArray& text) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const QByteArray& line) { return line.contains(text); }));
  }

  static NginxFixture* nginx;
  static TestCertificates* certs;
  static NginxFixture* tlsNginx;
  static SquidFixture* squid;
  static SocksProxyFixture* socks;  // SOCKS 5 with a login
  static VsftpdFixture* vsftpd;
  static FtpProxyFixture* ftpProxy;

  QTemporaryDir dir;
  RoutedSettings settings;
  app::DownloadDriver driver{settings};
  std::vector<QByteArray> outcomes;
};

NginxFixture* SegmentedRoutes::nginx = nullptr;
TestCertificates* SegmentedRoutes::certs = nullptr;
NginxFixture* SegmentedRoutes::tlsNginx = nullptr;
SquidFixture* SegmentedRoutes::squid = nullptr;
SocksProxyFixture* SegmentedRoutes::socks = nullptr;
VsftpdFixture* SegmentedRoutes::vsftpd = nullptr;
FtpProxyFixture* SegmentedRoutes::ftpProxy = nullptr;

TEST_F(SegmentedRoutes, EveryHttpConnectionGoesTheItemsWay) {
  struct Case {
    const char* name;
    QByteArray url;
    const NginxFixture* server;
    QByteArray servedPath;  // where the server has the file
    std::function<app::ProxySettings()> proxies;
    // How many of the requests nginx logged for servedPath came the item's way:
    // as many as it answered (a 401 asks a connection for the credentials).
    std::function<int(const QList<QByteArray>& served)> cameTheWay;
  };
  const QByteArray origin = "http://127.0.0.1:" + QByteArray::number(nginx->Port());
  const Case cases[] = {
      {"through the HTTP proxy with its password", origin + "/files/proxied.bin", nginx, "/files/proxied.bin",
       [] { return HttpProxy(*squid); },
       [](const QList<QByteArray>&) {
         return static_cast<int>(squid->AccessLog().count(QStringLiteral("/files/proxied.bin proxyuser")));
       }},
      {"HTTPS through the HTTP proxy, a tunnel each", tlsNginx->Url("/files/tunnelled.bin"), tlsNginx,
       "/files/tunnelled.bin", [] { return HttpProxy(*squid); },
       [](const QList<QByteArray>&) {
         return static_cast<int>(squid->AccessLog().count(
             QStringLiteral("CONNECT 127.0.0.1:%1 proxyuser").arg(tlsNginx->Port())));
       }},
      {"through SOCKS 5 with a login", origin + "/files/socks.bin", nginx, "/files/socks.bin",
       [] { return Socks5(*socks); },
       [](const QList<QByteArray>&) { return SocksConnectionsTo(nginx->Port()); }},
      {"with the server's Basic authentication",
       "http://webuser:web-pass@127.0.0.1:" + QByteArray::number(nginx->Port()) + "/private/auth.bin", nginx,
       "/private/auth.bin", [] { return app::ProxySettings(); },
       [](const QList<QByteArray>& served) { return CountWith(served, " - webuser ["); }},
      {"after a relocation", origin + "/moved/moved.bin", nginx, "/files/moved.bin",
       [] { return app::ProxySettings(); },
       [](const QList<QByteArray>&) {
         return CountWith(NginxRequests(*nginx, "/moved/moved.bin"), "\" 302 ");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.proxies = c.proxies();
    ASSERT_NO_FATAL_FAILURE(Download(c.url, c.servedPath.mid(c.servedPath.lastIndexOf('/') + 1).constData(),
                                     "200 - Downloaded successfully"));
    const auto everyRequestCameTheWay = [&] {
      const QList<QByteArray> served = NginxRequests(*c.server, c.servedPath);
      return c.cameTheWay(served) == served.size() - CountWith(served, "\" 401 ");
    };
    const bool cameTheWay = WaitFor(everyRequestCameTheWay);
    const QList<QByteArray> served = NginxRequests(*c.server, c.servedPath);
    EXPECT_TRUE(cameTheWay) << c.cameTheWay(served) << " of " << served.join('\n').constData() << "\n"
                            << squid->AccessLog().toStdString() << socks->Log().toStdString();
    // More than one part, each its own request.
    EXPECT_GE(CountWith(served, "\" 206 "), 2) << served.join('\n').constData();
  }
}

// The control connections and the passive data connections that vsftpd saw,
// or that a proxy carried to it.
struct FtpConnections {
  int sessions = 0;
  int data = 0;
  bool operator==(const FtpConnections&) const = default;
  FtpConnections operator-(const FtpConnections& o) const { return {sessions - o.sessions, data - o.data}; }
};

std::ostream& operator<<(std::ostream& out, const FtpConnections& c) {
  return out << c.sessions << " sessions, " << c.data << " data connections";
}

TEST_F(SegmentedRoutes, EveryFtpConnectionGoesTheItemsWay) {
  struct Case {
    const char* name;
    const char* file;
    std::function<app::ProxySettings()> proxies;
    std::function<FtpConnections()> carried;
  };
  const Case cases[] = {
      {"through the FTP proxy", "proxied.bin", [] { return FtpProxy(*ftpProxy); },
       [] {
         // It logs each session's destination, and each passive data
         // connection it sets up.
         const QString log = ftpProxy->Log();
         return FtpConnections{
             static_cast<int>(log.count(QStringLiteral("dest 127.0.0.1:%1 ").arg(vsftpd->Port()))),
             static_cast<int>(log.count(QStringLiteral("PASV set to ")))};
       }},
      {"through SOCKS 5 with a login", "socks.bin", [] { return Socks5(*socks); },
       [] {
         int data = 0;
         for (int port = vsftpd->PassiveMinPort(); port <= vsftpd->PassiveMaxPort(); ++port)
           data += SocksConnectionsTo(port);
         return FtpConnections{SocksConnectionsTo(vsftpd->Port()), data};
       }},
  };
  const auto seen = [] {
    const QString log = vsftpd->ServerLog();
    return FtpConnections{
        static_cast<int>(log.count(QStringLiteral("CONNECT: Client"))),
        static_cast<int>(log.count(QStringLiteral("\"PASV\"")) + log.count(QStringLiteral("\"EPSV\"")))};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.proxies = c.proxies();
    const FtpConnections seenBefore = seen();
    const FtpConnections carriedBefore = c.carried();
    const int retrsBefore = vsftpd->ServerLog().count(QStringLiteral("\"RETR "));
    ASSERT_NO_FATAL_FAILURE(
        Download(vsftpd->Url("/pub/" + QByteArray(c.file)), c.file, "Downloaded successfully"));
    EXPECT_TRUE(WaitFor([&] { return c.carried() - carriedBefore == seen() - seenBefore; }))
        << c.carried() - carriedBefore << " of " << seen() - seenBefore << "\n"
        << ftpProxy->Log().toStdString() << socks->Log().toStdString();
    // Several sessions fetched parts.
    EXPECT_GE(vsftpd->ServerLog().count(QStringLiteral("\"RETR ")) - retrsBefore, 2)
        << vsftpd->ServerLog().toStdString();
  }
}

}  // namespace
