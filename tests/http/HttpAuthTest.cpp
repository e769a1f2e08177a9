// THttpCli answering 401 and 407 challenges, against scripted loopback
// servers that record every request.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/HttpAuth.h"
#include "http/HttpProt.h"
#include "http/MimeUtils.h"
#include "http/NtlmMsgs.h"
#include "platform/HostName.h"
#include "platform/Stream.h"
#include "tests/http/BlockingGet.h"
#include "tests/support/EventPump.h"
#include "tests/support/ScriptedServer.h"

namespace http {
namespace {

using testsupport::HttpResponse;
using testsupport::ScriptedServer;
using testsupport::ScriptStep;

const QByteArray kType1 = NtlmNegotiateMessage();
const QByteArray kChallenge = QByteArray::fromHex("0123456789abcdef");

// A challenge message carrying kChallenge, as its Base64 text.
QByteArray Type2() {
  QByteArray m("NTLMSSP\0", 8);
  m += QByteArray::fromHex(
           "02000000"
           "00000000"
           "00000000"
           "05820000") +
       kChallenge + QByteArray(8, '\0');
  return EncodeBase64(m);
}

// The type 3 text this client sends for user and password to kChallenge.
QByteArray Type3(const QByteArray& user, const QByteArray& password) {
  TNTLM_Msg2_Info info;
  info.ChallengeReceived = true;
  info.ServerChallenge = kChallenge;
  return NtlmAuthenticateMessage(info, user, password, platform::LocalHostName());
}

// The request heads in what one connection received (bodies are not split off).
QList<QByteArray> Heads(const QByteArray& received) {
  QList<QByteArray> heads = received.split('\n');
  QList<QByteArray> out;
  QByteArray current;
  for (QByteArray line : heads) {
    line = line.trimmed();
    if (line.isEmpty()) {
      if (!current.isEmpty()) out << current;
      current.clear();
    } else if (current.isEmpty() && !line.contains(" HTTP/1.")) {
      continue;  // an upload body
    } else {
      current += line + '\n';
    }
  }
  if (!current.isEmpty()) out << current;
  return out;
}

// The value of header `name` in a head, empty when it has none.
QByteArray Field(const QByteArray& head, const QByteArray& name) {
  for (const QByteArray& line : head.split('\n')) {
    if (line.toLower().startsWith(name.toLower() + ": ")) return line.mid(name.size() + 2);
  }
  return QByteArray();
}

std::vector<ScriptStep> Answer(const QByteArray& response) {
  return {ScriptStep::ExpectHead(), ScriptStep::SendBytes(response), ScriptStep::CloseGracefully()};
}

QByteArray Challenge401(const std::vector<QByteArray>& challenges, const QByteArray& body = "denied",
                        std::vector<QByteArray> extra = {}) {
  for (const QByteArray& c : challenges) extra.push_back("WWW-Authenticate: " + c);
  return HttpResponse(401, "Unauthorized", body, extra);
}

QByteArray Challenge407(const std::vector<QByteArray>& challenges, const QByteArray& body = "proxy says no",
                        std::vector<QByteArray> extra = {}) {
  for (const QByteArray& c : challenges) extra.push_back("Proxy-Authenticate: " + c);
  return HttpResponse(407, "Proxy Authentication Required", body, extra);
}

class TraceLog : public THttpLogger {
 public:
  void Trace(const QByteArray& text) override { texts << text; }
  QList<QByteArray> texts;
};

class HttpAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cli.SetName("HTTP");
    cli.SetRcvdStream(&body);
    cli.SetLogger(&trace);
    cli.OnHeaderEnd = [this](THttpCli* c) { headerStatuses.push_back(c->StatusCode()); };
    cli.OnRequestDone = [this](THttpCli*, THttpRequest, int err) {
      doneError = err;
      ++doneCount;
    };
  }

  QByteArray Url(const QByteArray& path, const ScriptedServer& s, const QByteArray& userInfo = "") const {
    return "http://" + userInfo + "127.0.0.1:" + QByteArray::number(s.Port()) + path;
  }

  void UseProxy(const ScriptedServer& proxy, const QByteArray& user = "pu",
                const QByteArray& password = "pp") {
    cli.SetProxy("127.0.0.1:" + QByteArray::number(proxy.Port()));
    cli.SetProxyUsername(user);
    cli.SetProxyPassword(password);
  }

  // Blocking GET; the code of an EHttpException, 0 when none.
  int Get(const QByteArray& url) { return BlockingGet(cli, url); }

  // Every request head the server received, in order.
  QList<QByteArray> AllHeads(ScriptedServer& s) {
    testsupport::PumpFor(50);
    QList<QByteArray> heads;
    for (int i = 0; i < s.ConnectionCount(); ++i) heads += Heads(s.Received(i));
    return heads;
  }

  THttpCli cli;
  platform::TMemoryStream body;
  TraceLog trace;
  std::vector<int> headerStatuses;
  int doneError = -1;
  int doneCount = 0;
};

TEST_F(HttpAuthTest, BasicAnswersA401WithTheCredentialsOfTheUrlOrTheProperties) {
  struct Case {
    const char* name;
    QByteArray userInfo;  // written in the URL
    QByteArray user, password;
  };
  const Case cases[] = {
      {"from the URL", "Me:Se%3Acret@", "other", "other"},
      {"from the properties", "", "Me", "Se%3Acret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.AddConnection(Answer(Challenge401({"Basic realm=\"files\""}, "the 401 page")));
    server.AddConnection(Answer(HttpResponse(200, "OK", "secret data")));
    body.SetSize(0);
    body.Seek(0);
    body.Write("kept-", 5);
    headerStatuses.clear();
    doneCount = 0;
    cli.SetUsername(c.user);
    cli.SetPassword(c.password);
    EXPECT_EQ(Get(Url("/f.bin", server, c.userInfo)), 0);
    EXPECT_EQ(cli.StatusCode(), 200);
    EXPECT_EQ(body.Data(), "kept-secret data");  // the 401 page is gone again
    EXPECT_EQ(cli.RcvdCount(), 11);
    EXPECT_EQ(cli.DocName(), "f.bin");
    const QList<QByteArray> heads = AllHeads(server);
    ASSERT_EQ(heads.size(), 2);
    EXPECT_EQ(Field(heads[0], "Authorization"), "");
    EXPECT_EQ(Field(heads[1], "Authorization"), "Basic " + EncodeBase64("Me:Se%3Acret"));
    EXPECT_EQ(cli.AuthBasicState(), TBasicState::basicDone);
    EXPECT_EQ(headerStatuses, (std::vector<int>{401, 200}));
    testsupport::PumpFor(50);
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(doneError, 0);
    EXPECT_EQ(server.Failures(), "");
  }
}

TEST_F(HttpAuthTest, WithoutUsableCredentialsOrSchemeTheChallengeIsTheResult) {
  struct Case {
    const char* name;
    QByteArray userInfo;
    std::vector<QByteArray> challenges;
  };
  const Case cases[] = {
      {"no credentials", "", {"Basic realm=\"x\""}},
      {"user without password", "me@", {"Basic realm=\"x\""}},
      {"unknown scheme", "me:pw@", {"Digest realm=\"x\", nonce=\"1\""}},
      {"no challenge at all", "me:pw@", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.AddConnection(Answer(Challenge401(c.challenges, "the 401 page")));
    doneCount = 0;
    EXPECT_EQ(Get(Url("/f", server, c.userInfo)), 0);  // 401 raises nothing
    EXPECT_EQ(cli.StatusCode(), 401);
    testsupport::PumpFor(100);
    EXPECT_EQ(server.ConnectionCount(), 1);
    EXPECT_EQ(doneCount, 1);
  }
}

TEST_F(HttpAuthTest, RefusedCredentialsAreTriedOnceThenTheResponseStands) {
  // Basic: one repeated request. NTLM: two, and Basic is not tried after it.
  {
    ScriptedServer server;
    server.AddConnection(Answer(Challenge401({"Basic realm=\"x\""})));
    server.AddConnection(Answer(Challenge401({"Basic realm=\"x\""}, "still no")));
    EXPECT_EQ(Get(Url("/f", server, "me:wrong@")), 0);
    EXPECT_EQ(cli.StatusCode(), 401);
    EXPECT_EQ(cli.ReasonPhrase(), "Unauthorized");
    EXPECT_EQ(body.Data(), "still no");
    testsupport::PumpFor(100);
    EXPECT_EQ(server.ConnectionCount(), 2);
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(doneError, 0);
  }
  {
    ScriptedServer server;
    const QByteArray keepAlive = "Connection: keep-alive";
    server.AddConnection(Answer(Challenge401({"NTLM", "Basic realm=\"x\""})));
    server.AddConnection({ScriptStep::ExpectHead(),
                          ScriptStep::SendBytes(Challenge401({"NTLM " + Type2()}, "", {keepAlive})),
                          ScriptStep::ExpectHead(),
                          ScriptStep::SendBytes(Challenge401({"NTLM", "Basic realm=\"x\""}, "refused")),
                          ScriptStep::CloseGracefully()});
    doneCount = 0;
    body.SetSize(0);
    body.Seek(0);
    EXPECT_EQ(Get(Url("/f", server, "me:wrong@")), 0);
    EXPECT_EQ(cli.StatusCode(), 401);
    EXPECT_EQ(body.Data(), "refused");
    EXPECT_EQ(cli.AuthNTLMState(), TNTLMState::ntlmIdle);
    testsupport::PumpFor(100);
    EXPECT_EQ(server.ConnectionCount(), 2);
    EXPECT_EQ(AllHeads(server).size(), 3);
    EXPECT_EQ(doneCount, 1);
  }
}

TEST_F(HttpAuthTest, NtlmWinsOverBasicAndRunsOnOneKeptAliveConnection) {
  ScriptedServer server;
  const QByteArray keepAlive = "Connection: keep-alive";
  server.AddConnection(Answer(Challenge401({"Basic realm=\"x\"", "NTLM"}, "first page")));
  server.AddConnection({ScriptStep::ExpectHead(),
                        ScriptStep::SendBytes(Challenge401({"NTLM " + Type2()}, "second page", {keepAlive})),
                        ScriptStep::ExpectHead(), ScriptStep::SendBytes(HttpResponse(200, "OK", "document")),
                        ScriptStep::CloseGracefully()});
  EXPECT_EQ(Get(Url("/doc", server, "DOM\\User:Pass\xe9@")), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(body.Data(), "document");
  EXPECT_EQ(cli.AuthNTLMState(), TNTLMState::ntlmDone);
  testsupport::PumpFor(100);
  EXPECT_EQ(server.ConnectionCount(), 2);
  const QList<QByteArray> heads = AllHeads(server);
  ASSERT_EQ(heads.size(), 3);
  EXPECT_EQ(Field(heads[0], "Authorization"), "");
  EXPECT_EQ(Field(heads[0], "Connection"), "");
  EXPECT_EQ(Field(heads[1], "Authorization"), "NTLM " + kType1);
  EXPECT_EQ(Field(heads[1], "Connection"), "Keep-alive");
  EXPECT_EQ(Field(heads[2], "Authorization"), "NTLM " + Type3("DOM\\User", "Pass\xe9"));
  EXPECT_EQ(Field(heads[2], "Connection"), "Keep-alive");
  EXPECT_EQ(headerStatuses, (std::vector<int>{401, 401, 200}));
  EXPECT_EQ(doneCount, 1);
  EXPECT_TRUE(trace.texts.contains("Starting NTLM authentication"));
}

TEST_F(HttpAuthTest, NtlmAcrossAClosedConnectionSendsTheAuthenticateMessageOnANewOne) {
  ScriptedServer proxy;
  UseProxy(proxy, "pu", "pp");
  proxy.AddConnection(Answer(Challenge407({"NTLM"})));
  proxy.AddConnection(Answer(Challenge407({"NTLM " + Type2()})));  // closes after the challenge
  proxy.AddConnection(Answer(HttpResponse(200, "OK", "via proxy")));
  EXPECT_EQ(Get("http://files.test/a.bin"), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(body.Data(), "via proxy");
  testsupport::PumpFor(100);
  EXPECT_EQ(proxy.ConnectionCount(), 3);
  const QList<QByteArray> heads = AllHeads(proxy);
  ASSERT_EQ(heads.size(), 3);
  EXPECT_TRUE(heads[2].startsWith("GET http://files.test/a.bin HTTP/1.0\n"));
  EXPECT_EQ(Field(heads[1], "Proxy-Authorization"), "NTLM " + kType1);
  EXPECT_EQ(Field(heads[1], "Proxy-Connection"), "Keep-alive");
  EXPECT_EQ(Field(heads[2], "Proxy-Authorization"), "NTLM " + Type3("pu", "pp"));
  EXPECT_EQ(cli.ProxyAuthNTLMState(), TNTLMState::ntlmDone);
}

TEST_F(HttpAuthTest, ProxyBasicAndThenTheServerBasicOnAFreshConnection) {
  // The proxy asks first; then the server. Its 401 closes the connection, so the
  // proxy credentials go along again with the server's.
  ScriptedServer proxy;
  UseProxy(proxy, "proxyuser", "proxypass");
  proxy.AddConnection(Answer(Challenge407({"Basic realm=\"proxy\""})));
  proxy.AddConnection(Answer(Challenge401({"Basic realm=\"site\""})));
  proxy.AddConnection(Answer(HttpResponse(200, "OK", "both")));
  EXPECT_EQ(Get("http://me:pw@files.test:8080/a.bin"), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(body.Data(), "both");
  const QList<QByteArray> heads = AllHeads(proxy);
  ASSERT_EQ(heads.size(), 3);
  const QByteArray proxyCredentials = "Basic " + EncodeBase64("proxyuser:proxypass");
  const QByteArray serverCredentials = "Basic " + EncodeBase64("me:pw");
  EXPECT_EQ(Field(heads[0], "Proxy-Authorization"), "");
  EXPECT_EQ(Field(heads[1], "Proxy-Authorization"), proxyCredentials);
  EXPECT_EQ(Field(heads[1], "Authorization"), "");
  EXPECT_EQ(Field(heads[2], "Proxy-Authorization"), proxyCredentials);
  EXPECT_EQ(Field(heads[2], "Authorization"), serverCredentials);
  EXPECT_EQ(Field(heads[2], "Host"), "files.test:8080");
}

TEST_F(HttpAuthTest, ProxyOffersBothSchemesAndGetsNtlm) {
  ScriptedServer proxy;
  UseProxy(proxy);
  const QByteArray keepAlive = "Proxy-Connection: keep-alive";
  proxy.AddConnection(Answer(Challenge407({"NTLM", "Basic realm=\"p\""})));
  proxy.AddConnection(
      {ScriptStep::ExpectHead(),
       ScriptStep::SendBytes(Challenge407({"NTLM " + Type2(), "Basic realm=\"p\""}, "x", {keepAlive})),
       ScriptStep::ExpectHead(), ScriptStep::SendBytes(HttpResponse(200, "OK", "ok")),
       ScriptStep::CloseGracefully()});
  EXPECT_EQ(Get("http://files.test/a"), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  const QList<QByteArray> heads = AllHeads(proxy);
  ASSERT_EQ(heads.size(), 3);
  EXPECT_EQ(Field(heads[1], "Proxy-Authorization"), "NTLM " + kType1);
  EXPECT_EQ(Field(heads[2], "Proxy-Authorization"), "NTLM " + Type3("pu", "pp"));
  EXPECT_EQ(proxy.ConnectionCount(), 2);
  EXPECT_TRUE(trace.texts.contains("Starting Proxy NTLM authentication"));
}

TEST_F(HttpAuthTest, UnusableChallengeMessagesEndTheAttemptAsRefused) {
  const QByteArray shortMessage = EncodeBase64(QByteArray::fromBase64(Type2()).left(31));
  const std::pair<const char*, QByteArray> cases[] = {
      {"no message", "NTLM"},
      {"empty text", "NTLM "},
      {"not base64", "NTLM ###"},
      {"one byte short of the challenge", "NTLM " + shortMessage},
  };
  for (const auto& [name, challenge] : cases) {
    SCOPED_TRACE(name);
    ScriptedServer proxy;
    UseProxy(proxy);
    proxy.AddConnection(Answer(Challenge407({"NTLM"})));
    proxy.AddConnection(Answer(Challenge407({challenge}, "final page")));
    body.SetSize(0);
    body.Seek(0);
    doneCount = 0;
    EXPECT_EQ(Get("http://files.test/a"), 0);
    EXPECT_EQ(cli.StatusCode(), 407);
    EXPECT_EQ(body.Data(), "final page");
    EXPECT_EQ(cli.ProxyAuthNTLMState(), TNTLMState::ntlmIdle);
    testsupport::PumpFor(100);
    EXPECT_EQ(proxy.ConnectionCount(), 2);
    EXPECT_EQ(doneCount, 1);
  }
}

TEST_F(HttpAuthTest, PresetSchemesSendCredentialsWithTheFirstRequest) {
  struct Case {
    const char* name;
    THttpAuthType server, proxy;
    unsigned options;
    QByteArray authorization, proxyAuthorization, connection, proxyConnection;
    int requests;  // a 401 or 407 follows the first
  };
  const QByteArray basic = "Basic " + EncodeBase64("me:pw");
  const QByteArray proxyBasic = "Basic " + EncodeBase64("pu:pp");
  const Case cases[] = {
      {"server Basic", THttpAuthType::authBasic, THttpAuthType::authNone, 0, basic, "", "", "", 1},
      {"server Basic, no Basic retry", THttpAuthType::authBasic, THttpAuthType::authNone, httpoNoBasicAuth,
       basic, "", "", "", 1},
      {"server NTLM", THttpAuthType::authNtlm, THttpAuthType::authNone, 0, "NTLM " + kType1, "", "Keep-alive",
       "", 2},
      {"server NTLM, no NTLM retry", THttpAuthType::authNtlm, THttpAuthType::authNone, httpoNoNTLMAuth,
       "NTLM " + kType1, "", "Keep-alive", "", 1},
      {"proxy Basic", THttpAuthType::authNone, THttpAuthType::authBasic, 0, "", proxyBasic, "", "", 1},
      {"proxy NTLM holds back the server's", THttpAuthType::authBasic, THttpAuthType::authNtlm, 0, "",
       "NTLM " + kType1, "", "Keep-alive", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    const bool proxied = c.proxy != THttpAuthType::authNone;
    THttpCli client;
    client.SetServerAuthType(c.server);
    client.SetProxyAuthType(c.proxy);
    client.SetOptions(c.options);
    if (proxied) {
      client.SetProxy("127.0.0.1:" + QByteArray::number(server.Port()));
      client.SetProxyUsername("pu");
      client.SetProxyPassword("pp");
    }
    const QByteArray type2 = "NTLM " + Type2();
    const QByteArray refusal =
        proxied ? Challenge407({type2}, "", {"Proxy-Connection: keep-alive"})
                : Challenge401({type2, "Basic realm=\"x\""}, "", {"Connection: keep-alive"});
    // An NTLM exchange goes on with a type 3 message that is refused in turn.
    server.AddConnection({ScriptStep::ExpectHead(), ScriptStep::SendBytes(refusal), ScriptStep::ExpectHead(),
                          ScriptStep::SendBytes(proxied ? Challenge407({"NTLM"}) : Challenge401({"NTLM"})),
                          ScriptStep::CloseGracefully()});
    client.SetURL(proxied ? QByteArray("http://me:pw@files.test/a") : Url("/a", server, "me:pw@"));
    client.Get();
    EXPECT_EQ(client.StatusCode(), proxied ? 407 : 401);
    testsupport::PumpFor(100);
    const QList<QByteArray> heads = Heads(server.Received(0, 500));
    ASSERT_EQ(heads.size(), c.requests);
    EXPECT_EQ(Field(heads[0], "Authorization"), c.authorization);
    EXPECT_EQ(Field(heads[0], "Proxy-Authorization"), c.proxyAuthorization);
    EXPECT_EQ(Field(heads[0], "Connection"), c.connection);
    EXPECT_EQ(Field(heads[0], "Proxy-Connection"), c.proxyConnection);
  }
}

TEST_F(HttpAuthTest, UploadsAnnounceNothingDuringTheNegotiationAndAreSentWholeAfterIt) {
  const QByteArray data = QByteArray(19998, 'u') + "\r\n";
  platform::TMemoryStream upload(data);
  cli.SetSendStream(&upload);
  ScriptedServer proxy;
  UseProxy(proxy);
  cli.SetProxyAuthType(THttpAuthType::authNtlm);
  proxy.AddConnection(
      {ScriptStep::ExpectHead(),
       ScriptStep::SendBytes(Challenge407({"NTLM " + Type2()}, "", {"Connection: keep-alive"})),
       ScriptStep::ExpectHead(), ScriptStep::Expect(static_cast<std::size_t>(data.size())),
       ScriptStep::SendBytes(Challenge401({"Basic realm=\"x\""}, "", {"Connection: keep-alive"})),
       ScriptStep::ExpectHead(), ScriptStep::Expect(static_cast<std::size_t>(data.size())),
       ScriptStep::SendBytes(HttpResponse(200, "OK", "stored")), ScriptStep::CloseGracefully()});
  cli.SetURL("http://me:pw@files.test/up");
  cli.RunRequest(THttpRequest::httpPOST);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(body.Data(), "stored");
  const QByteArray got = proxy.Received(0);
  const QList<QByteArray> heads = Heads(got);
  ASSERT_EQ(heads.size(), 3);
  EXPECT_EQ(Field(heads[0], "Content-Length"), "0");
  EXPECT_EQ(Field(heads[1], "Content-Length"), "20000");
  EXPECT_EQ(Field(heads[1], "Proxy-Authorization"), "NTLM " + Type3("pu", "pp"));
  // The server's 401 on the kept connection: the proxy needs nothing more.
  EXPECT_EQ(Field(heads[2], "Content-Length"), "20000");
  EXPECT_EQ(Field(heads[2], "Proxy-Authorization"), "");
  EXPECT_EQ(Field(heads[2], "Authorization"), "Basic " + EncodeBase64("me:pw"));
  EXPECT_EQ(got.count(data), 2);
  EXPECT_EQ(proxy.Failures(), "");
}

TEST_F(HttpAuthTest, TheRepeatedRequestAsksForTheSameRange) {
  ScriptedServer proxy;
  UseProxy(proxy);
  proxy.AddConnection(Answer(Challenge407({"Basic realm=\"p\""})));
  proxy.AddConnection(Answer(HttpResponse(206, "Partial Content", "56789", {"Content-Range: bytes 5-9/10"})));
  body.Write("01234", 5);
  cli.SetContentRangeBegin("5");
  EXPECT_EQ(Get("http://files.test/ten.bin"), 0);
  EXPECT_EQ(cli.StatusCode(), 206);
  EXPECT_EQ(body.Data(), "0123456789");
  const QList<QByteArray> heads = AllHeads(proxy);
  ASSERT_EQ(heads.size(), 2);
  EXPECT_EQ(Field(heads[0], "Range"), "bytes=5-");
  EXPECT_EQ(Field(heads[1], "Range"), "bytes=5-");
}

TEST_F(HttpAuthTest, ServerCredentialsStayWithTheirHostAcrossRelocations) {
  // Another port is another server: it gets no credentials, neither sent ahead
  // nor in answer to its 401. The same server keeps them.
  for (const bool preset : {false, true}) {
    SCOPED_TRACE(preset ? "sent ahead" : "after a 401");
    ScriptedServer first, other;
    first.AddConnection(Answer(HttpResponse(302, "Found", "", {"Location: " + Url("/elsewhere", other)})));
    other.AddConnection(Answer(Challenge401({"Basic realm=\"other\""}, "other's page")));
    THttpCli client;
    client.SetServerAuthType(preset ? THttpAuthType::authBasic : THttpAuthType::authNone);
    client.SetUsername("me");
    client.SetPassword("pw");
    client.SetURL(Url("/start", first));
    client.Get();
    EXPECT_EQ(client.StatusCode(), 401);
    testsupport::PumpFor(100);
    EXPECT_EQ(other.ConnectionCount(), 1);
    EXPECT_EQ(Field(Heads(first.Received(0))[0], "Authorization"),
              preset ? "Basic " + EncodeBase64("me:pw") : QByteArray());
    EXPECT_FALSE(other.Received(0).contains("Authorization"));
  }
  {
    ScriptedServer server;
    server.AddConnection(Answer(HttpResponse(302, "Found", "", {"Location: /moved/here"})));
    server.AddConnection(Answer(Challenge401({"Basic realm=\"x\""})));
    server.AddConnection(Answer(HttpResponse(200, "OK", "found it")));
    EXPECT_EQ(Get(Url("/start", server, "me:pw@")), 0);
    EXPECT_EQ(cli.StatusCode(), 200);
    EXPECT_EQ(body.Data(), "found it");
    const QList<QByteArray> heads = AllHeads(server);
    ASSERT_EQ(heads.size(), 3);
    EXPECT_TRUE(heads[2].startsWith("GET /moved/here HTTP/1.0\n"));
    EXPECT_EQ(Field(heads[2], "Authorization"), "Basic " + EncodeBase64("me:pw"));
    EXPECT_EQ(cli.Location(), Url("/moved/here", server));
  }
}

TEST_F(HttpAuthTest, AChallengeCutShortAtAnyPointEndsTheRequestOnce) {
  // The proxy's answer to the negotiate message stops at every point, closed
  // or reset. Whatever arrived decides: a whole enough challenge is answered on
  // a new connection, anything less ends the request, and the 407 page never
  // stays in the stream unless it is the outcome.
  const QByteArray challenge = Challenge407({"NTLM " + Type2()}, "proxy page");
  const int headEnd = static_cast<int>(challenge.indexOf("\r\n\r\n")) + 4;
  for (const int cut : {0, 10, 40, 60, headEnd - 2, headEnd, headEnd + 3}) {
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(std::to_string(cut) + (reset ? " reset" : " closed"));
      ScriptedServer proxy;
      UseProxy(proxy);
      proxy.AddConnection(Answer(Challenge407({"NTLM"})));
      proxy.AddConnection({ScriptStep::ExpectHead(), ScriptStep::SendBytes(challenge.left(cut)),
                           reset ? ScriptStep::ResetConnection() : ScriptStep::CloseGracefully()});
      proxy.AddConnection(Answer(HttpResponse(200, "OK", "fine")));
      body.SetSize(0);
      body.Seek(0);
      doneCount = 0;
      Get("http://files.test/a");
      testsupport::PumpFor(100);
      EXPECT_EQ(doneCount, 1);
      EXPECT_LE(proxy.ConnectionCount(), 3);
      if (cli.StatusCode() == 200) {
        EXPECT_EQ(body.Data(), "fine");
        EXPECT_EQ(Field(Heads(proxy.Received(2))[0], "Proxy-Authorization"), "NTLM " + Type3("pu", "pp"));
      } else {
        EXPECT_EQ(proxy.ConnectionCount(), 2);
        EXPECT_TRUE(cli.StatusCode() == 407 || cli.StatusCode() == 0) << cli.StatusCode();
        EXPECT_TRUE(body.Data().isEmpty() || cli.StatusCode() == 407) << body.Data().constData();
      }
    }
  }
}

TEST_F(HttpAuthTest, TracesNeverCarryCredentials) {
  ScriptedServer proxy;
  UseProxy(proxy, "pu", "proxy-secret");
  proxy.AddConnection(Answer(Challenge407({"Basic realm=\"p\""})));
  proxy.AddConnection(Answer(Challenge401({"NTLM"})));
  proxy.AddConnection(
      {ScriptStep::ExpectHead(),
       ScriptStep::SendBytes(Challenge401({"NTLM " + Type2()}, "", {"Connection: keep-alive"})),
       ScriptStep::ExpectHead(), ScriptStep::SendBytes(HttpResponse(200, "OK", "fine")),
       ScriptStep::CloseGracefully()});
  EXPECT_EQ(Get("http://me:server-secret@files.test/a"), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_TRUE(trace.texts.contains("Starting Proxy Basic authentication"));
  EXPECT_TRUE(trace.texts.contains("Starting NTLM authentication"));
  EXPECT_TRUE(
      trace.texts.contains("PrepareNTLMAuth end, FStatusCode = 401 FProxyAuthNTLMState=0 FAuthNTLMState=1"));
  for (const QByteArray& text : trace.texts) {
    for (const QByteArray& secret :
         {QByteArray("secret"), EncodeBase64("pu:proxy-secret"), Type3("me", "server-secret")}) {
      EXPECT_FALSE(text.contains(secret)) << text.constData();
    }
  }
}

}  // namespace
}  // namespace http
