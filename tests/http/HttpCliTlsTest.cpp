// THttpCli over TLS: a real nginx with certificates of a test CA, scripted TLS
// peers for what nginx will not do, and squid tunnels, all on 127.0.0.1.
#include <gtest/gtest.h>

#include "http/HttpProt.h"
#include "platform/Stream.h"
#include "platform/TlsSession.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/ScriptedTlsServer.h"
#include "tests/support/SocksProxyFixture.h"
#include "tests/support/SquidFixture.h"
#include "tests/support/TestCertificates.h"

namespace http {
namespace {

using testsupport::NginxFixture;
using testsupport::ScriptedServer;
using testsupport::ScriptedTlsServer;
using testsupport::ScriptStep;
using testsupport::SocksProxyFixture;
using testsupport::SquidFixture;
using testsupport::TestCertificates;

constexpr std::int64_t kFileSize = 300000;

class HttpCliTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new TestCertificates;
    qputenv("VEXTORO_CA_FILE", certs->CaFile().toUtf8());
    tlsNginx = new NginxFixture;
    tlsNginx->EnableTls(certs->Loopback().cert, certs->Loopback().key);
    tlsNginx->AddLocation("location = /moved { return 302 /file.bin; }");
    if (tlsNginx->Start()) tlsNginx->CreateFile(QStringLiteral("file.bin"), kFileSize);
    plainNginx = new NginxFixture;
    plainNginx->AddLocation("location = /to-tls { return 302 " + tlsNginx->Url("/file.bin") + "; }");
    plainNginx->Start();
    for (const auto& [name, pair] :
         {std::pair{"expired", certs->Expired()}, std::pair{"other", certs->OtherName()},
          std::pair{"untrusted", certs->Untrusted()}}) {
      auto* bad = new NginxFixture;
      bad->EnableTls(pair.cert, pair.key);
      if (bad->Start()) bad->CreateFile(QStringLiteral("file.bin"), 1000);
      badNginx[name] = bad;
    }
    openSquid = new SquidFixture(SquidFixture::Scheme::None);
    openSquid->Start();
    basicSquid = new SquidFixture(SquidFixture::Scheme::Basic);
    basicSquid->AddUser("proxyuser", "proxy:pass");
    basicSquid->Start();
    socks = new SocksProxyFixture(SocksProxyFixture::Kind::Microsocks);
    socks->Start();
  }
  static void TearDownTestSuite() {
    delete socks;
    delete basicSquid;
    delete openSquid;
    for (auto& [name, bad] : badNginx) delete bad;
    badNginx.clear();
    delete plainNginx;
    delete tlsNginx;
    delete certs;
    qunsetenv("VEXTORO_CA_FILE");
  }

  void SetUp() override {
    ASSERT_TRUE(certs->Ok()) << certs->Error().toStdString();
    ASSERT_TRUE(tlsNginx->Running()) << tlsNginx->Error().toStdString();
    ASSERT_TRUE(plainNginx->Running()) << plainNginx->Error().toStdString();
    cli.SetRcvdStream(&body);
    cli.SetHttpsEnabled(true);
    cli.SetIdleTimeoutMs(20000);
  }

  // Blocking GET; the code of an EHttpException, 0 when none.
  int Get(const QByteArray& url) {
    cli.SetURL(url);
    try {
      cli.Get();
    } catch (const EHttpException& e) {
      return e.ErrorCode();
    }
    return 0;
  }

  static TestCertificates* certs;
  static NginxFixture* tlsNginx;
  static NginxFixture* plainNginx;
  static std::map<std::string, NginxFixture*> badNginx;
  static SquidFixture* openSquid;
  static SquidFixture* basicSquid;
  static SocksProxyFixture* socks;
  THttpCli cli;
  platform::TMemoryStream body;
};

TestCertificates* HttpCliTls::certs = nullptr;
NginxFixture* HttpCliTls::tlsNginx = nullptr;
NginxFixture* HttpCliTls::plainNginx = nullptr;
std::map<std::string, NginxFixture*> HttpCliTls::badNginx;
SquidFixture* HttpCliTls::openSquid = nullptr;
SquidFixture* HttpCliTls::basicSquid = nullptr;
SocksProxyFixture* HttpCliTls::socks = nullptr;

TEST_F(HttpCliTls, OffKeepsTheRefusalOfHttps) {
  cli.SetHttpsEnabled(false);
  EXPECT_EQ(Get(tlsNginx->Url("/file.bin")), 501);
  EXPECT_EQ(cli.ReasonPhrase(), "Protocol \"https\" not implemented");
  // A relocation to https ends the same way.
  EXPECT_EQ(Get(plainNginx->Url("/to-tls")), 501);
  EXPECT_EQ(cli.ReasonPhrase(), "Protocol \"https\" not implemented");
  EXPECT_EQ(body.Size(), 0);
}

TEST_F(HttpCliTls, DownloadsChecksSizeAndResumes) {
  EXPECT_EQ(Get(tlsNginx->Url("/file.bin")), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(cli.ResponseProgress(), THttpResponseProgress::hrpComplete);
  EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, kFileSize));

  cli.SetRcvdStream(nullptr);
  cli.SetURL(tlsNginx->Url("/file.bin"));
  cli.Head();
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(cli.ContentLength(), kFileSize);

  // The name form checks the certificate's DNS entry and sends it as SNI.
  platform::TMemoryStream rest;
  rest.Write(NginxFixture::Pattern(0, 1000).constData(), 1000);
  cli.SetRcvdStream(&rest);
  cli.SetContentRangeBegin("1000");
  EXPECT_EQ(Get("https://localhost:" + QByteArray::number(tlsNginx->Port()) + "/file.bin"), 0);
  EXPECT_EQ(cli.StatusCode(), 206);
  EXPECT_EQ(cli.ResponseProgress(), THttpResponseProgress::hrpComplete);
  EXPECT_TRUE(rest.Data() == NginxFixture::Pattern(0, kFileSize));
}

TEST_F(HttpCliTls, FollowsRelocationsIntoAndWithinHttps) {
  for (const QByteArray& url : {plainNginx->Url("/to-tls"), tlsNginx->Url("/moved")}) {
    body.SetSize(0);
    body.Seek(0);
    EXPECT_EQ(Get(url), 0) << url.constData();
    EXPECT_EQ(cli.StatusCode(), 200);
    EXPECT_EQ(cli.Location(), tlsNginx->Url("/file.bin"));
    EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, kFileSize));
  }
}

TEST_F(HttpCliTls, BadCertificatesFailWithTheirReasonAndSaveNothing) {
  const struct {
    const char* server;
    int code;
  } cases[] = {{"untrusted", platform::kTlsUntrustedIssuer},
               {"other", platform::kTlsNameMismatch},
               {"expired", platform::kTlsCertificateExpired}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    NginxFixture* bad = badNginx[c.server];
    ASSERT_TRUE(bad->Running()) << bad->Error().toStdString();
    body.SetSize(0);
    body.Seek(0);
    EXPECT_EQ(Get(bad->Url("/file.bin")), 404);
    EXPECT_EQ(cli.ReasonPhrase(),
              platform::TlsErrorText(c.code) + " (Error #" + QByteArray::number(c.code) + ")");
    EXPECT_EQ(cli.ResponseProgress(), THttpResponseProgress::hrpNone);
    EXPECT_EQ(body.Size(), 0);
  }
  // Plain HTTP where TLS was expected is a protocol error, not a hang.
  EXPECT_EQ(Get("https://127.0.0.1:" + QByteArray::number(plainNginx->Port()) + "/"), 404);
  EXPECT_TRUE(cli.ReasonPhrase().startsWith(platform::TlsErrorText(platform::kTlsProtocolError)))
      << cli.ReasonPhrase().constData();
}

TEST_F(HttpCliTls, ABodyWithoutLengthIsWholeOnlyAfterCloseNotify) {
  ScriptedTlsServer peer(certs->Loopback().cert, certs->Loopback().key);
  const QByteArray reply =
      "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + NginxFixture::Pattern(0, 40000);
  peer.AddReply({reply, true});
  peer.AddReply({reply, false});
  int errCode = -1;
  cli.OnRequestDone = [&](THttpCli*, THttpRequest, int err) { errCode = err; };

  EXPECT_EQ(Get(peer.Url("/a")), 0);
  EXPECT_EQ(cli.ResponseProgress(), THttpResponseProgress::hrpComplete);
  EXPECT_EQ(errCode, 0);
  EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, 40000));

  body.SetSize(0);
  body.Seek(0);
  EXPECT_EQ(Get(peer.Url("/b")), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(cli.ResponseProgress(), THttpResponseProgress::hrpBody);
  EXPECT_EQ(errCode, platform::kTlsTruncated);
  EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, 40000));  // kept for a resume
}

TEST_F(HttpCliTls, ServerCredentialsStayOnHttps) {
  ScriptedServer plain;
  plain.AddConnection(
      {ScriptStep::ExpectHead(), ScriptStep::SendBytes(testsupport::HttpResponse(200, "OK", "x"))});
  ScriptedTlsServer peer(certs->Loopback().cert, certs->Loopback().key);
  peer.AddReply(
      {testsupport::HttpResponse(302, "Found", "",
                                 {"Location: http://127.0.0.1:" + QByteArray::number(plain.Port()) + "/x"}),
       true});
  cli.SetServerAuthType(THttpAuthType::authBasic);
  EXPECT_EQ(Get("https://user:secret@127.0.0.1:" + QByteArray::number(peer.Port()) + "/a"), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_TRUE(peer.Requests()[0].contains("Authorization: Basic "));
  EXPECT_FALSE(plain.Received(0).contains("Authorization")) << plain.Received(0).constData();
}

TEST_F(HttpCliTls, TunnelsThroughSquidWithAndWithoutProxyAuthentication) {
  ASSERT_TRUE(openSquid->Running()) << openSquid->Error().toStdString();
  ASSERT_TRUE(basicSquid->Running()) << basicSquid->Error().toStdString();
  cli.SetProxy(openSquid->Address());
  EXPECT_EQ(Get(tlsNginx->Url("/moved")), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, kFileSize));

  cli.SetProxy(basicSquid->Address());
  cli.SetProxyUsername("proxyuser");
  cli.SetProxyPassword("wrong");
  body.SetSize(0);
  body.Seek(0);
  EXPECT_EQ(Get(tlsNginx->Url("/file.bin")), 0);  // a blocking Get does not throw for 407
  EXPECT_EQ(cli.StatusCode(), 407);
  EXPECT_EQ(body.Size(), 0);

  body.SetSize(0);
  body.Seek(0);
  cli.SetProxyPassword("proxy:pass");
  EXPECT_EQ(Get(tlsNginx->Url("/file.bin")), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, kFileSize));
  EXPECT_TRUE(basicSquid->AccessLog().contains(QLatin1String("CONNECT 127.0.0.1:")));
  // A bad certificate behind the tunnel fails as it does directly.
  EXPECT_EQ(Get(badNginx["other"]->Url("/file.bin")), 404);
  EXPECT_TRUE(cli.ReasonPhrase().startsWith(platform::TlsErrorText(platform::kTlsNameMismatch)));
}

TEST_F(HttpCliTls, HandshakesAfterTheSocksGrant) {
  ASSERT_TRUE(socks->Running()) << socks->Error().toStdString();
  cli.SetSocksServer("127.0.0.1");
  cli.SetSocksPort(QByteArray::number(socks->Port()));
  cli.SetSocksLevel("5");
  EXPECT_EQ(Get(tlsNginx->Url("/file.bin")), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, kFileSize));
}

TEST_F(HttpCliTls, APeerThatNeverAnswersTheHandshakeEndsAtTheIdleLimit) {
  ScriptedServer silent;
  silent.AddConnection({ScriptStep::Sleep(1500)});
  cli.SetIdleTimeoutMs(300);
  int errCode = -1;
  cli.OnRequestDone = [&](THttpCli*, THttpRequest, int err) { errCode = err; };
  EXPECT_EQ(Get("https://127.0.0.1:" + QByteArray::number(silent.Port()) + "/a"), 0);
  EXPECT_EQ(errCode, httperrIdleTimeout);
  EXPECT_TRUE(cli.ReasonPhrase().startsWith("No connection within")) << cli.ReasonPhrase().constData();
}

}  // namespace
}  // namespace http
