// THttpCli over TLS: a real nginx with certificates of a test CA, scripted TLS
// peers for what nginx will not do, and squid tunnels, all on 127.0.0.1.
#include <gtest/gtest.h>

#include "http/HttpProt.h"
#include "http/MimeUtils.h"
#include "http/NtlmMsgs.h"
#include "platform/HostName.h"
#include "platform/Stream.h"
#include "platform/net/TlsSession.h"
#include "tests/http/BlockingGet.h"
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

const QByteArray kChallenge = QByteArray::fromHex("0123456789abcdef");
const QByteArray kTunnelOpen = "HTTP/1.1 200 Connection established\r\n\r\n";

// A challenge (type 2) message carrying kChallenge, as its Base64 text.
QByteArray Type2() {
  return EncodeBase64(QByteArray("NTLMSSP\0", 8) +
                      QByteArray::fromHex("020000000000000000000000"
                                          "05820000") +
                      kChallenge + QByteArray(8, '\0'));
}

// The authenticate (type 3) text this client sends for user and password to kChallenge.
QByteArray Type3(const QByteArray& user, const QByteArray& password) {
  TNTLM_Msg2_Info info;
  info.ChallengeReceived = true;
  info.ServerChallenge = kChallenge;
  return NtlmAuthenticateMessage(info, user, password, platform::LocalHostName());
}

QByteArray Challenge407(const QList<QByteArray>& challenges, const QByteArray& body,
                        std::vector<QByteArray> extra = {}) {
  for (const QByteArray& c : challenges) extra.push_back("Proxy-Authenticate: " + c);
  return testsupport::HttpResponse(407, "Proxy Authentication Required", body, extra);
}

// The Proxy-Authorization value of each CONNECT one proxy connection received
// ("" for none); what follows in the tunnel is left out.
QList<QByteArray> ConnectCredentials(const QByteArray& received) {
  QList<QByteArray> out;
  qsizetype at = 0;
  while ((at = received.indexOf("CONNECT ", at)) >= 0) {
    const qsizetype end = received.indexOf("\r\n\r\n", at);
    if (end < 0) break;
    QByteArray value;
    for (const QByteArray& line : received.mid(at, end - at).split('\n')) {
      if (line.startsWith("Proxy-Authorization: ")) value = line.mid(21).trimmed();
    }
    out << value;
    at = end;
  }
  return out;
}

class TraceLog : public THttpLogger {
 public:
  void Trace(const QByteArray& text) override { texts << text; }
  QList<QByteArray> texts;
};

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
    ntlmSquid = new SquidFixture(SquidFixture::Scheme::Ntlm);
    ntlmSquid->Start();
    socks = new SocksProxyFixture(SocksProxyFixture::Kind::Microsocks);
    socks->Start();
  }
  static void TearDownTestSuite() {
    delete socks;
    delete ntlmSquid;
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
  int Get(const QByteArray& url) { return BlockingGet(cli, url); }

  static TestCertificates* certs;
  static NginxFixture* tlsNginx;
  static NginxFixture* plainNginx;
  static std::map<std::string, NginxFixture*> badNginx;
  static SquidFixture* openSquid;
  static SquidFixture* basicSquid;
  static SquidFixture* ntlmSquid;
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
SquidFixture* HttpCliTls::ntlmSquid = nullptr;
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

TEST_F(HttpCliTls, CloseNotifyEndsALengthlessAnswerWhileTheConnectionStaysOpen) {
  ScriptedTlsServer peer(certs->Loopback().cert, certs->Loopback().key);
  const QByteArray data = NginxFixture::Pattern(0, 40000);
  peer.AddReply({"HTTP/1.0 200 OK\r\n\r\n" + data, true, true});
  peer.AddReply({"HTTP/1.0 404 Not Found\r\n\r\nnot here", true, true});
  int errCode = -1;
  cli.OnRequestDone = [&](THttpCli*, THttpRequest, int err) { errCode = err; };
  // Not what ends them: the limit would make both incomplete.
  cli.SetIdleTimeoutMs(3000);

  EXPECT_EQ(Get(peer.Url("/a")), 0);
  EXPECT_EQ(cli.ResponseProgress(), THttpResponseProgress::hrpComplete);
  EXPECT_EQ(errCode, 0);
  EXPECT_TRUE(body.Data() == data);

  body.SetSize(0);
  body.Seek(0);
  EXPECT_EQ(Get(peer.Url("/missing")), 404);
  EXPECT_EQ(cli.ResponseProgress(), THttpResponseProgress::hrpComplete);
  EXPECT_EQ(errCode, 0);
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

TEST_F(HttpCliTls, TunnelsThroughSquidWithNtlm) {
  ASSERT_TRUE(ntlmSquid->Running()) << ntlmSquid->Error().toStdString();
  cli.SetProxy(ntlmSquid->Address());
  cli.SetProxyUsername("ntlmuser");
  cli.SetProxyPassword("any password");
  EXPECT_EQ(Get(tlsNginx->Url("/file.bin")), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, kFileSize));
  EXPECT_EQ(cli.ProxyAuthNTLMState(), TNTLMState::ntlmDone);
  const QString log = ntlmSquid->AccessLog();
  EXPECT_TRUE(log.contains(QLatin1String("CONNECT 127.0.0.1:")) && log.contains(QLatin1String("ntlmuser")))
      << log.toStdString();
}

// A scripted proxy for the exact bytes of the NTLM handshake on a CONNECT; once
// it opens the tunnel it relays to the TLS nginx.
class HttpCliTlsNtlmProxy : public HttpCliTls {
 protected:
  void SetUp() override {
    HttpCliTls::SetUp();
    cli.SetLogger(&trace);
    cli.SetProxy("127.0.0.1:" + QByteArray::number(proxy.Port()));
    cli.SetProxyUsername("DOM\\pu");
    cli.SetProxyPassword("proxy secret");
  }

  // The rest of a connection that is sent the challenge: type 2, then the tunnel.
  std::vector<ScriptStep> ChallengeThenTunnel() const {
    return {ScriptStep::ExpectHead(), ScriptStep::SendBytes(Challenge407({"NTLM " + Type2()}, "second page")),
            ScriptStep::ExpectHead(), ScriptStep::SendBytes(kTunnelOpen),
            ScriptStep::RelayTo(tlsNginx->Port())};
  }

  void ExpectDownloaded() {
    EXPECT_EQ(cli.StatusCode(), 200);
    EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, kFileSize));
    EXPECT_EQ(cli.ProxyAuthNTLMState(), TNTLMState::ntlmDone);
    EXPECT_TRUE(trace.texts.contains("Starting Proxy NTLM authentication"));
    for (const QByteArray& text : trace.texts) {
      EXPECT_FALSE(text.contains("secret") || text.contains(kType1) || text.contains("NTLM T"))
          << text.constData();
    }
  }

  const QByteArray kType1 = NtlmNegotiateMessage();
  ScriptedServer proxy;
  TraceLog trace;
};

TEST_F(HttpCliTlsNtlmProxy, HandshakeOnOneKeptConnectionSkipsThe407Bodies) {
  // Both schemes offered: NTLM wins. The first 407's body arrives in pieces
  // after its head, so it is dropped over several reads.
  const QByteArray first = Challenge407({"Basic realm=\"p\"", "NTLM"}, QByteArray(20000, 'x'));
  std::vector<ScriptStep> script{ScriptStep::ExpectHead(),
                                 ScriptStep::SendSplit(first, {static_cast<std::size_t>(first.indexOf("xxx")),
                                                               static_cast<std::size_t>(first.size() - 5)})};
  for (ScriptStep& step : ChallengeThenTunnel()) script.push_back(step);
  proxy.AddConnection(script);
  EXPECT_EQ(Get(tlsNginx->Url("/file.bin")), 0);
  ExpectDownloaded();
  EXPECT_EQ(proxy.ConnectionCount(), 1);
  EXPECT_EQ(ConnectCredentials(proxy.Received(0)),
            (QList<QByteArray>{"", "NTLM " + kType1, "NTLM " + Type3("DOM\\pu", "proxy secret")}));
  EXPECT_EQ(proxy.Failures(), "");
}

TEST_F(HttpCliTlsNtlmProxy, AfterAClosingProxyTheNextStepGoesOnANewConnection) {
  const struct {
    const char* name;
    QByteArray first407;
  } cases[] = {
      {"says close", Challenge407({"NTLM"}, "first page", {"Connection: close"})},
      {"HTTP/1.0 without keep-alive",
       "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n"},
      {"closes without saying so", Challenge407({"NTLM"}, "first page")},
      {"a body too large to read past", Challenge407({"NTLM"}, QByteArray(100000, 'x'))},
      {"a body without a length",
       testsupport::HttpResponse(407, "Proxy Authentication Required", "first page",
                                 {"Proxy-Authenticate: NTLM"}, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer closing;
    cli.SetProxy("127.0.0.1:" + QByteArray::number(closing.Port()));
    closing.AddConnection(
        {ScriptStep::ExpectHead(), ScriptStep::SendBytes(c.first407), ScriptStep::CloseGracefully()});
    closing.AddConnection(ChallengeThenTunnel());
    body.SetSize(0);
    body.Seek(0);
    trace.texts.clear();
    EXPECT_EQ(Get(tlsNginx->Url("/file.bin")), 0);
    ExpectDownloaded();
    EXPECT_EQ(closing.ConnectionCount(), 2);
    EXPECT_EQ(ConnectCredentials(closing.Received(1)),
              (QList<QByteArray>{"NTLM " + kType1, "NTLM " + Type3("DOM\\pu", "proxy secret")}));
  }
}

TEST_F(HttpCliTlsNtlmProxy, ABrokenChallengeOrRefusedCredentialsEndWithThe407) {
  const struct {
    const char* name;
    QByteArray challenge;
    int connects;
  } cases[] = {
      {"not base64", "NTLM ###", 2},
      {"too short", "NTLM " + EncodeBase64(QByteArray::fromBase64(Type2()).left(31)), 2},
      {"type 3 refused", "NTLM " + Type2(), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer refusing;
    cli.SetProxy("127.0.0.1:" + QByteArray::number(refusing.Port()));
    const QByteArray again = Challenge407({"NTLM"}, "last page");
    refusing.AddConnection({ScriptStep::ExpectHead(), ScriptStep::SendBytes(Challenge407({"NTLM"}, "a")),
                            ScriptStep::ExpectHead(), ScriptStep::SendBytes(Challenge407({c.challenge}, "b")),
                            ScriptStep::ExpectHead(), ScriptStep::SendBytes(again)});
    body.SetSize(0);
    body.Seek(0);
    EXPECT_EQ(Get(tlsNginx->Url("/file.bin")), 0);
    EXPECT_EQ(cli.StatusCode(), 407);
    EXPECT_EQ(cli.ReasonPhrase(), "Proxy Authentication Required");
    EXPECT_EQ(body.Size(), 0);
    EXPECT_EQ(cli.ProxyAuthNTLMState(), TNTLMState::ntlmIdle);
    EXPECT_EQ(refusing.ConnectionCount(), 1);
    EXPECT_EQ(ConnectCredentials(refusing.Received(0)).size(), c.connects);
  }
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
