// THttpCli authenticating to a real nginx (auth_basic) and through a real
// squid (Basic with a password file, NTLM), all on 127.0.0.1.
#include <gtest/gtest.h>

#include "http/HttpProt.h"
#include "platform/Stream.h"
#include "tests/http/BlockingGet.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/SquidFixture.h"

namespace http {
namespace {

using testsupport::NginxFixture;
using testsupport::SquidFixture;

class HttpAuthRealPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx = new NginxFixture;
    nginx->AddBasicAuthLocation("/private/", "webuser", "web pass\xc3\xa9");
    if (nginx->Start()) {
      nginx->CreateFile(QStringLiteral("open.bin"), 70000);
      nginx->CreateFile(QStringLiteral("private/doc.bin"), 50000);
    }
    basicSquid = new SquidFixture(SquidFixture::Scheme::Basic);
    basicSquid->AddUser("proxyuser", "proxy:pass");
    basicSquid->Start();
    ntlmSquid = new SquidFixture(SquidFixture::Scheme::Ntlm);
    ntlmSquid->Start();
  }
  static void TearDownTestSuite() {
    delete ntlmSquid;
    delete basicSquid;
    delete nginx;
  }

  void SetUp() override {
    ASSERT_TRUE(nginx->Running()) << nginx->Error().toStdString();
    ASSERT_TRUE(basicSquid->Running()) << basicSquid->Error().toStdString();
    ASSERT_TRUE(ntlmSquid->Running()) << ntlmSquid->Error().toStdString();
    cli.SetName("HTTP");
    cli.SetRcvdStream(&body);
  }

  void UseProxy(const SquidFixture& squid, const QByteArray& user, const QByteArray& password) {
    cli.SetProxy(squid.Address());
    cli.SetProxyUsername(user);
    cli.SetProxyPassword(password);
  }

  // Blocking GET; the code of an EHttpException, 0 when none.
  int Get(const QByteArray& url) { return BlockingGet(cli, url); }

  QByteArray PrivateUrl(const QByteArray& userInfo) const {
    return "http://" + userInfo + "127.0.0.1:" + QByteArray::number(nginx->Port()) + "/private/doc.bin";
  }

  static NginxFixture* nginx;
  static SquidFixture* basicSquid;
  static SquidFixture* ntlmSquid;
  THttpCli cli;
  platform::TMemoryStream body;
};

NginxFixture* HttpAuthRealPeers::nginx = nullptr;
SquidFixture* HttpAuthRealPeers::basicSquid = nullptr;
SquidFixture* HttpAuthRealPeers::ntlmSquid = nullptr;

TEST_F(HttpAuthRealPeers, NginxAuthBasicWithTheCredentialsOfTheUrl) {
  EXPECT_EQ(Get(PrivateUrl("webuser:web pass\xc3\xa9@")), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, 50000));

  for (const QByteArray& userInfo : {QByteArray("webuser:wrong@"), QByteArray()}) {
    SCOPED_TRACE(userInfo.constData());
    body.SetSize(0);
    body.Seek(0);
    EXPECT_EQ(Get(PrivateUrl(userInfo)), 0);  // 401 raises nothing
    EXPECT_EQ(cli.StatusCode(), 401);
    EXPECT_EQ(cli.ReasonPhrase(), "Unauthorized");
    EXPECT_TRUE(body.Data().contains("401 Authorization Required"));  // one 401 page only
    EXPECT_EQ(body.Data().count("<html>"), 1);
  }
}

TEST_F(HttpAuthRealPeers, SquidBasicLetsTheRightPasswordThrough) {
  UseProxy(*basicSquid, "proxyuser", "proxy:pass");
  body.Write("head-", 5);
  EXPECT_EQ(Get(nginx->Url("/open.bin")), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_TRUE(body.Data() == "head-" + NginxFixture::Pattern(0, 70000));  // no 407 page left in it
  EXPECT_EQ(cli.ProxyAuthBasicState(), TBasicState::basicDone);

  // A size check through the proxy, as the driver makes it.
  cli.SetRcvdStream(nullptr);
  cli.SetURL(nginx->Url("/open.bin"));
  cli.Head();
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(cli.ContentLength(), 70000);

  // Both at once: the proxy's password and the server's from the URL.
  cli.SetRcvdStream(&body);
  body.SetSize(0);
  body.Seek(0);
  EXPECT_EQ(Get(PrivateUrl("webuser:web pass\xc3\xa9@")), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, 50000));
  EXPECT_TRUE(basicSquid->AccessLog().contains(QLatin1String(" proxyuser ")));
}

TEST_F(HttpAuthRealPeers, SquidBasicRefusesAWrongPasswordWith407) {
  for (const auto& [user, password] : {std::pair<QByteArray, QByteArray>("proxyuser", "wrong"),
                                       std::pair<QByteArray, QByteArray>("nobody", "proxy:pass"),
                                       std::pair<QByteArray, QByteArray>("", "")}) {
    SCOPED_TRACE(user.constData());
    UseProxy(*basicSquid, user, password);
    body.SetSize(0);
    body.Seek(0);
    EXPECT_EQ(Get(nginx->Url("/open.bin")), 0);
    EXPECT_EQ(cli.StatusCode(), 407);
    EXPECT_FALSE(body.Data().contains(NginxFixture::Pattern(0, 100)));
  }
}

TEST_F(HttpAuthRealPeers, SquidNtlmHandshake) {
  UseProxy(*ntlmSquid, "ntlmuser", "any password");
  EXPECT_EQ(Get(nginx->Url("/open.bin")), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, 70000));
  EXPECT_EQ(cli.ProxyAuthNTLMState(), TNTLMState::ntlmDone);
  EXPECT_TRUE(ntlmSquid->AccessLog().contains(QLatin1String("ntlmuser")))
      << ntlmSquid->AccessLog().toStdString();

  // A second document: the same handshake again, on the connection squid kept
  // open or on a new one.
  body.SetSize(0);
  body.Seek(0);
  EXPECT_EQ(Get(PrivateUrl("webuser:web pass\xc3\xa9@")), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, 50000));
}

}  // namespace
}  // namespace http
