// THttpCli downloading from a real nginx through real SOCKS proxies
// (microsocks, dante) and through a scripted one, all on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HttpProt.h"
#include "platform/Stream.h"
#include "platform/net/SocksNegotiation.h"
#include "tests/http/BlockingGet.h"
#include "tests/support/EventPump.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/ScriptedSocksProxy.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SocksProxyFixture.h"

namespace http {
namespace {

using platform::TSocksAuthentication;
using testsupport::NginxFixture;
using testsupport::ScriptedServer;
using testsupport::ScriptStep;
using testsupport::SocksProxyFixture;

// 3 MiB plus 123 bytes, that is 3,145,851 bytes, so the file is not a whole number of mebibytes.
constexpr std::int64_t kBigSize = 3 * 1024 * 1024 + 123;
const QByteArray kUser = "vextoro";
// The password holds a colon and a space; the refusal test also checks that it never shows up in
// the reason phrase.
const QByteArray kPassword = "pa:ss w0rd";

class HttpCliSocksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx = new NginxFixture;
    nginx->Start();
    nginx->CreateFile(QStringLiteral("small.bin"), 1000);
    nginx->CreateFile(QStringLiteral("dir/big.bin"), kBigSize);
    microsocks = new SocksProxyFixture(SocksProxyFixture::Kind::Microsocks);
    microsocks->Start();
    microsocksLogin = new SocksProxyFixture(SocksProxyFixture::Kind::Microsocks);
    microsocksLogin->RequireLogin(kUser, kPassword);
    microsocksLogin->Start();
    dante = new SocksProxyFixture(SocksProxyFixture::Kind::Dante);
    dante->Start();
  }
  static void TearDownTestSuite() {
    delete dante;
    delete microsocksLogin;
    delete microsocks;
    delete nginx;
  }

  void SetUp() override {
    if (!nginx->Running()) GTEST_SKIP() << "nginx: " << nginx->Error().toStdString();
    cli.SetRcvdStream(&body);
    // Both callbacks append to events in call order, so a test can compare the whole sequence:
    // "socks(0)" is a connection to the proxy with error 0, and "socksError(n)" is a failed
    // exchange with code n.
    cli.OnSocksConnected = [this](THttpCli*, int e) { events.push_back("socks(" + std::to_string(e) + ")"); };
    cli.OnSocksError = [this](THttpCli*, int e, const QByteArray& text) {
      events.push_back("socksError(" + std::to_string(e) + ")");
      // Kept apart from the reason phrase so the bare text can be compared with SocksErrorText.
      socksErrorText = text;
    };
  }

  static void Require(const SocksProxyFixture* proxy) {
    ASSERT_TRUE(proxy->Running()) << proxy->Error().toStdString();
  }

  // Every SOCKS field is set on each call, with empty defaults, so nothing from an earlier loop
  // case carries over to the next one on the same client.
  void UseProxy(int port, const char* level, TSocksAuthentication authentication = {},
                const QByteArray& user = {}, const QByteArray& password = {}) {
    cli.SetSocksServer("127.0.0.1");
    cli.SetSocksPort(QByteArray::number(port));
    cli.SetSocksLevel(level);
    cli.SetSocksAuthentication(authentication);
    cli.SetSocksUsercode(user);
    cli.SetSocksPassword(password);
  }

  // Get of url: 0, or the error code it raised.
  int Get(const QByteArray& url) { return BlockingGet(cli, url); }

  void ExpectBigFile() {
    EXPECT_EQ(cli.StatusCode(), 200) << cli.ReasonPhrase().constData();
    EXPECT_EQ(body.Size(), kBigSize);
    EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, kBigSize)) << "the file differs";
    // Exactly one event is expected: the proxy was reached and no SOCKS error followed.
    EXPECT_EQ(events, (std::vector<std::string>{"socks(0)"}));
  }

  static NginxFixture* nginx;
  static SocksProxyFixture* microsocks;
  static SocksProxyFixture* microsocksLogin;
  static SocksProxyFixture* dante;
  THttpCli cli;
  platform::TMemoryStream body;
  std::vector<std::string> events;
  QByteArray socksErrorText;
};

NginxFixture* HttpCliSocksTest::nginx = nullptr;
SocksProxyFixture* HttpCliSocksTest::microsocks = nullptr;
SocksProxyFixture* HttpCliSocksTest::microsocksLogin = nullptr;
SocksProxyFixture* HttpCliSocksTest::dante = nullptr;

TEST_F(HttpCliSocksTest, DownloadsThroughMicrosocks) {
  Require(microsocks);
  UseProxy(microsocks->Port(), "5");
  EXPECT_EQ(Get(nginx->Url("/dir/big.bin")), 0);
  ExpectBigFile();
}

TEST_F(HttpCliSocksTest, DownloadsThroughMicrosocksWithUserAndPassword) {
  Require(microsocksLogin);
  UseProxy(microsocksLogin->Port(), "5", TSocksAuthentication::socksAuthenticateUsercode, kUser, kPassword);
  EXPECT_EQ(Get(nginx->Url("/dir/big.bin")), 0);
  ExpectBigFile();
}

TEST_F(HttpCliSocksTest, MicrosocksRefusalsEndTheRequestWithAClearText) {
  Require(microsocksLogin);
  struct Case {
    const char* what;
    TSocksAuthentication authentication;
    QByteArray password;
    int code;
  };
  // A wrong password is refused at the login step, while offering no method at all to a proxy that
  // requires login is refused as having no acceptable method.
  const std::vector<Case> cases = {
      {"wrong password", TSocksAuthentication::socksAuthenticateUsercode, "wrong-password",
       platform::kSocksAuthenticationFailed},
      {"no credentials offered", TSocksAuthentication::socksNoAuthentication, kPassword,
       platform::kSocksNoAcceptableMethod},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    UseProxy(microsocksLogin->Port(), "5", c.authentication, kUser, c.password);
    // A failed SOCKS exchange ends the request with 404, and the reason phrase is the SOCKS text
    // followed by " (Error #code)".
    EXPECT_EQ(Get(nginx->Url("/small.bin")), 404);
    EXPECT_EQ(cli.ReasonPhrase(),
              platform::SocksErrorText(c.code) + " (Error #" + QByteArray::number(c.code) + ")");
    EXPECT_EQ(events, (std::vector<std::string>{"socks(0)", "socksError(" + std::to_string(c.code) + ")"}));
    EXPECT_EQ(socksErrorText, platform::SocksErrorText(c.code));
    EXPECT_FALSE(cli.ReasonPhrase().contains(c.password));
    EXPECT_EQ(body.Size(), 0);
  }
}

TEST_F(HttpCliSocksTest, DownloadsThroughDanteWithSocks4And5) {
  Require(dante);
  for (const char* level : {"4", "5"}) {
    SCOPED_TRACE(level);
    events.clear();
    // The body stream is shared by both levels, so it is emptied before each download; otherwise
    // the second file would be appended to the first.
    body.SetSize(0);
    UseProxy(dante->Port(), level);
    EXPECT_EQ(Get(nginx->Url("/dir/big.bin")), 0);
    ExpectBigFile();
  }
}

TEST_F(HttpCliSocksTest, DanteRefusingAClosedPortIsAClearFailure) {
  Require(dante);
  // No server listens on this port, so dante cannot connect to the target and reports a failure
  // through its own reply.
  const int closedPort = testsupport::FreePort();
  const QByteArray url = "http://127.0.0.1:" + QByteArray::number(closedPort) + "/small.bin";
  for (const auto& [level, code] :
       {std::pair{"5", platform::kSocks5ReplyBase + 5}, std::pair{"4", platform::kSocks4ReplyBase + 91}}) {
    SCOPED_TRACE(level);
    events.clear();
    UseProxy(dante->Port(), level);
    EXPECT_EQ(Get(url), 404);
    EXPECT_EQ(cli.ReasonPhrase(),
              platform::SocksErrorText(code) + " (Error #" + QByteArray::number(code) + ")");
    EXPECT_EQ(events, (std::vector<std::string>{"socks(0)", "socksError(" + std::to_string(code) + ")"}));
  }
}

TEST_F(HttpCliSocksTest, Socks4AHandsTheUrlsHostNameToTheProxy) {
  // No packaged proxy here speaks 4A: a scripted one checks the request and
  // relays to nginx.
  const QByteArray request = QByteArray("\x04\x01", 2) + char(nginx->Port() >> 8) +
                             char(nginx->Port() & 0xFF) + QByteArray("\0\0\0\1", 4) + "bob" + '\0' +
                             "localhost" + '\0';
  ScriptedServer proxy;
  proxy.AddConnection(
      testsupport::Socks4GrantAndRelay(static_cast<std::size_t>(request.size()), nginx->Port()));
  // SOCKS4 carries only a user id, so "bob" is sent and the password is never used.
  UseProxy(proxy.Port(), "4A", TSocksAuthentication::socksAuthenticateUsercode, "bob", "unused");
  EXPECT_EQ(Get("http://localhost:" + QByteArray::number(nginx->Port()) + "/small.bin"), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, 1000));
  const QByteArray sent = proxy.Received(0);
  EXPECT_EQ(sent.left(request.size()), request);
  // Everything after the SOCKS request is relayed as is, so it must start with the client's
  // HTTP/1.0 request line.
  EXPECT_TRUE(sent.mid(request.size()).startsWith("GET /small.bin HTTP/1.0\r\n")) << sent.constData();
  EXPECT_EQ(proxy.Failures(), "");
}

TEST_F(HttpCliSocksTest, TheIdleLimitEndsAProxyThatNeverAnswers) {
  ScriptedServer proxy;
  // The script reads a 3-byte greeting and then goes silent, so the exchange stalls waiting for
  // the proxy's choice of method.
  proxy.AddConnection({ScriptStep::Expect(3)});
  UseProxy(proxy.Port(), "5");
  // At 300 ms the idle limit ends the stalled exchange well before the event pump gives up.
  cli.SetIdleTimeoutMs(300);
  int doneError = -1;
  bool done = false;
  cli.OnRequestDone = [&](THttpCli*, THttpRequest, int error) {
    done = true;
    doneError = error;
  };
  cli.SetURL(nginx->Url("/small.bin"));
  cli.GetAsync();
  ASSERT_TRUE(testsupport::PumpUntil([&] { return done; }));
  EXPECT_EQ(doneError, httperrIdleTimeout);
  // After the timeout the client is back in httpReady, so the same object can start another
  // request.
  EXPECT_EQ(cli.State(), THttpCliState::httpReady);
  EXPECT_EQ(proxy.Failures(), "");
}

TEST_F(HttpCliSocksTest, AbortEndsARequestStuckInTheExchange) {
  // The proxy reads the greeting and never answers: the client's own time
  // limit aborts the request, as this test does by hand.
  ScriptedServer proxy;
  proxy.AddConnection({ScriptStep::Expect(3)});
  UseProxy(proxy.Port(), "5");
  bool done = false;
  int doneError = -1;
  cli.OnRequestDone = [&](THttpCli*, THttpRequest, int error) {
    done = true;
    doneError = error;
  };
  cli.SetURL(nginx->Url("/small.bin"));
  cli.GetAsync();
  // Waiting for the connected event makes sure Abort hits the request inside the SOCKS exchange,
  // not while it is still connecting.
  ASSERT_TRUE(testsupport::PumpUntil([&] { return !events.empty(); }));
  testsupport::PumpFor(100);
  // No idle limit is set here, so after 100 more ms of pumping the request must still be pending.
  EXPECT_FALSE(done);
  cli.Abort();
  ASSERT_TRUE(testsupport::PumpUntil([&] { return done; }));
  EXPECT_EQ(doneError, httperrAborted);
  EXPECT_EQ(cli.State(), THttpCliState::httpReady);
  EXPECT_EQ(cli.ReasonPhrase(), "Connection aborted on request");
  // Only the greeting reached the proxy: the abort stopped the exchange before anything further
  // was sent.
  EXPECT_EQ(proxy.Received(0), QByteArray("\x05\x01\x00", 3));
  EXPECT_EQ(proxy.Failures(), "");
  // Abort is not reported as a SOCKS error, so the only event is the earlier connection.
  EXPECT_EQ(events, (std::vector<std::string>{"socks(0)"}));
}

}  // namespace
}  // namespace http
