// TWSocket through SOCKS proxies that a script plays: the order of events,
// every refusal, replies split anywhere, and Abort or Close at each step.
#include <gtest/gtest.h>

#include <QDir>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/MessageWait.h"
#include "platform/NoticeWindow.h"
#include "platform/net/SocksNegotiation.h"
#include "platform/net/WSocket.h"
#include "tests/support/EventPump.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/ScriptedSocksProxy.h"
#include "tests/support/ServerProcess.h"

namespace {

using platform::TSocketState;
using platform::TSocksAuthentication;
using platform::TWSocket;
using testsupport::Bytes;
using testsupport::PumpFor;
using testsupport::PumpUntil;
using testsupport::ScriptedServer;
using testsupport::ScriptStep;

// The SOCKS 5 connect request for 127.0.0.1:port.
QByteArray Connect5(int port) {
  // The port is narrowed to 16 bits; the callers pass either a ScriptedServer port or the fixed
  // 8080, and both fit.
  return platform::Socks5Connect("127.0.0.1", static_cast<std::uint16_t>(port));
}

// Counts the entries under /proc/self/fd, so this works only where procfs exists. The tests only
// compare two counts taken the same way, so any fixed extra entries cancel out.
int OpenDescriptorCount() { return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).count()); }

// Records the events of a socket, in order, as short texts.
struct SocksLog {
  // Each entry is an event name with its error code, such as "socksError(5)", kept in the order
  // the handlers ran.
  std::vector<std::string> events;
  // Holds only the text of the most recent OnSocksError; the refusal cases compare it whole.
  QByteArray socksErrorText;
  // Every byte handed out through OnDataAvailable, appended across calls.
  QByteArray received;

  // Replaces five handlers. A test that sets one of them afterwards loses that log entry and must
  // call Add itself, as the first test does.
  void Attach(TWSocket& socket) {
    socket.OnSocksConnected = [this](TWSocket*, int e) { Add("socks", e); };
    socket.OnSocksError = [this](TWSocket*, int e, const QByteArray& text) {
      Add("socksError", e);
      socksErrorText = text;
    };
    socket.OnSessionConnected = [this](TWSocket*, int e) { Add("connected", e); };
    socket.OnSessionClosed = [this](TWSocket*, int e) { Add("closed", e); };
    socket.OnDataAvailable = [this](TWSocket* s, int) {
      char buffer[4096];
      // One Receive of at most 4096 bytes per call; whatever is left waits for a later call.
      const std::int64_t n = s->Receive(buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<qsizetype>(n));
    };
  }
  void Add(const char* what, int e) { events.push_back(std::string(what) + "(" + std::to_string(e) + ")"); }
  // A prefix test on the last event only: "closed(104)" counts, and any event logged after a close
  // makes it false again.
  bool Closed() const { return !events.empty() && events.back().rfind("closed", 0) == 0; }
};

// The sequence every refused exchange must produce. The TCP connect to the proxy succeeded, so
// OnSocksConnected reports 0; the same code then reaches OnSocksError, OnSessionConnected and
// OnSessionClosed. For example, Failed(5) gives socks(0), socksError(5), connected(5), closed(5).
std::vector<std::string> Failed(int code) {
  const std::string c = std::to_string(code);
  return {"socks(0)", "socksError(" + c + ")", "connected(" + c + ")", "closed(" + c + ")"};
}

void ThroughProxy(TWSocket& socket, int proxyPort, const char* level = "5", int targetPort = 8080) {
  socket.SetSocksServer(QByteArrayLiteral("127.0.0.1"));
  socket.SetSocksPort(QByteArray::number(proxyPort));
  socket.SetSocksLevel(QByteArray(level));
  socket.SetAddr(QByteArrayLiteral("127.0.0.1"));
  socket.SetPort(QByteArray::number(targetPort));
}

TEST(WSocketSocks, GrantedConnectionCarriesTheStreamThatFollowsTheSplitReply) {
  ScriptedServer proxy;
  // The grant comes in pieces, and the first bytes of the relayed stream ride
  // in its last piece: none of them may be lost or taken as part of the reply.
  proxy.AddConnection(
      {ScriptStep::Expect(3), ScriptStep::SendSplit(testsupport::Socks5MethodReply(0), {1}),
       ScriptStep::Expect(10),
       ScriptStep::SendSplit(testsupport::Socks5ConnectReply(0) + "220 ready\r\n", {1, 4, 5, 12}),
       ScriptStep::ExpectOneLine(), ScriptStep::SendBytes("221 bye\r\n"), ScriptStep::CloseGracefully()});
  TWSocket socket;
  SocksLog log;
  log.Attach(socket);
  std::vector<TSocketState> states;
  // These two replace the handlers that Attach installed, so each adds its log entry by hand and
  // also records the state at that moment.
  socket.OnSocksConnected = [&](TWSocket* s, int e) {
    log.Add("socks", e);
    states.push_back(s->State());
    char byte = 'x';
    // While the exchange runs, Send returns -1. The check on proxy.Received(0) below shows that
    // the byte never reached the request.
    EXPECT_EQ(s->Send(&byte, 1), -1) << "nothing of the caller's reaches the proxy";
  };
  socket.OnSessionConnected = [&](TWSocket* s, int e) {
    log.Add("connected", e);
    states.push_back(s->State());
  };
  ThroughProxy(socket, proxy.Port(), "5", 8080);
  // Overrides the numeric proxy address set by ThroughProxy, so Connect has to go through a name
  // lookup first.
  socket.SetSocksServer(QByteArrayLiteral("localhost"));  // a name is resolved first
  socket.Connect();
  // Connect returns before any event fires, with the socket still connecting.
  EXPECT_EQ(socket.State(), TSocketState::wsConnecting);
  ASSERT_TRUE(PumpUntil([&] { return log.received.contains("\r\n"); }));
  EXPECT_EQ(log.received, QByteArrayLiteral("220 ready\r\n"));
  // Sent only after the relayed greeting arrived, so the script's ExpectOneLine reads it after the
  // grant.
  socket.SendStr("QUIT\r\n");
  ASSERT_TRUE(PumpUntil([&] { return log.Closed(); }));
  EXPECT_EQ(log.events, (std::vector<std::string>{"socks(0)", "connected(0)", "closed(0)"}));
  // Only OnSessionConnected, which fires after the grant, sees wsConnected; OnSocksConnected sees
  // wsSocksConnected.
  EXPECT_EQ(states, (std::vector<TSocketState>{TSocketState::wsSocksConnected, TSocketState::wsConnected}));
  EXPECT_EQ(log.received, QByteArrayLiteral("220 ready\r\n221 bye\r\n"));
  // The 3-byte greeting, then the 10 bytes that Expect(10) waited for, then the caller's line, and
  // nothing else.
  EXPECT_EQ(proxy.Received(0), Bytes({5, 1, 0}) + Connect5(8080) + "QUIT\r\n");
  EXPECT_EQ(proxy.Failures(), "");
}

TEST(WSocketSocks, UserAndPasswordAreSentOnlyWhenAskedFor) {
  ScriptedServer target;
  target.AddConnection({ScriptStep::SendBytes("hello"), ScriptStep::CloseGracefully()});
  ScriptedServer proxy;
  // With authentication on, the greeting is 4 bytes. Expect(1 + 1 + 5 + 1 + 6) is 14 bytes: the
  // 5-letter "alice" and the 6-letter "s3cret" plus three single bytes. That is the size
  // Socks5UserPassword yields in the check below.
  proxy.AddConnection({ScriptStep::Expect(4), ScriptStep::SendBytes(testsupport::Socks5MethodReply(2)),
                       ScriptStep::Expect(1 + 1 + 5 + 1 + 6),
                       ScriptStep::SendBytes(testsupport::Socks5AuthenticationReply(0)),
                       ScriptStep::Expect(10), ScriptStep::SendBytes(testsupport::Socks5ConnectReply(0)),
                       ScriptStep::RelayTo(target.Port())});
  TWSocket socket;
  SocksLog log;
  log.Attach(socket);
  ThroughProxy(socket, proxy.Port(), "5", target.Port());
  socket.SetSocksUsercode("alice");
  socket.SetSocksPassword("s3cret");
  // Without this line the credentials set above are never offered; the refusal cases below rely on
  // that.
  socket.SetSocksAuthentication(TSocksAuthentication::socksAuthenticateUsercode);
  socket.Connect();
  ASSERT_TRUE(PumpUntil([&] { return log.Closed(); }));
  EXPECT_EQ(log.events, (std::vector<std::string>{"socks(0)", "connected(0)", "closed(0)"}));
  EXPECT_EQ(log.received, QByteArrayLiteral("hello"));
  EXPECT_EQ(proxy.Received(0),
            Bytes({5, 2, 0, 2}) + platform::Socks5UserPassword("alice", "s3cret") + Connect5(target.Port()));
  EXPECT_EQ(proxy.Failures(), "");
}

TEST(WSocketSocks, EveryRefusalIsReportedThenTheSessionCloses) {
  using testsupport::Socks5MethodReply;
  // Only its size is used, to tell the script how many bytes the credentials take.
  const QByteArray userPassword = platform::Socks5UserPassword("alice", "s3cret");
  // One scenario: the level to speak, whether to authenticate, what the proxy does, and the code
  // and text the socket must report.
  struct Case {
    const char* what;
    const char* level;
    bool authenticate;
    std::vector<ScriptStep> script;
    // Compared with LastError and with every event code that Failed builds.
    int code;
    // The whole OnSocksError text. Its part before any '(' must also equal WSocketErrorDesc(code).
    // For example, "SOCKS: the proxy sent an invalid reply (version 72 where 5 was expected)" is
    // cut to "SOCKS: the proxy sent an invalid reply".
    const char* text;
  };
  // The cases cover refusals at the connect and method steps, refused credentials, a non-SOCKS
  // answer, closes before and inside a reply, a reset, and SOCKS 4 rejections whole or split. In
  // the reset case the code is the system's ECONNRESET, not a SOCKS code.
  const std::vector<Case> cases = {
      {"refused by the target",
       "5",
       false,
       {ScriptStep::Expect(3), ScriptStep::SendBytes(Socks5MethodReply(0)), ScriptStep::Expect(10),
        ScriptStep::SendBytes(testsupport::Socks5ConnectReply(5))},
       platform::kSocks5ReplyBase + 5,
       "SOCKS 5: connection refused by the destination host"},
      {"not allowed by the rules",
       "5",
       false,
       {ScriptStep::Expect(3), ScriptStep::SendBytes(Socks5MethodReply(0)), ScriptStep::Expect(10),
        ScriptStep::SendBytes(Bytes({5, 2, 0, 1}))},
       platform::kSocks5ReplyBase + 2,
       "SOCKS 5: connection not allowed by the proxy's rules"},
      {"no acceptable method",
       "5",
       false,
       {ScriptStep::Expect(3), ScriptStep::SendBytes(Socks5MethodReply(0xFF))},
       platform::kSocksNoAcceptableMethod,
       "SOCKS 5: the proxy accepts none of the offered authentication methods"},
      {"credentials refused",
       "5",
       true,
       {ScriptStep::Expect(4), ScriptStep::SendBytes(Socks5MethodReply(2)),
        ScriptStep::Expect(static_cast<std::size_t>(userPassword.size())),
        ScriptStep::SendBytes(testsupport::Socks5AuthenticationReply(1))},
       platform::kSocksAuthenticationFailed,
       "SOCKS 5: the proxy refused the user name or password"},
      {"an HTTP server answering",
       "5",
       false,
       {ScriptStep::Expect(3), ScriptStep::SendBytes("HTTP/1.1 400 Bad Request\r\n\r\n")},
       platform::kSocksInvalidReply,
       "SOCKS: the proxy sent an invalid reply (version 72 where 5 was expected)"},
      {"closed before the method reply",
       "5",
       false,
       {ScriptStep::Expect(3), ScriptStep::CloseGracefully()},
       platform::kSocksProxyClosed,
       "SOCKS: the proxy closed the connection before granting it"},
      {"closed inside the connect reply",
       "5",
       false,
       {ScriptStep::Expect(3), ScriptStep::SendBytes(Socks5MethodReply(0)), ScriptStep::Expect(10),
        ScriptStep::SendSplit(Bytes({5, 0, 0, 3, 200, 'a', 'b'}), {2}), ScriptStep::CloseGracefully()},
       platform::kSocksProxyClosed,
       "SOCKS: the proxy closed the connection before granting it"},
      {"reset",
       "5",
       false,
       {ScriptStep::Expect(3), ScriptStep::ResetConnection()},
       ECONNRESET,
       "Connection reset by peer"},
      {"SOCKS 4 rejection",
       "4",
       false,
       {ScriptStep::Expect(9), ScriptStep::SendBytes(testsupport::Socks4Reply(91))},
       platform::kSocks4ReplyBase + 91,
       "SOCKS 4: request rejected or failed"},
      {"SOCKS 4 identd rejection, split",
       "4",
       false,
       {ScriptStep::Expect(9), ScriptStep::SendSplit(testsupport::Socks4Reply(92), {1})},
       platform::kSocks4ReplyBase + 92,
       "SOCKS 4: request rejected, the proxy cannot reach the client's identd"},
  };
  // Each case gets a fresh proxy and socket, so nothing left over from one case can reach the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer proxy;
    proxy.AddConnection(c.script);
    TWSocket socket;
    SocksLog log;
    log.Attach(socket);
    ThroughProxy(socket, proxy.Port(), c.level);
    // Credentials are set in every case but offered only when c.authenticate is true, so the other
    // cases keep the 3-byte greeting their scripts expect.
    socket.SetSocksUsercode("alice");
    socket.SetSocksPassword("s3cret");
    if (c.authenticate) socket.SetSocksAuthentication(TSocksAuthentication::socksAuthenticateUsercode);
    socket.Connect();
    ASSERT_TRUE(PumpUntil([&] { return log.Closed(); }));
    // A short extra pump, so that any event arriving after the close breaks the exact comparison
    // below.
    PumpFor(20);
    EXPECT_EQ(log.events, Failed(c.code));
    EXPECT_EQ(log.socksErrorText, QByteArray(c.text));
    EXPECT_EQ(socket.LastError(), c.code);
    EXPECT_EQ(socket.State(), TSocketState::wsClosed);
    EXPECT_TRUE(log.received.isEmpty());
    // The clients build their failure texts from the code alone.
    EXPECT_EQ(platform::WSocketErrorDesc(c.code), QByteArray(c.text).split('(')[0].trimmed());
  }
}

// A proxy that cannot be reached shows up as a plain failed connect. The socks, connected and
// closed events all carry the system or lookup error, and OnSocksError never fires.
TEST(WSocketSocks, AProxyThatCannotBeReachedIsAFailedConnect) {
  const int closedPort = testsupport::FreePort();  // nothing listens on the proxy's port
  TWSocket socket;
  SocksLog log;
  log.Attach(socket);
  ThroughProxy(socket, closedPort);
  socket.Connect();
  ASSERT_TRUE(PumpUntil([&] { return log.Closed(); }));
  const std::string refused = std::to_string(ECONNREFUSED);
  EXPECT_EQ(log.events, (std::vector<std::string>{"socks(" + refused + ")", "connected(" + refused + ")",
                                                  "closed(" + refused + ")"}));

  // The same socket is reused after the failed attempt; clearing the log lets the second sequence
  // be compared on its own.
  log.events.clear();
  // A name under .invalid does not resolve, so this attempt fails in the proxy's name lookup with
  // kHostNotFoundError.
  socket.SetSocksServer("no-such-proxy.invalid");
  socket.Connect();
  ASSERT_TRUE(PumpUntil([&] { return log.Closed(); }));
  const std::string notFound = std::to_string(platform::kHostNotFoundError);
  EXPECT_EQ(log.events, (std::vector<std::string>{"socks(" + notFound + ")", "connected(" + notFound + ")",
                                                  "closed(" + notFound + ")"}));
}

TEST(WSocketSocks, Socks4AHandsTheHostNameToTheProxy) {
  ScriptedServer target;
  target.AddConnection({ScriptStep::SendBytes("hello"), ScriptStep::CloseGracefully()});
  // The exact 23-byte request the proxy must receive: an 8-byte head, then "bob" and "files.test",
  // each ended by a zero byte.
  const QByteArray request =
      Bytes({4, 1, 0, 80, 0, 0, 0, 1}) + "bob" + Bytes({0}) + "files.test" + Bytes({0});
  ScriptedServer proxy;
  // The script is given the request's size, so it grants only after reading all of it; then it
  // relays to the target.
  proxy.AddConnection(
      testsupport::Socks4GrantAndRelay(static_cast<std::size_t>(request.size()), target.Port()));
  TWSocket socket;
  SocksLog log;
  log.Attach(socket);
  // Added after Attach so that the lookup lands first in the same ordered log.
  socket.OnDnsLookupDone = [&](TWSocket*, int e) { log.Add("lookup", e); };
  ThroughProxy(socket, proxy.Port(), "4A", 80);
  socket.SetSocksUsercode("bob");
  // The name is not resolved here: the lookup hands it back for the proxy.
  socket.DnsLookup("files.test");
  ASSERT_TRUE(PumpUntil([&] { return !log.events.empty(); }));
  EXPECT_EQ(socket.DnsResult(), QByteArrayLiteral("files.test"));
  // The name comes back unresolved and becomes the target address. Connect accepts it here at
  // level 4A, while level 5 throws on a name in the next test.
  socket.SetAddr(socket.DnsResult());
  socket.Connect();
  ASSERT_TRUE(PumpUntil([&] { return log.Closed(); }));
  EXPECT_EQ(log.events, (std::vector<std::string>{"lookup(0)", "socks(0)", "connected(0)", "closed(0)"}));
  EXPECT_EQ(log.received, QByteArrayLiteral("hello"));
  EXPECT_EQ(proxy.Received(0), request);
  EXPECT_EQ(proxy.Failures(), "");
}

TEST(WSocketSocks, SettingsThatCannotBeSentAreRefusedAtOnceWithoutThePassword) {
  TWSocket socket;
  ThroughProxy(socket, 1080);
  socket.SetSocksUsercode("alice");
  // 256 bytes is one more than a one-byte length field can describe, so the settings cannot be
  // sent.
  socket.SetSocksPassword(QByteArray(256, 'p'));
  socket.SetSocksAuthentication(TSocksAuthentication::socksAuthenticateUsercode);
  try {
    socket.Connect();
    ADD_FAILURE() << "Connect accepted a 256-byte password";
  } catch (const platform::ESocketException& e) {
    // A run of three 'p's would mean part of the password leaked into the exception text.
    EXPECT_FALSE(std::string(e.what()).find("ppp") != std::string::npos) << e.what();
  }
  EXPECT_EQ(socket.LastError(), platform::kSocksInvalidCredentials);
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
  // A short password clears the first problem, so the next throw comes from the service name
  // alone.
  socket.SetSocksPassword("p");
  socket.SetSocksPort("no-such-service");
  EXPECT_THROW(socket.Connect(), platform::ESocketException);
  socket.SetSocksPort("1080");
  // At level 5 the target must already be a numeric address, so this name makes Connect throw.
  socket.SetAddr("files.test");
  EXPECT_THROW(socket.Connect(), platform::ESocketException) << "SOCKS 5 needs an address resolved here";
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
}

// Where the exchange stalls: the proxy takes the request of that step and
// never answers.
struct Stall {
  const char* what;
  bool nameLookup;  // SocksServer is a name still being resolved
  // Turns on username and password authentication, so the script expects the 4-byte greeting and
  // the 14 bytes of credentials.
  bool authenticate;
  // What the proxy does before going silent; it is empty for the two stalls that come before any
  // SOCKS byte is exchanged.
  std::vector<ScriptStep> script;
};

// The last stall sends only 2 bytes of the connect reply, so the socket waits inside that reply.
// The two stalls with empty scripts catch the socket in the proxy name lookup and in the TCP
// connect.
std::vector<Stall> Stalls() {
  return {
      {"resolving the proxy's name", true, false, {}},
      {"connecting to the proxy", false, false, {}},
      {"waiting for the method reply", false, false, {ScriptStep::Expect(3)}},
      {"waiting for the authentication reply",
       false,
       true,
       {ScriptStep::Expect(4), ScriptStep::SendBytes(testsupport::Socks5MethodReply(2)),
        ScriptStep::Expect(14)}},
      {"waiting for the connect reply",
       false,
       false,
       {ScriptStep::Expect(3), ScriptStep::SendBytes(testsupport::Socks5MethodReply(0)),
        ScriptStep::Expect(10), ScriptStep::SendBytes(Bytes({5, 0}))}},
  };
}

// For every stall, Abort, Close and destroying the socket must each leave no later event, no
// pending notices, and the same descriptor count as before. Abort and Close must also report
// exactly one closed(0) before returning.
TEST(WSocketSocks, AbortOrCloseAtEveryStepLeavesNothingBehind) {
  {
    // The first host lookup starts the resolver's threads, which keep descriptors.
    TWSocket warmUp;
    // Done once, outside the loop, so those resolver descriptors are already counted in every
    // descriptorsBefore.
    bool resolved = false;
    warmUp.OnDnsLookupDone = [&](TWSocket*, int) { resolved = true; };
    warmUp.DnsLookup("localhost");
    ASSERT_TRUE(PumpUntil([&] { return resolved; }));
  }
  for (const Stall& stall : Stalls()) {
    for (const char* how : {"Abort", "Close", "destroy"}) {
      SCOPED_TRACE(std::string(stall.what) + ", " + how);
      // Taken before the proxy and socket exist and checked after both are gone, so a descriptor
      // left open by either one fails the test.
      const int descriptorsBefore = OpenDescriptorCount();
      {
        ScriptedServer proxy;
        proxy.AddConnection(stall.script);
        // Held by pointer so the "destroy" case can end it with reset.
        auto socket = std::make_unique<TWSocket>();
        SocksLog log;
        log.Attach(*socket);
        ThroughProxy(*socket, proxy.Port());
        // Replaces the numeric proxy address, so Connect must resolve a name and stalls in that
        // lookup.
        if (stall.nameLookup) socket->SetSocksServer("localhost");
        socket->SetSocksUsercode("alice");
        socket->SetSocksPassword("s3cret");
        if (stall.authenticate)
          socket->SetSocksAuthentication(TSocksAuthentication::socksAuthenticateUsercode);
        socket->Connect();
        // Only stalls with a script get this far into the exchange; the two others are interrupted
        // right after Connect.
        if (!stall.script.empty()) {
          ASSERT_TRUE(proxy.WaitForConnections(1));
          // The proxy has read the request of the step and stays silent.
          ASSERT_TRUE(PumpUntil([&] { return socket->State() == TSocketState::wsSocksConnected; }));
          // The extra 100 ms shows the socket staying in wsSocksConnected while the proxy is
          // silent.
          PumpFor(100);
          EXPECT_EQ(socket->State(), TSocketState::wsSocksConnected);
        }
        // A snapshot taken just before the interruption, so the check below counts exactly what it
        // added.
        const std::vector<std::string> before = log.events;
        if (std::string(how) == "Abort") {
          socket->Abort();
        } else if (std::string(how) == "Close") {
          socket->Close();
        } else {
          socket.reset();
        }
        // After reset there is no socket left to inspect; the destroy case is held only to the
        // checks below, which require that nothing follows.
        if (socket) {
          EXPECT_EQ(log.events.size(), before.size() + 1) << "the close is reported before the call returns";
          EXPECT_EQ(log.events.back(), "closed(0)");
          EXPECT_EQ(socket->State(), TSocketState::wsClosed);
        }
        const std::vector<std::string> after = log.events;
        // If a timer, lookup result or socket notice fired after the close during these 200 ms,
        // the log would change.
        PumpFor(200);
        EXPECT_EQ(log.events, after) << "no event after the close";
        // Runs the notices still queued, then requires that none remain.
        platform::ProcessAllPending();
        EXPECT_EQ(platform::PendingNoticeCount(), 0);
        if (!stall.script.empty()) {
          proxy.Received(0);  // the proxy saw the connection end
          EXPECT_EQ(proxy.Failures(), "");
        }
      }
      // A host lookup thread may hold a descriptor for a moment.
      EXPECT_TRUE(PumpUntil([&] { return OpenDescriptorCount() == descriptorsBefore; }, 3000))
          << OpenDescriptorCount() << " descriptors open, " << descriptorsBefore << " before";
    }
  }
}

TEST(WSocketSocks, TheSocketCanConnectAgainAfterAnAbortedExchange) {
  ScriptedServer target;
  target.AddConnection({ScriptStep::SendBytes("second"), ScriptStep::CloseGracefully()});
  ScriptedServer proxy;
  // The first connection only reads the 3-byte greeting and never answers, so the socket is still
  // in the exchange when Abort comes.
  proxy.AddConnection({ScriptStep::Expect(3)});
  // The second connection grants the request and relays to the target.
  proxy.AddConnection(testsupport::Socks5GrantAndRelay(target.Port()));
  TWSocket socket;
  SocksLog log;
  log.Attach(socket);
  ThroughProxy(socket, proxy.Port(), "5", target.Port());
  socket.Connect();
  ASSERT_TRUE(PumpUntil([&] { return socket.State() == TSocketState::wsSocksConnected; }));
  socket.Abort();
  // The level can change once the socket is closed, and not while it is in use.
  socket.SetSocksLevel("4");
  socket.SetSocksLevel("5");
  // Drops the events of the aborted attempt, so the check below covers only the second one.
  log.events.clear();
  socket.Connect();
  // Right after Connect the socket is in use, so changing the level now throws.
  EXPECT_THROW(socket.SetSocksLevel("4"), platform::ESocketException);
  ASSERT_TRUE(PumpUntil([&] { return log.Closed(); }));
  EXPECT_EQ(log.events, (std::vector<std::string>{"socks(0)", "connected(0)", "closed(0)"}));
  EXPECT_EQ(log.received, QByteArrayLiteral("second"));
}

}  // namespace
