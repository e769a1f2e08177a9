/*
 * Tests THttpCli, an HTTP/1.x client, against ScriptedServer, a loopback server that plays one
 * list of steps per accepted connection and records what each connection received. The HttpCliTest
 * fixture attaches every client event to a handler that appends its name to `events` and stores
 * the request-done results, so a test can compare the whole event order. SingleGet runs one
 * blocking GET on a fresh client for table-driven cases. Answer builds the common script (read the
 * head, send, close in order), and Pattern gives body bytes whose damage is easy to see. The cases
 * cover request heads, response parsing, limits and time-outs, aborts, relocations, connection
 * reuse, streams, uploads and bandwidth control.
 */
#include "http/HttpProt.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/MessageWait.h"
#include "platform/NoticeWindow.h"
#include "platform/Stream.h"
#include "tests/http/BlockingGet.h"
#include "tests/support/EventPump.h"
#include "tests/support/ScriptedServer.h"

namespace http {
namespace {

using testsupport::HttpResponse;
using testsupport::ScriptedServer;
using testsupport::ScriptStep;

using testsupport::PumpFor;
using testsupport::PumpUntil;

// Each byte depends on its position, and the i / 97 term shifts the cycle of i * 13 every 97
// bytes, so a lost, repeated or misplaced block fails a comparison. Example: byte 1 is 13, and
// byte 97 is (1261 + 1) & 0xFF = 238.
QByteArray Pattern(int size) {
  QByteArray out(size, '\0');
  for (int i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + i / 97) & 0xFF);
  return out;
}

// With no cuts the whole response goes out in one send. With cuts it is split at those byte
// offsets, with the third SendSplit argument, 20, as the pause between pieces.
std::vector<ScriptStep> Answer(const QByteArray& response, std::vector<std::size_t> cuts = {}) {
  return {
      ScriptStep::ExpectHead(),
      cuts.empty() ? ScriptStep::SendBytes(response) : ScriptStep::SendSplit(response, std::move(cuts), 20),
      ScriptStep::CloseGracefully()};
}

// A fresh client with a memory stream runs one blocking GET of "/" against a
// server playing `script`; `setup` adjusts the client first.
struct SingleGet {
  // The order matters. The script is added before the client can connect. The done handler is set
  // before `setup`, so `setup` may replace it. The URL is set after `setup`, so it always names
  // this server's port. Exceptions from Get are swallowed because the cases check errCode,
  // StatusCode and ReasonPhrase instead.
  explicit SingleGet(std::vector<ScriptStep> script, const std::function<void(THttpCli&)>& setup = nullptr) {
    server.AddConnection(std::move(script));
    client.SetRcvdStream(&stream);
    // errCode keeps -1 if the notice never comes, and `done` counts notices, so a case can require
    // exactly one.
    client.OnRequestDone = [this](THttpCli*, THttpRequest, int e) {
      errCode = e;
      ++done;
    };
    if (setup) setup(client);
    client.SetURL("http://127.0.0.1:" + QByteArray::number(server.Port()) + "/");
    try {
      client.Get();
    } catch (const EHttpException&) {
    }
  }

  // Members are built in declaration order, so the server is built before the constructor body
  // asks for its port. It is destroyed last.
  ScriptedServer server;
  // Declared before the client, so the stream outlives the client that was given its address.
  platform::TMemoryStream stream;
  THttpCli client;
  int errCode = -1;
  int done = 0;
};

// A client with every event recorded by name, in order.
class HttpCliTest : public ::testing::Test {
 protected:
  // OnStateChange is a no-op here and is replaced by the tests that need it. Every other handler
  // records its event by name.
  void SetUp() override {
    cli.SetName("HTTP");
    cli.SetAgent("TestAgent/1");
    cli.SetRcvdStream(&body);
    cli.OnStateChange = [this](THttpCli*) {};
    cli.OnSessionConnected = [this](THttpCli*) { events.push_back("SessionConnected"); };
    cli.OnSessionClosed = [this](THttpCli*) { events.push_back("SessionClosed"); };
    cli.OnHeaderBegin = [this](THttpCli*) { events.push_back("HeaderBegin"); };
    cli.OnHeaderData = [this](THttpCli* c) {
      // RcvdHeader().last() is the line just added, so each entry names the header line that fired
      // it.
      events.push_back("HeaderData:" + c->RcvdHeader().last().toStdString());
    };
    cli.OnHeaderEnd = [this](THttpCli*) { events.push_back("HeaderEnd"); };
    cli.OnDocBegin = [this](THttpCli*) { events.push_back("DocBegin"); };
    cli.OnDocData = [this](THttpCli* c, const char*, std::int64_t) {
      // Consecutive DocData calls fold into one entry because the number of blocks depends on
      // timing. docData still counts every call.
      if (events.empty() || events.back() != "DocData") events.push_back("DocData");
      docData += 1;
      // Taking RcvdCount inside the handler shows whether the count already includes the block
      // being delivered.
      lastCountAtDocData = c->RcvdCount();
    };
    cli.OnDocEnd = [this](THttpCli*) { events.push_back("DocEnd"); };
    cli.OnLocationChange = [this](THttpCli* c) {
      events.push_back("LocationChange:" + c->Location().toStdString());
    };
    cli.OnLocationChangeExceeded = [this](THttpCli*, int count, bool& allow) {
      events.push_back("LocationChangeExceeded:" + std::to_string(count));
      // The fixture field decides whether relocations continue past the limit. It is false unless
      // a test sets it.
      allow = allowMore;
    };
    // doneKind starts as httpABORT and doneError as -1, so a test can tell whether a notice
    // arrived and what it carried.
    cli.OnRequestDone = [this](THttpCli*, THttpRequest kind, int err) {
      events.push_back("RequestDone");
      doneKind = kind;
      doneError = err;
      ++doneCount;
    };
  }

  QByteArray Url(const QByteArray& path, const ScriptedServer& s) const {
    return "http://127.0.0.1:" + QByteArray::number(s.Port()) + path;
  }

  // Blocking GET; returns the code of an EHttpException, 0 when none.
  int Get(const QByteArray& url) { return BlockingGet(cli, url, &exceptionText); }

  // The head the fixture's client sends with default settings: the request line, the default
  // Accept line, the agent set in SetUp, and Host with the port. The blank line that ends the head
  // is left to the caller.
  QByteArray Head(const QByteArray& path, int port, const char* verb = "GET") {
    return QByteArray(verb) + ' ' + path +
           " HTTP/1.0\r\nAccept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
           "User-Agent: TestAgent/1\r\nHost: 127.0.0.1:" +
           QByteArray::number(port) + "\r\n";
  }

  ScriptedServer server;
  THttpCli cli;
  platform::TMemoryStream body;
  std::vector<std::string> events;
  int docData = 0;
  // Stays -1 until the first OnDocData call.
  std::int64_t lastCountAtDocData = -1;
  THttpRequest doneKind = THttpRequest::httpABORT;
  int doneError = -1;
  int doneCount = 0;
  // Read by OnLocationChangeExceeded as its answer.
  bool allowMore = false;
  std::string exceptionText;
};

TEST_F(HttpCliTest, TypicalGetFiresEventsInOrderAndFillsResults) {
  server.AddConnection(Answer(HttpResponse(200, "OK", "hello world", {"Content-Type: Text/Plain"})));
  // Zero means Get threw no EHttpException, even though the URL carries a query and a fragment.
  EXPECT_EQ(Get(Url("/dir/file.zip?x=1#frag", server)), 0);
  // The fragment is the reader's business and is not sent.
  EXPECT_EQ(server.Received(0), Head("/dir/file.zip?x=1", server.Port()) + "\r\n");
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(cli.ReasonPhrase(), "OK");
  // The version comes from the server's status line, not from the HTTP/1.0 the client requested.
  EXPECT_EQ(cli.ResponseVer(), "1.1");
  EXPECT_EQ(cli.ContentLength(), 11);
  EXPECT_EQ(cli.RcvdCount(), 11);
  // Reported in lower case, although the header says Text/Plain.
  EXPECT_EQ(cli.ContentType(), "text/plain");
  // The last path segment, with the query and fragment stripped.
  EXPECT_EQ(cli.DocName(), "file.zip");
  EXPECT_EQ(body.Data(), "hello world");
  EXPECT_EQ(lastCountAtDocData, 11);  // counted before OnDocData fires
  // The Content-Length line was not passed by the test, so HttpResponse adds it unless told
  // otherwise.
  EXPECT_EQ(cli.RcvdHeader(),
            (QList<QByteArray>{"HTTP/1.1 200 OK", "Content-Type: Text/Plain", "Content-Length: 11"}));
  // The deferred close was asked for before the ready notice, so both have
  // run, in that order, before Get returned.
  const std::vector<std::string> want = {"SessionConnected",
                                         "HeaderBegin",
                                         "HeaderData:HTTP/1.1 200 OK",
                                         "HeaderData:Content-Type: Text/Plain",
                                         "HeaderData:Content-Length: 11",
                                         "HeaderEnd",
                                         "DocBegin",
                                         "DocData",
                                         "DocEnd",
                                         "SessionClosed",
                                         "RequestDone"};
  EXPECT_EQ(events, want);
  EXPECT_EQ(doneKind, THttpRequest::httpGET);
  EXPECT_EQ(doneError, 0);
  EXPECT_EQ(cli.State(), THttpCliState::httpReady);
  // Pumping afterwards shows that no second request-done notice was still queued.
  PumpFor(100);
  EXPECT_EQ(doneCount, 1);
  // An empty Failures string means the server saw every step of its script as expected.
  EXPECT_EQ(server.Failures(), "");
}

TEST_F(HttpCliTest, RequestLinesFollowTheSettings) {
  struct Case {
    const char* name;
    std::function<void(THttpCli&)> setup;
    QByteArray path;
    QByteArray lines;  // after the request line, before Host
    QByteArray tail;   // after Host
  };
  const QByteArray accept = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n";
  const std::vector<Case> cases = {
      {"defaults", [](THttpCli&) {}, "/", accept + "User-Agent: TestAgent/1\r\n", ""},
      {"every optional line",
       [](THttpCli& c) {
         c.SetSender("me@example.test");
         c.SetReference("http://ref.test/");
         c.SetConnection("Keep-Alive");
         c.SetAcceptLanguage("de");
         c.SetNoCache(true);
         c.SetProxyConnection("x");
         c.SetModifiedSince(QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)));
         c.SetCookie("a=b");
         c.SetContentRangeBegin("500");
       },
       "/",
       "From: me@example.test\r\n" + accept +
           "Referer: http://ref.test/\r\nConnection: Keep-Alive\r\nAccept-Language: de\r\n"
           "User-Agent: TestAgent/1\r\n",
       "Pragma: no-cache\r\nProxy-Connection: x\r\nIf-Modified-Since: Tue, 05 Mar 2024 07:08:09 GMT\r\n"
       "Cookie: a=b\r\nRange: bytes=500-\r\n"},
      {"closed range", [](THttpCli& c) { c.SetContentRangeBegin("1"), c.SetContentRangeEnd("9"); }, "/",
       accept + "User-Agent: TestAgent/1\r\n", "Range: bytes=1-9\r\n"},
      {"end only", [](THttpCli& c) { c.SetContentRangeEnd("9"); }, "/",
       accept + "User-Agent: TestAgent/1\r\n", "Range: bytes=-9\r\n"},
      {"content coding", [](THttpCli& c) { c.SetOptions(httpoEnableContentCoding); }, "/",
       accept + "Accept-Encoding: identity, *\r\nUser-Agent: TestAgent/1\r\n", ""},
      {"content coding with qualities",
       [](THttpCli& c) { c.SetOptions(httpoEnableContentCoding | httpoUseQuality); }, "/",
       accept + "Accept-Encoding: identity;q=1, *;q=0\r\nUser-Agent: TestAgent/1\r\n", ""},
      {"empty accept and agent",
       [](THttpCli& c) {
         c.SetAccept("");
         c.SetAgent("");
       },
       "/", "", ""},
      {"handlers change lines",
       [](THttpCli& c) {
         c.OnBeforeHeaderSend = [](THttpCli*, const QByteArray& method, QList<QByteArray>& lines) {
           // Index 1 places the line just after the request line, which is index 0, and ahead of
           // Accept.
           lines.insert(1, "X-Method: " + method);
         };
         c.OnCommand = [](THttpCli*, QByteArray& line) {
           // OnCommand sees each line before it is sent and may rewrite it in place.
           if (line.startsWith("User-Agent")) line = "User-Agent: changed";
         };
       },
       "/", "X-Method: GET\r\n" + accept + "User-Agent: changed\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s;
    s.AddConnection(Answer(HttpResponse(200, "OK", "x")));
    // A fresh client per case, so the fixture's handlers and the settings of earlier cases play no
    // part.
    THttpCli client;
    client.SetAgent("TestAgent/1");
    c.setup(client);
    client.SetURL(Url(c.path, s));
    client.Get();
    EXPECT_EQ(s.Received(0), "GET " + c.path + " HTTP/1.0\r\n" + c.lines + "Host: 127.0.0.1:" +
                                 QByteArray::number(s.Port()) + "\r\n" + c.tail + "\r\n");
    // After the request both range settings read empty again, so a range is used for one request
    // only.
    EXPECT_EQ(client.ContentRangeBegin(), "");
    EXPECT_EQ(client.ContentRangeEnd(), "");
    EXPECT_EQ(client.StatusCode(), 200);
  }
}

TEST_F(HttpCliTest, ProxyRequestsCarryTheWholeUrl) {
  struct Case {
    QByteArray url;
    bool proxyNamesPort;
    QByteArray requestLine;
    QByteArray host;
  };
  // The request line carries the absolute URL without its fragment or user info, and gains "/"
  // when the path is empty. Host drops a port of 80 but keeps any other, and IPv6 hosts keep their
  // brackets.
  const Case cases[] = {
      {"http://example.test:80/a?b#c", true, "GET http://example.test:80/a?b HTTP/1.0", "example.test"},
      {"http://example.test:8080/a", false, "GET http://example.test:8080/a HTTP/1.0", "example.test:8080"},
      {"http://u:p@example.test", true, "GET http://example.test/ HTTP/1.0", "example.test"},
      // IPv6 addresses keep their brackets in the URL and on the Host line.
      {"http://[2001:db8::1]:8080/a", false, "GET http://[2001:db8::1]:8080/a HTTP/1.0",
       "[2001:db8::1]:8080"},
      {"http://[::1]/", true, "GET http://[::1]/ HTTP/1.0", "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.constData());
    ScriptedServer s;
    s.AddConnection(Answer(HttpResponse(200, "OK", "x")));
    THttpCli client;
    client.SetAgent("");
    client.SetAccept("");
    // When the proxy string names a port, SetProxyPort is not used; otherwise the proxy port comes
    // from SetProxyPort.
    if (c.proxyNamesPort) {
      client.SetProxy("127.0.0.1:" + QByteArray::number(s.Port()));
      client.SetProxyPort("1");  // ignored
    } else {
      client.SetProxy("127.0.0.1");
      client.SetProxyPort(QByteArray::number(s.Port()));
    }
    client.SetURL(c.url);
    client.Get();
    // There are no Accept or User-Agent lines because both were set empty.
    EXPECT_EQ(s.Received(0), c.requestLine + "\r\nHost: " + c.host + "\r\n\r\n");
    EXPECT_EQ(client.StatusCode(), 200);
  }
}

// One row of ResponsesTable. The defaults describe a normal answer: no error, content type
// unchecked, progress complete.
struct ResponseCase {
  const char* name;
  QByteArray response;
  std::vector<std::size_t> cuts;
  int status;
  QByteArray reason;
  std::int64_t length;
  QByteArray body;
  int errCode = 0;
  // Left empty, the content type is not checked.
  QByteArray contentType = "";
  THttpResponseProgress progress = THttpResponseProgress::hrpComplete;
};

TEST_F(HttpCliTest, ResponsesTable) {
  // Longer than the client keeps for one header line, yet the Content-Length after it must still
  // be read.
  const QByteArray longLine = "X-Long: " + QByteArray(20000, 'a');
  // In the "split everywhere" row, the answer is cut at offsets 3, 16, 17, 30, 36, 37 and 40.
  // Offset 16 falls between the CR and LF of the status line (indices 15 and 16), 36 and 37 fall
  // around the blank line's CR, and 40 falls inside the body, which starts at index 38. A
  // Content-Length that is not a number, too large or negative reads as -1, and the body then runs
  // to the close. Chunked coding wins over a length, but ContentLength still reports the header's
  // 2.
  const std::vector<ResponseCase> cases = {
      {"status and reason", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", {}, 200, "OK", 2, "ab"},
      {"no reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nab", {}, 200, "", 2, "ab"},
      {"two-word reason",
       "HTTP/1.0 206 Partial Content\r\nContent-Length: 1\r\n\r\nz",
       {},
       206,
       "Partial Content",
       1,
       "z"},
      {"split everywhere",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       {3, 16, 17, 30, 36, 37, 40},
       200,
       "OK",
       5,
       "hello"},
      {"length not a number reads to the close",
       "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nall of it",
       {},
       200,
       "OK",
       -1,
       "all of it"},
      {"length too large",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nxy",
       {},
       200,
       "OK",
       -1,
       "xy"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nxy", {}, 200, "OK", -1, "xy"},
      {"bytes beyond the length are not body",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
       {},
       200,
       "OK",
       3,
       "abc"},
      {"no length, read to the close",
       "HTTP/1.1 200 OK\r\n\r\nuntil close",
       {10, 25},
       200,
       "OK",
       -1,
       "until close"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {},
       200,
       "OK",
       -1,
       "hello"},
      {"chunked split in size, data and line ends",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\nABC\r\n0\r\n"
       "Trailer: t\r\n\r\n",
       {47, 48, 52, 60, 77, 78, 83, 90},
       200,
       "OK",
       -1,
       "abcdefghijklmnopqrstuvwxyzABC"},
      {"chunk extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n\r\n",
       {},
       200,
       "OK",
       -1,
       "hello"},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {},
       200,
       "OK",
       2,
       "abc"},
      {"coding names in any case, with blanks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:  Chunked \r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {},
       200,
       "OK",
       -1,
       "hello"},
      {"identity around chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       {},
       200,
       "OK",
       -1,
       "hi"},
      {"a coding that cannot be undone",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       {},
       0,
       "Unsupported transfer coding \"gzip, chunked\"",
       -1,
       "",
       httperrUnsupportedCoding,
       "",
       THttpResponseProgress::hrpBody},
      {"chunk size beyond 63 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n8000000000000000\r\nxx",
       {},
       0,
       "Malformed chunked body",
       -1,
       "ok",
       httperrMalformedBody,
       "",
       THttpResponseProgress::hrpBody},
      {"chunk size line without a digit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\nxx",
       {},
       0,
       "Malformed chunked body",
       -1,
       "ok",
       httperrMalformedBody,
       "",
       THttpResponseProgress::hrpBody},
      {"endless chunk extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" + QByteArray(9000, 'e'),
       {},
       0,
       "Malformed chunked body",
       -1,
       "",
       httperrMalformedBody,
       "",
       THttpResponseProgress::hrpBody},
      {"over-long header line is cut",
       "HTTP/1.1 200 OK\r\n" + longLine + "\r\nContent-Length: 4\r\n\r\nbody",
       {},
       200,
       "OK",
       4,
       "body"},
      {"header-less html",
       "<html><body>\r\nline two\r\n",
       {},
       0,
       "No HTTP status line in the response",
       -1,
       "<html><body>line two\r\n",
       0,
       "text/html"},
      {"interim 100",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
       {},
       200,
       "OK",
       1,
       "z"},
      {"code not digits", "HTTP/1.1 2x0 Odd\r\nContent-Length: 1\r\n\r\nz", {}, 0, "Odd", 1, "z"},
      {"no status line",
       "ICY 200 OK\r\nContent-Length: 1\r\n\r\nz",
       {},
       0,
       "No HTTP status line in the response",
       1,
       "z"},
      {"303 without length has a body", "HTTP/1.1 303 See\r\n\r\nbody", {}, 303, "See", -1, "body"},
      {"204 has none", "HTTP/1.1 204 No Content\r\n\r\nignored", {}, 204, "No Content", -1, ""},
  };
  // Relocation is switched off, so the 3xx rows report their own answer instead of following it.
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    SingleGet get(Answer(c.response, c.cuts), [](THttpCli& client) { client.SetFollowRelocation(false); });
    EXPECT_EQ(get.client.StatusCode(), c.status);
    EXPECT_EQ(get.client.ReasonPhrase(), c.reason);
    EXPECT_EQ(get.client.ContentLength(), c.length);
    EXPECT_EQ(get.stream.Data(), c.body);
    // RcvdCount matches the bytes that reached the stream in every row, error rows included.
    EXPECT_EQ(get.client.RcvdCount(), c.body.size());
    EXPECT_EQ(get.errCode, c.errCode);
    EXPECT_EQ(get.client.ResponseProgress(), c.progress);
    if (!c.contentType.isEmpty()) {
      EXPECT_EQ(get.client.ContentType(), c.contentType);
    }
  }
}

// Answers that a closing or resetting server cuts short at every stage: the
// request ends normally, and ResponseProgress tells that the document is not whole.
TEST_F(HttpCliTest, CutShortAnswersAreNeverComplete) {
  struct Case {
    const char* name;
    QByteArray sent;
    bool reset;
    int status;
    THttpResponseProgress progress;
    QByteArray body;
    int errCode;
  };
  const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Error 104 is the reset code also shown in the reset reason text of FailuresBeforeAnAnswer. An
  // ordered close ends a body with no length as complete, while a reset leaves it at hrpBody. For
  // the row whose whole body arrived before the reset, errCode -1 skips the error check.
  const Case cases[] = {
      {"status line only", "HTTP/1.1 200 OK\r\n", false, 200, THttpResponseProgress::hrpHeader, "", 0},
      {"part of the fields", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Half", false, 200,
       THttpResponseProgress::hrpHeader, "", 0},
      {"header reset", "HTTP/1.1 200 OK\r\nServer: x\r\n", true, 200, THttpResponseProgress::hrpHeader, "",
       104},
      {"chunked before the last chunk", chunked + "5\r\nhello\r\n", false, 200,
       THttpResponseProgress::hrpBody, "hello", 0},
      {"chunked inside the last chunk's line", chunked + "5\r\nhello\r\n0\r\n", false, 200,
       THttpResponseProgress::hrpBody, "hello", 0},
      {"length not reached", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 200,
       THttpResponseProgress::hrpBody, "abc", 0},
      {"no length, reset", "HTTP/1.1 200 OK\r\n\r\nsome bytes", true, 200, THttpResponseProgress::hrpBody,
       "some bytes", 104},
      {"no length, closed in order", "HTTP/1.1 200 OK\r\n\r\nsome bytes", false, 200,
       THttpResponseProgress::hrpComplete, "some bytes", 0},
      {"no length and no byte, closed in order", "HTTP/1.1 200 OK\r\n\r\n", false, 200,
       THttpResponseProgress::hrpComplete, "", 0},
      {"length reached, then reset", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, 200,
       THttpResponseProgress::hrpComplete, "abc", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pause keeps the data and the close or reset apart as separate arrivals at the client.
    SingleGet get({ScriptStep::ExpectHead(), ScriptStep::SendBytes(c.sent), ScriptStep::Sleep(100),
                   c.reset ? ScriptStep::ResetConnection() : ScriptStep::CloseGracefully()});
    EXPECT_EQ(get.client.StatusCode(), c.status);
    EXPECT_EQ(get.client.ResponseProgress(), c.progress);
    EXPECT_EQ(get.stream.Data(), c.body);
    if (c.errCode >= 0) {
      EXPECT_EQ(get.errCode, c.errCode);
    }
  }
}

// A server that accepts and then goes quiet: the request ends once nothing has
// arrived for the idle limit, keeps what arrived, and names the time-out.
TEST_F(HttpCliTest, IdleTimeLimitEndsAStalledRequest) {
  struct Case {
    const char* name;
    QByteArray sent;  // before the server goes quiet
    int status;
    QByteArray reason;
    QByteArray body;
    THttpResponseProgress progress;
  };
  // The reason gives the limit in seconds: 300 ms becomes "0.3 seconds". Once a status line has
  // arrived, the status and reason stay as received, and progress shows how far the answer got.
  const Case cases[] = {
      {"no answer at all", "", 0, "No response within 0.3 seconds", "", THttpResponseProgress::hrpNone},
      {"inside the header", "HTTP/1.1 200 OK\r\nContent-Len", 200, "OK", "",
       THttpResponseProgress::hrpHeader},
      {"inside a body with a length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst", 200, "OK",
       "first", THttpResponseProgress::hrpBody},
      {"inside a body that runs to the close", "HTTP/1.1 200 OK\r\n\r\nfirst", 200, "OK", "first",
       THttpResponseProgress::hrpBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // After its script the server only reads, until the client gives up; the
    // blocking Get returns once the limit has ended the request.
    SingleGet get({ScriptStep::ExpectHead(), ScriptStep::SendBytes(c.sent)},
                  [](THttpCli& client) { client.SetIdleTimeoutMs(300); });
    EXPECT_EQ(get.client.StatusCode(), c.status);
    EXPECT_EQ(get.client.ReasonPhrase(), c.reason);
    EXPECT_EQ(get.client.ResponseProgress(), c.progress);
    EXPECT_EQ(get.stream.Data(), c.body);
    EXPECT_EQ(get.errCode, httperrIdleTimeout);
    EXPECT_EQ(get.done, 1);
    // After a time-out the client is ready again for a new request.
    EXPECT_EQ(get.client.State(), THttpCliState::httpReady);
    EXPECT_EQ(get.server.Failures(), "");
  }

  // A connection that is never accepted: a listener with a full backlog lets
  // the connection attempt hang.
  {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets bind pick a free port.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 plus the filler connection below leaves no room to queue the client's
    // connection.
    ASSERT_EQ(::listen(listener, 0), 0);
    // getsockname reads back the port that bind chose.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connected before the client, so the filler takes the one queue slot.
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    THttpCli client;
    client.SetIdleTimeoutMs(300);
    client.SetURL("http://127.0.0.1:" + QByteArray::number(ntohs(address.sin_port)) + "/");
    try {
      client.Get();
    } catch (const EHttpException&) {
    }
    EXPECT_EQ(client.StatusCode(), 0);
    // Before any connection exists, the reason names the connection phase rather than the
    // response.
    EXPECT_EQ(client.ReasonPhrase(), "No connection within 0.3 seconds");
    ::close(filler);
    ::close(listener);
  }

  // A slow server that keeps sending is not cut off, however long the whole takes.
  ScriptedServer slow;
  const QByteArray response = HttpResponse(200, "OK", "0123456789");
  std::vector<std::size_t> cuts;
  // With i starting at 1 and rising by 8, the cuts fall at 1, 9, 17 and so on: a 1-byte first
  // piece, then 8-byte pieces, each 100 apart, far below the 600 ms limit.
  for (std::size_t i = 1; i < static_cast<std::size_t>(response.size()); i += 8) cuts.push_back(i);
  slow.AddConnection(
      {ScriptStep::ExpectHead(), ScriptStep::SendSplit(response, cuts, 100), ScriptStep::CloseGracefully()});
  cli.SetIdleTimeoutMs(600);
  EXPECT_EQ(Get(Url("/", slow)), 0);
  EXPECT_EQ(body.Data(), "0123456789");
  EXPECT_EQ(cli.ResponseProgress(), THttpResponseProgress::hrpComplete);
}

TEST_F(HttpCliTest, AHeaderPastItsLimitsEndsTheRequest) {
  struct Case {
    const char* name;
    QByteArray flood;
  };
  QByteArray shortLines;
  // 5000 six-byte lines make only 30000 bytes, so this case tests the count of lines rather than
  // their size.
  for (int i = 0; i < 5000; ++i) shortLines += "X: y\r\n";
  QByteArray longLines;
  // 40 lines of over 8000 bytes each test the total size rather than the count.
  for (int i = 0; i < 40; ++i) longLines += "X-Long: " + QByteArray(8000, 'a') + "\r\n";
  QByteArray interim;
  for (int i = 0; i < 3000; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
  const Case cases[] = {
      {"many short lines", "HTTP/1.1 200 OK\r\n" + shortLines},
      {"long lines", "HTTP/1.1 200 OK\r\n" + longLines},
      {"endless interim answers", interim},
      {"one line that never ends", "HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(1 << 20, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The added CRLF would close the header in the first two cases and end the single long line in
    // the last, so the error can only come from a limit, not from a header left open. No close
    // follows; the client must end the request itself.
    SingleGet get({ScriptStep::ExpectHead(), ScriptStep::SendBytes(c.flood + "\r\n")});
    EXPECT_EQ(get.client.StatusCode(), 0);
    EXPECT_EQ(get.client.ReasonPhrase(), "Response header too large");
    EXPECT_EQ(get.errCode, httperrHeaderTooLarge);
    // Lines past the limit are not kept.
    EXPECT_LE(get.client.RcvdHeader().size(), THttpCli::kMaxHeaderLines);
    EXPECT_EQ(get.stream.Data(), "");
  }
}

TEST_F(HttpCliTest, AHeaderLineThatNeverEndsIsNoSignOfLife) {
  // Past the receive buffer, a line trickling in byte by byte keeps nothing
  // and proves nothing: the idle limit ends it long before it would end.
  const QByteArray trickle = QByteArray(40, 'a') + "\r\nContent-Length: 2\r\n\r\nok";
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < 40; ++i) cuts.push_back(i);
  // The first send fills a header line up to the receive buffer's size. Then 39 single bytes
  // follow 100 apart, about 3.9 s in all, while each gap is under the 300 ms limit; the test still
  // expects the idle time-out.
  SingleGet get(
      {ScriptStep::ExpectHead(),
       ScriptStep::SendBytes("HTTP/1.1 200 OK\r\nX-Long: " + QByteArray(THttpCli::kReceiveBufferSize, 'a')),
       ScriptStep::SendSplit(trickle, cuts, 100)},
      [](THttpCli& client) { client.SetIdleTimeoutMs(300); });
  EXPECT_EQ(get.errCode, httperrIdleTimeout);
  EXPECT_EQ(get.client.ResponseProgress(), THttpResponseProgress::hrpHeader);
  EXPECT_EQ(get.stream.Data(), "");
}

TEST_F(HttpCliTest, TwoDifferentLengthsOrAFourDigitStatusAreNoAnswer) {
  struct Case {
    const char* name;
    QByteArray response;
    int status;
    QByteArray reason;
    QByteArray body;
    int errCode;
  };
  // Two different lengths, or a length beside a non-length, end the request as malformed and keep
  // no body. Equal lengths that differ only in case and spacing are accepted. A four-digit status
  // leaves StatusCode 0 and the reason " OK" with its leading blank, but the body is still
  // delivered and no error is reported.
  const Case cases[] = {
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nabcde", 0,
       "Conflicting Content-Length values", "", httperrMalformedBody},
      {"a length and a non-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: x\r\n\r\nabcde",
       0, "Conflicting Content-Length values", "", httperrMalformedBody},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length:  5\r\n\r\nabcde",
       200, "OK", "abcde", 0},
      {"four-digit status", "HTTP/1.0 2000 OK\r\nContent-Length: 2\r\n\r\nab", 0, " OK", "ab", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SingleGet get(
        {ScriptStep::ExpectHead(), ScriptStep::SendBytes(c.response), ScriptStep::CloseGracefully()});
    EXPECT_EQ(get.client.StatusCode(), c.status);
    EXPECT_EQ(get.client.ReasonPhrase(), c.reason);
    EXPECT_EQ(get.stream.Data(), c.body);
    EXPECT_EQ(get.errCode, c.errCode);
    EXPECT_EQ(get.done, 1);
  }
}

// Bytes of a URL or a Location that cannot stand in a request line are sent
// percent-encoded: a bare CR in a Location puts no header of the server's into
// the next request.
TEST_F(HttpCliTest, RequestLinesCarryOnlyEncodedUnsafeBytes) {
  // The Location holds a bare CR, a trailing blank, a control byte and two UTF-8 bytes. Only CRLF
  // ends a header line, so all of it stays in the Location value, and the #frag part is dropped
  // when it is sent.
  server.AddConnection(Answer(
      "HTTP/1.1 302 Found\r\nLocation: /next\rX-Injected: 1 \x01\xc3\xa9#frag\r\nContent-Length: 0\r\n\r\n"));
  server.AddConnection(Answer(HttpResponse(200, "OK", "done")));
  // A space, tab, DEL and 0xFF in the path, and a space in the query, are all percent-encoded, and
  // the fragment is dropped.
  EXPECT_EQ(Get(Url("/a b\tc\x7f\xff?q=1 2#f", server)), 0);
  EXPECT_TRUE(server.Received(0).startsWith("GET /a%20b%09c%7F%FF?q=1%202 HTTP/1.0\r\n"))
      << server.Received(0).constData();
  const QByteArray second = server.Received(1);
  EXPECT_TRUE(second.startsWith("GET /next%0DX-Injected:%201%20%01%C3%A9 HTTP/1.0\r\n"))
      << second.constData();
  EXPECT_FALSE(second.contains("\r\nX-Injected"));
  EXPECT_EQ(body.Data(), "done");

  // Through a proxy the whole URL is the target, host included.
  ScriptedServer proxy;
  proxy.AddConnection(Answer(HttpResponse(200, "OK", "x")));
  cli.SetProxy("127.0.0.1:" + QByteArray::number(proxy.Port()));
  // The host's CR is encoded both in the request line and on the Host line.
  EXPECT_EQ(Get("http://ho\rst.test/p q"), 0);
  EXPECT_TRUE(proxy.Received(0).startsWith("GET http://ho%0Dst.test/p%20q HTTP/1.0\r\n"))
      << proxy.Received(0).constData();
  EXPECT_TRUE(proxy.Received(0).contains("\r\nHost: ho%0Dst.test\r\n"));
}

TEST_F(HttpCliTest, ContentRangeAndHtmlDocNames) {
  struct Case {
    QByteArray path;
    QByteArray headers;
    QByteArray docName;
  };
  // For text/html without parameters, the rows expect setup.exe to become setup.htm and a name
  // with no extension to gain .htm, while a.zip keeps its name. With a charset parameter,
  // setup.exe stays as it is. An empty last segment gives document.htm.
  const Case cases[] = {
      {"/setup.exe", "Content-Type: text/html\r\n", "setup.htm"},
      {"/index", "Content-Type: text/html\r\n", "index.htm"},
      {"/a.zip", "Content-Type: text/html\r\n", "a.zip"},
      {"/setup.exe", "Content-Type: text/html; charset=x\r\n", "setup.exe"},
      {"/dir/", "", "document.htm"},
  };
  for (const Case& c : cases) {
    ScriptedServer s;
    s.AddConnection(
        Answer("HTTP/1.1 206 Partial\r\n" + c.headers +
               "Content-Range: bytes 500-999/1000\r\nAccept-Ranges: bytes\r\nContent-Length: 1\r\n\r\nx"));
    THttpCli client;
    client.SetURL(Url(c.path, s));
    client.Get();
    EXPECT_EQ(client.DocName(), c.docName) << c.path.constData();
    // Begin and end are read from "Content-Range: bytes 500-999/1000".
    EXPECT_EQ(client.ContentRangeBegin(), "500");
    EXPECT_EQ(client.ContentRangeEnd(), "999");
    EXPECT_EQ(client.AcceptRanges(), "bytes");
  }
}

TEST_F(HttpCliTest, HeadLeavesTheSizeAndTouchesNoStream) {
  // Filled first, so the test can show that HEAD neither writes to the stream nor truncates it.
  body.Write("keep", 4);
  server.AddConnection(
      Answer(HttpResponse(200, "OK", "", {"Content-Length: 12345", "Accept-Ranges: bytes"}, false)));
  cli.SetURL(Url("/f", server));
  bool done = false;
  cli.OnRequestDone = [&](THttpCli*, THttpRequest kind, int err) {
    done = true;
    EXPECT_EQ(kind, THttpRequest::httpHEAD);
    EXPECT_EQ(err, 0);
  };
  cli.HeadAsync();
  EXPECT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_TRUE(server.Received(0).startsWith("HEAD /f HTTP/1.0\r\n"));
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(cli.ContentLength(), 12345);
  // 12345 is only the announced size; no body bytes are read for a HEAD.
  EXPECT_EQ(cli.RcvdCount(), 0);
  EXPECT_EQ(cli.AcceptRanges(), "bytes");
  EXPECT_EQ(body.Data(), "keep");
  // No DocBegin, DocData or DocEnd event at all.
  for (const std::string& e : events) EXPECT_EQ(e.find("Doc"), std::string::npos) << e;
}

TEST_F(HttpCliTest, HeadWithoutLengthAndWithBodyBytes) {
  // A server that wrongly sends a body after a HEAD answer: dropped.
  server.AddConnection(Answer("HTTP/1.1 200 OK\r\n\r\nnot for a head"));
  cli.SetURL(Url("/", server));
  // The blocking HEAD; the bytes after the header are not taken as a body.
  cli.Head();
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(cli.ContentLength(), -1);
  EXPECT_EQ(body.Data(), "");
}

TEST_F(HttpCliTest, ErrorStatusRaisesAfterRequestDone) {
  server.AddConnection(Answer(HttpResponse(404, "Not Found", "nope")));
  // A 404 status makes Get throw with the status as its code and the reason phrase as its text.
  // This happens after OnRequestDone reported no transport error, and the body still reaches the
  // stream.
  EXPECT_EQ(Get(Url("/missing", server)), 404);
  EXPECT_EQ(exceptionText, "Not Found");
  EXPECT_EQ(doneCount, 1);
  EXPECT_EQ(doneError, 0);
  EXPECT_EQ(body.Data(), "nope");
}

TEST_F(HttpCliTest, FailuresBeforeAnAnswer) {
  // https: refused without connecting.
  EXPECT_EQ(Get("https://127.0.0.1:" + QByteArray::number(server.Port()) + "/"), 501);
  EXPECT_EQ(cli.ReasonPhrase(), "Protocol \"https\" not implemented");
  EXPECT_EQ(exceptionText, "Protocol \"https\" not implemented");
  EXPECT_EQ(doneCount, 1);
  EXPECT_EQ(server.ConnectionCount(), 0);

  // Nothing listens: the connection attempt fails.
  int port;
  {
    // Destroyed at the end of the block, which leaves a port that nothing listens on.
    ScriptedServer gone;
    port = gone.Port();
  }
  // A connection failure throws 404, while doneError carries the system error, which is 111 as
  // shown in the reason text.
  EXPECT_EQ(Get("http://127.0.0.1:" + QByteArray::number(port) + "/"), 404);
  EXPECT_EQ(cli.ReasonPhrase(), "Connection refused (Error #111)");
  EXPECT_EQ(doneError, 111);
  EXPECT_EQ(doneCount, 2);

  // An empty host cannot even be looked up.
  EXPECT_EQ(Get("/only/a/path"), 404);
  EXPECT_FALSE(cli.ReasonPhrase().isEmpty());
  EXPECT_EQ(doneCount, 3);  // fired before Get returned

  // The server closes or resets before answering: StatusCode 0 and a reason of
  // this request's own, never the last one's.
  server.AddConnection({ScriptStep::ExpectHead(), ScriptStep::CloseGracefully()});
  // A close before any answer ends the request without an exception.
  EXPECT_EQ(Get(Url("/", server)), 0);
  EXPECT_EQ(cli.StatusCode(), 0);
  EXPECT_EQ(cli.ReasonPhrase(), "No response: the connection was closed");
  EXPECT_EQ(cli.ResponseProgress(), THttpResponseProgress::hrpNone);
  EXPECT_EQ(doneCount, 4);
  server.AddConnection({ScriptStep::ExpectHead(), ScriptStep::ResetConnection()});
  EXPECT_EQ(Get(Url("/", server)), 0);
  EXPECT_EQ(cli.StatusCode(), 0);
  EXPECT_EQ(cli.ReasonPhrase(), "No response: Connection reset by peer (Error #104)");
  EXPECT_EQ(doneError, 104);

  // A port that is no number: a clear reason, and nothing is looked up or connected.
  EXPECT_EQ(Get("http://127.0.0.1:8o/"), 404);
  EXPECT_EQ(cli.ReasonPhrase(), "can't connect: invalid port \"8o\"");
  EXPECT_EQ(doneError, httperrInvalidPort);
  EXPECT_EQ(Get("http://127.0.0.1:99999/"), 404);
  EXPECT_EQ(cli.ReasonPhrase(), "can't connect: invalid port \"99999\"");
  // Still only the two scripted connections above.
  EXPECT_EQ(server.ConnectionCount(), 2);

  // A host in brackets that is no usable IPv6 address, in the URL, the proxy
  // or a relocation: a clear reason, and nothing is looked up or connected.
  struct HostCase {
    QByteArray url;
    QByteArray proxy;
    QByteArray reason;
  };
  // In the URLs, %25 is the encoded % of a zone index; the proxy string uses a bare %. An unclosed
  // bracket or a non-address such as v4.example counts as malformed.
  const HostCase hostCases[] = {
      {"http://[fe80::1%25eth0]:8080/", "", "can't connect: IPv6 address with a zone index is not supported"},
      {"http://[::1/", "", "can't connect: Malformed IPv6 address in URL"},
      {"http://[v4.example]/", "", "can't connect: Malformed IPv6 address in URL"},
      {"http://example.test/", "[fe80::1%eth0]:3128",
       "can't connect: IPv6 address with a zone index is not supported"},
  };
  for (const HostCase& c : hostCases) {
    SCOPED_TRACE(c.url.constData());
    cli.SetProxy(c.proxy);
    EXPECT_EQ(Get(c.url), 404);
    EXPECT_EQ(cli.ReasonPhrase(), c.reason);
    EXPECT_EQ(doneError, httperrInvalidHost);
  }
  // Clears the proxy left by the last case before the relocation check.
  cli.SetProxy("");
  // A relocation to a zoned address fails the same way before any second connection.
  server.AddConnection(Answer(HttpResponse(302, "Found", "", {"Location: http://[fe80::1%25lo]/x"})));
  EXPECT_EQ(Get(Url("/moved", server)), 404);
  EXPECT_EQ(cli.ReasonPhrase(), "can't connect: IPv6 address with a zone index is not supported");
  // Three connections in all: the close, the reset and this relocation answer; none for the
  // rejected hosts.
  EXPECT_EQ(server.ConnectionCount(), 3);
}

TEST_F(HttpCliTest, BusyClientRefusesASecondRequest) {
  // The 300 pause keeps the first request in flight while the second is tried.
  server.AddConnection({ScriptStep::ExpectHead(), ScriptStep::Sleep(300),
                        ScriptStep::SendBytes(HttpResponse(200, "OK", "first")),
                        ScriptStep::CloseGracefully()});
  cli.SetURL(Url("/", server));
  cli.GetAsync();
  try {
    // The second start throws code 1 without disturbing the first request, which still completes
    // with its body.
    cli.GetAsync();
    ADD_FAILURE() << "no exception";
  } catch (const EHttpException& e) {
    EXPECT_STREQ(e.what(), "HTTP component HTTP is busy");
    EXPECT_EQ(e.ErrorCode(), 1);
  }
  EXPECT_TRUE(PumpUntil([&] { return doneCount == 1; }));
  EXPECT_EQ(body.Data(), "first");
  EXPECT_EQ(cli.StatusCode(), 200);
}

TEST_F(HttpCliTest, MisuseExceptions) {
  try {
    // A POST with no send stream throws code 2.
    cli.StartRequest(THttpRequest::httpPOST);
    ADD_FAILURE();
  } catch (const EHttpException& e) {
    EXPECT_STREQ(e.what(), "HTTP component has nothing to post or put");
    EXPECT_EQ(e.ErrorCode(), 2);
  }
  cli.SetRequestVer("1.1");
  try {
    // Rejected with code 5, and the version set before stays in place.
    cli.SetRequestVer("2.0");
    ADD_FAILURE();
  } catch (const EHttpException& e) {
    EXPECT_STREQ(e.what(), "Insupported HTTP version");
    EXPECT_EQ(e.ErrorCode(), 5);
  }
  EXPECT_EQ(cli.RequestVer(), "1.1");
}

TEST_F(HttpCliTest, AbortWhileReadyFiresRequestDoneAtOnce) {
  // With nothing running, Abort reports at once with kind httpABORT and no error. StatusCode and
  // ReasonPhrase keep their starting values of 200 and OK.
  cli.Abort();
  EXPECT_EQ(doneCount, 1);
  EXPECT_EQ(doneKind, THttpRequest::httpABORT);
  EXPECT_EQ(doneError, 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(cli.ReasonPhrase(), "OK");
  EXPECT_EQ(cli.State(), THttpCliState::httpReady);
}

TEST_F(HttpCliTest, AbortDuringTheBodyKeepsWhatArrived) {
  server.AddConnection({ScriptStep::ExpectHead(),
                        ScriptStep::SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part"),
                        ScriptStep::Sleep(3000), ScriptStep::CloseGracefully()});
  // Aborting from inside OnDocData does not deliver the done notice within Abort; it only comes
  // after the handler has returned.
  cli.OnDocData = [&](THttpCli* c, const char*, std::int64_t) {
    EXPECT_EQ(doneCount, 0);
    c->Abort();
    EXPECT_EQ(doneCount, 0);  // arrives after Abort has returned
  };
  // Get throws 404 with the abort text, and the bytes that had arrived stay in the stream.
  EXPECT_EQ(Get(Url("/", server)), 404);
  EXPECT_EQ(exceptionText, "Connection aborted on request");
  EXPECT_EQ(cli.ReasonPhrase(), "Connection aborted on request");
  EXPECT_EQ(doneError, httperrAborted);
  EXPECT_EQ(doneCount, 1);
  EXPECT_EQ(body.Data(), "first part");
  // No second notice is still queued.
  PumpFor(100);
  EXPECT_EQ(doneCount, 1);
}

TEST_F(HttpCliTest, AbortFromHeaderEndReadsNothingMore) {
  server.AddConnection(Answer(HttpResponse(200, "OK", "body bytes")));
  // An abort from OnHeaderEnd stops the body before any of it is delivered or written.
  cli.OnHeaderEnd = [&](THttpCli* c) { c->Abort(); };
  EXPECT_EQ(Get(Url("/", server)), 404);
  EXPECT_EQ(body.Data(), "");
  EXPECT_EQ(docData, 0);
  EXPECT_EQ(doneCount, 1);
}

TEST_F(HttpCliTest, AbortDuringLookupOrConnect) {
  // Aborted from the state change that starts the lookup.
  cli.SetURL(Url("/", server));
  // Aborting on entry to the DNS lookup makes GetAsync return with the client already ready. The
  // done notice comes later from the event loop, and no connection is ever made.
  cli.OnStateChange = [&](THttpCli* c) {
    if (c->State() == THttpCliState::httpDnsLookup) c->Abort();
  };
  cli.GetAsync();
  EXPECT_EQ(cli.State(), THttpCliState::httpReady);
  EXPECT_TRUE(PumpUntil([&] { return doneCount == 1; }));
  // An aborted request leaves StatusCode 404.
  EXPECT_EQ(cli.StatusCode(), 404);
  EXPECT_EQ(doneError, httperrAborted);
  PumpFor(200);
  EXPECT_EQ(server.ConnectionCount(), 0);
  EXPECT_EQ(doneCount, 1);
}

TEST_F(HttpCliTest, ConnectionReuse) {
  struct Case {
    const char* name;
    QByteArray requestVer;
    QByteArray keepAlive;  // header of the first answer
    int connections;
  };
  // HTTP/1.0 closes unless the answer says keep-alive; HTTP/1.1 keeps the connection unless told
  // to close.
  const Case cases[] = {
      {"1.0 closes", "1.0", "", 2},
      {"1.0 with keep-alive reuses", "1.0", "Connection: Keep-Alive", 1},
      {"1.1 reuses", "1.1", "", 1},
      {"1.1 told to close", "1.1", "Connection: close", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s;
    std::vector<QByteArray> h1;
    if (!c.keepAlive.isEmpty()) h1.push_back(c.keepAlive);
    const QByteArray r1 = HttpResponse(200, "OK", "one", h1);
    const QByteArray r2 = HttpResponse(200, "OK", "two");
    // With reuse expected, both answers are scripted on one connection; otherwise each has its own
    // connection.
    if (c.connections == 1) {
      s.AddConnection({ScriptStep::ExpectHead(), ScriptStep::SendBytes(r1), ScriptStep::ExpectHead(),
                       ScriptStep::SendBytes(r2), ScriptStep::CloseGracefully()});
    } else {
      s.AddConnection(Answer(r1));
      s.AddConnection(Answer(r2));
    }
    THttpCli client;
    platform::TMemoryStream stream;
    client.SetRcvdStream(&stream);
    client.SetRequestVer(c.requestVer);
    client.SetURL(Url("/a", s));
    client.Get();
    client.SetURL(Url("/b", s));
    client.Get();
    EXPECT_EQ(stream.Data(), "onetwo");
    EXPECT_EQ(client.StatusCode(), 200);
    // A short pump lets any connection opened after Get returned be counted.
    PumpFor(50);
    EXPECT_EQ(s.ConnectionCount(), c.connections);
    EXPECT_EQ(s.Failures(), "");
  }
}

TEST_F(HttpCliTest, RelocationsAreFollowedAndTheStreamRestored) {
  // Absolute, root-relative and directory-relative targets; the first answer
  // has a body that must not stay in the stream.
  const QByteArray abs = Url("/two/x", server);
  server.AddConnection(Answer(HttpResponse(302, "Found", "moved body", {"Location: " + abs})));
  server.AddConnection(Answer(HttpResponse(301, "Moved", "", {"Location: /three/y.html"})));
  server.AddConnection(Answer(HttpResponse(302, "Found", "", {"Location: z.bin?q=1"})));
  server.AddConnection(Answer(HttpResponse(200, "OK", "final")));
  // Bytes written before the request stay, and the body of the first relocation is taken out
  // again, which leaves "pre-final".
  body.Write("pre-", 4);
  EXPECT_EQ(Get(Url("/one", server)), 0);
  EXPECT_EQ(body.Data(), "pre-final");
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(cli.LocationChangeCurCount(), 3);
  EXPECT_EQ(cli.DocName(), "z.bin");
  // "z.bin?q=1" is resolved against the directory of /three/y.html, which gives /three/z.bin?q=1.
  EXPECT_EQ(cli.Location(), Url("/three/z.bin?q=1", server));
  EXPECT_TRUE(server.Received(1).startsWith("GET /two/x HTTP/1.0\r\n"));
  EXPECT_TRUE(server.Received(2).startsWith("GET /three/y.html HTTP/1.0\r\n"));
  EXPECT_TRUE(server.Received(3).startsWith("GET /three/z.bin?q=1 HTTP/1.0\r\n"));
  // One request-done notice for the whole chain, and one LocationChange event for each of the
  // three hops.
  EXPECT_EQ(std::count(events.begin(), events.end(), "RequestDone"), 1);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.rfind("LocationChange:", 0) == 0; }),
            3);
}

// A request for part of a document asks the new location for the same part,
// whether the relocation closed the connection or kept it.
TEST_F(HttpCliTest, ARelocatedRangeRequestAsksForTheSameRange) {
  const QByteArray part = HttpResponse(206, "Partial Content", "cde", {"Content-Range: bytes 2-4/10"});
  // The same Range line must appear in the request to each location.
  const QByteArray range = "\r\nRange: bytes=2-4\r\n";
  server.AddConnection(Answer(HttpResponse(302, "Found", "moved", {"Location: /two"})));
  server.AddConnection(Answer(part));
  cli.SetContentRangeBegin("2");
  cli.SetContentRangeEnd("4");
  EXPECT_EQ(Get(Url("/one", server)), 0);
  EXPECT_EQ(body.Data(), "cde");
  EXPECT_EQ(cli.StatusCode(), 206);
  EXPECT_TRUE(server.Received(0).contains(range)) << server.Received(0).constData();
  EXPECT_TRUE(server.Received(1).startsWith("GET /two HTTP/1.0\r\n"));
  EXPECT_TRUE(server.Received(1).contains(range)) << server.Received(1).constData();

  // Empties the stream before the kept-connection part of the test.
  body.SetSize(0);
  body.Seek(0);
  // With 1.1 both requests share one connection, so Received(2) holds both heads and the Range
  // line appears twice.
  cli.SetRequestVer("1.1");
  server.AddConnection(
      {ScriptStep::ExpectHead(), ScriptStep::SendBytes(HttpResponse(302, "Found", "", {"Location: /three"})),
       ScriptStep::ExpectHead(), ScriptStep::SendBytes(part), ScriptStep::CloseGracefully()});
  cli.SetContentRangeBegin("2");
  cli.SetContentRangeEnd("4");
  EXPECT_EQ(Get(Url("/one", server)), 0);
  EXPECT_EQ(body.Data(), "cde");
  EXPECT_EQ(server.Received(2).count(range), 2) << server.Received(2).constData();
}

TEST_F(HttpCliTest, WithHttpsOffAProxyIsNeverAskedForAnHttpsRelocation) {
  // With https off, the https relocation fails with 501, no second request reaches the proxy, and
  // the relocation's body does not stay in the stream.
  cli.SetHttpsEnabled(false);
  cli.SetProxy("127.0.0.1");
  cli.SetProxyPort(QByteArray::number(server.Port()));
  server.AddConnection(
      Answer(HttpResponse(302, "Found", "moved", {"Location: https://origin.test/file.bin"})));
  EXPECT_EQ(Get("http://origin.test/a"), 501);
  EXPECT_EQ(cli.StatusCode(), 501);
  EXPECT_EQ(cli.ReasonPhrase(), "Protocol \"https\" not implemented");
  EXPECT_EQ(body.Size(), 0);
  PumpFor(50);
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_TRUE(server.Received(0).startsWith("GET http://origin.test/a HTTP/1.0\r\n"));
}

TEST_F(HttpCliTest, RelocationOnAKeptAliveConnection) {
  cli.SetRequestVer("1.1");
  // The 302 carries a body "xx" that is read and dropped, so the next request can use the same
  // connection.
  server.AddConnection({ScriptStep::ExpectHead(),
                        ScriptStep::SendBytes(HttpResponse(302, "Found", "xx", {"Location: /next"})),
                        ScriptStep::ExpectHead(), ScriptStep::SendBytes(HttpResponse(200, "OK", "done")),
                        ScriptStep::CloseGracefully()});
  EXPECT_EQ(Get(Url("/first", server)), 0);
  EXPECT_EQ(body.Data(), "done");
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_EQ(cli.LocationChangeCurCount(), 1);
}

// A relocation with an empty body on a connection the server keeps open: the
// client sends "HTTP/1.0" as the program does, and the server answers keep-alive.
TEST_F(HttpCliTest, EmptyRelocationsOnAKeptConnectionAreFollowed) {
  struct Case {
    const char* name;
    std::vector<QByteArray> hops;  // each: status line and Location, "<other>" names the second server
    std::vector<QByteArray> requestLines;
    int connectionsHere;
    int connectionsThere;
  };
  // <here> and <there> are replaced by the two servers' base URLs. In the 307 case the client
  // opens a connection to the other server and sends nothing further here.
  const Case cases[] = {
      {"301 relative to the root",
       {"301 Moved Permanently|/next/doc.bin"},
       {"GET /first", "GET /next/doc.bin"},
       1,
       0},
      {"302 absolute, same server", {"302 Found|<here>/abs.bin"}, {"GET /first", "GET /abs.bin"}, 1, 0},
      {"303 relative to the directory", {"303 See Other|doc.bin"}, {"GET /first", "GET /doc.bin"}, 1, 0},
      {"307 to another server", {"307 Temporary Redirect|<there>/moved.bin"}, {"GET /first"}, 1, 1},
      {"a chain of two",
       {"302 Found|/second", "301 Moved Permanently|<here>/third.bin"},
       {"GET /first", "GET /second", "GET /third.bin"},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer here;
    ScriptedServer there;
    const QByteArray hereUrl = Url("", here);
    const QByteArray thereUrl = Url("", there);
    std::vector<ScriptStep> steps;
    for (const QByteArray& hop : c.hops) {
      const QList<QByteArray> parts = hop.split('|');
      QByteArray location = parts[1];
      location.replace("<here>", hereUrl).replace("<there>", thereUrl);
      steps.push_back(ScriptStep::ExpectHead());
      // Content-Length: 0 with keep-alive: the answer is complete by its length alone, so the next
      // request must go on the same connection.
      steps.push_back(ScriptStep::SendBytes("HTTP/1.1 " + parts[0] + "\r\nLocation: " + location +
                                            "\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"));
    }
    const QByteArray done = HttpResponse(200, "OK", "done");
    // The final document is served on this connection unless the chain leads to the other server.
    if (c.connectionsThere == 0) {
      steps.push_back(ScriptStep::ExpectHead());
      steps.push_back(ScriptStep::SendBytes(done));
    } else {
      there.AddConnection(Answer(done));
    }
    steps.push_back(ScriptStep::CloseGracefully());
    here.AddConnection(std::move(steps));

    THttpCli client;
    platform::TMemoryStream stream;
    client.SetRcvdStream(&stream);
    int requestsDone = 0;
    client.OnRequestDone = [&](THttpCli*, THttpRequest, int) { ++requestsDone; };
    client.SetURL(Url("/first", here));
    client.Get();
    EXPECT_EQ(client.StatusCode(), 200);
    EXPECT_EQ(stream.Data(), "done");
    EXPECT_EQ(client.LocationChangeCurCount(), static_cast<int>(c.hops.size()));
    EXPECT_EQ(requestsDone, 1);
    const QByteArray received = here.Received(0);
    for (const QByteArray& line : c.requestLines) {
      EXPECT_TRUE(received.contains(line + " HTTP/1.0\r\n")) << line.constData() << "\n"
                                                             << received.constData();
    }
    // The number of GETs equals the expected lines, so no extra request was sent here.
    EXPECT_EQ(received.count("GET "), static_cast<int>(c.requestLines.size()));
    if (c.connectionsThere > 0) {
      EXPECT_TRUE(there.Received(0).startsWith("GET /moved.bin HTTP/1.0\r\n"))
          << there.Received(0).constData();
    }
    PumpFor(50);
    EXPECT_EQ(here.ConnectionCount(), c.connectionsHere);
    EXPECT_EQ(there.ConnectionCount(), c.connectionsThere);
    EXPECT_EQ(here.Failures(), "");
    EXPECT_EQ(there.Failures(), "");
  }
}

TEST_F(HttpCliTest, TheRelocationLimitHoldsOnAKeptConnection) {
  const QByteArray hop = "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n";
  server.AddConnection({ScriptStep::ExpectHead(), ScriptStep::SendBytes(hop), ScriptStep::ExpectHead(),
                        ScriptStep::SendBytes(hop), ScriptStep::CloseGracefully()});
  cli.SetRequestVer("1.1");
  // With a limit of 1, the second relocation exceeds it with count 2. The fixture leaves allow
  // false, so that 302 becomes the final answer. Get returns 0 and the body stays empty, since
  // both hops have Content-Length: 0.
  cli.SetLocationChangeMaxCount(1);
  EXPECT_EQ(Get(Url("/first", server)), 0);
  EXPECT_EQ(cli.StatusCode(), 302);
  EXPECT_EQ(std::count(events.begin(), events.end(), "LocationChangeExceeded:2"), 1);
  EXPECT_EQ(doneCount, 1);
  EXPECT_EQ(body.Data(), "");
  PumpFor(50);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST_F(HttpCliTest, RelocationLimit) {
  struct Case {
    int hops;  // relocation answers before the document
    bool allowMore;
    int status;
    int exceededAt;  // 0: never
  };
  // The default limit lets five relocations through without asking. A sixth calls the handler with
  // count 6, and allowing more then reaches the document.
  const Case cases[] = {{5, false, 200, 0}, {6, false, 302, 6}, {6, true, 200, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hops);
    ScriptedServer s;
    for (int i = 0; i < c.hops; ++i) {
      s.AddConnection(
          Answer(HttpResponse(302, "Found", "r", {"Location: /hop" + QByteArray::number(i + 1)})));
    }
    s.AddConnection(Answer(HttpResponse(200, "OK", "doc")));
    THttpCli client;
    platform::TMemoryStream stream;
    client.SetRcvdStream(&stream);
    int exceeded = 0;
    client.OnLocationChangeExceeded = [&](THttpCli*, int count, bool& allow) {
      exceeded = count;
      allow = c.allowMore;
    };
    int done = 0;
    client.OnRequestDone = [&](THttpCli*, THttpRequest, int) { ++done; };
    client.SetURL(Url("/start", s));
    client.Get();
    EXPECT_EQ(client.StatusCode(), c.status);
    EXPECT_EQ(exceeded, c.exceededAt);
    EXPECT_EQ(done, 1);
    // When the limit stops the chain, the last relocation's body "r" is what stays in the stream.
    EXPECT_EQ(stream.Data(), c.status == 200 ? "doc" : "r");
  }
}

TEST_F(HttpCliTest, FailedWriteEndsTheRequestAsAFailure) {
  // Writes to /dev/full fail with "No space left on device".
  if (!QFile::exists(QStringLiteral("/dev/full"))) GTEST_SKIP();
  // A small body and one of 3 MiB are both tried.
  for (int size : {100, 3 * 1024 * 1024}) {
    SCOPED_TRACE(size);
    ScriptedServer s;
    s.AddConnection({ScriptStep::ExpectHead(), ScriptStep::SendBytes(HttpResponse(200, "OK", Pattern(size))),
                     ScriptStep::CloseGracefully()});
    platform::TFileStream full;
    ASSERT_TRUE(full.Open(QStringLiteral("/dev/full"), platform::TFileStream::Mode::OpenReadWrite));
    THttpCli client;
    client.SetRcvdStream(&full);
    int err = -1;
    int done = 0;
    client.OnRequestDone = [&](THttpCli*, THttpRequest, int e) {
      err = e;
      ++done;
    };
    client.SetURL(Url("/big", s));
    // A failed write ends the request without an exception: StatusCode 0, a reason that names the
    // system error, and httperrStreamWrite.
    EXPECT_NO_THROW(client.Get());
    EXPECT_EQ(client.StatusCode(), 0);
    EXPECT_TRUE(client.ReasonPhrase().startsWith("Cannot save the document: "))
        << client.ReasonPhrase().constData();
    EXPECT_TRUE(client.ReasonPhrase().contains("No space left on device"));
    EXPECT_EQ(err, httperrStreamWrite);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(client.State(), THttpCliState::httpReady);
  }
}

TEST_F(HttpCliTest, LargeBodyIntoAFileStream) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("big.bin"));
  // 5 MiB plus 17 bytes, an odd size.
  const QByteArray payload = Pattern(5 * 1024 * 1024 + 17);
  server.AddConnection(Answer(HttpResponse(200, "OK", payload)));
  platform::TFileStream file;
  ASSERT_TRUE(file.Open(path, platform::TFileStream::Mode::Create));
  cli.SetRcvdStream(&file);
  EXPECT_EQ(Get(Url("/big", server)), 0);
  EXPECT_EQ(cli.RcvdCount(), payload.size());
  // Closed before reading back, so everything written is in the file.
  ASSERT_TRUE(file.Close());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll() == payload);
}

TEST_F(HttpCliTest, BodiesOfManyBlocksArriveWholeAndEndWhereTheirLengthSays) {
  // The header goes first, so the body arrives while the client waits for it
  // alone; an answer already on its way behind a body of known length must not
  // be taken for body.
  struct Case {
    const char* name;
    bool withLength;
    QByteArray behind;
  };
  const Case cases[] = {
      {"length, more bytes behind", true, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"},
      {"to the close", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s;
    // 700003 bytes, many receive buffers' worth.
    const QByteArray payload = Pattern(700 * 1000 + 3);
    const QByteArray response = HttpResponse(200, "OK", payload, {}, c.withLength);
    // headEnd points just past the blank line, so the first send is exactly the header.
    const qsizetype headEnd = response.indexOf("\r\n\r\n") + 4;
    s.AddConnection({ScriptStep::ExpectHead(), ScriptStep::SendBytes(response.left(headEnd)),
                     ScriptStep::Sleep(50), ScriptStep::SendBytes(response.mid(headEnd) + c.behind),
                     ScriptStep::Sleep(200), ScriptStep::CloseGracefully()});
    THttpCli client;
    platform::TMemoryStream stream;
    client.SetRcvdStream(&stream);
    QByteArray blocks;
    std::int64_t largest = 0;
    client.OnDocData = [&](THttpCli* cl, const char* data, std::int64_t len) {
      blocks.append(data, static_cast<qsizetype>(len));
      largest = std::max(largest, len);
      // Inside OnDocData, RcvdCount already includes the block being delivered.
      EXPECT_EQ(cl->RcvdCount(), blocks.size());
    };
    client.SetURL(Url("/big", s));
    client.Get();
    EXPECT_EQ(client.StatusCode(), 200);
    // With a length, the second answer sent behind the body is not counted.
    EXPECT_EQ(client.RcvdCount(), payload.size());
    EXPECT_TRUE(stream.Data() == payload);
    EXPECT_TRUE(blocks == payload);
    // No block delivered is larger than the receive buffer.
    EXPECT_LE(largest, THttpCli::kReceiveBufferSize);
  }
}

TEST_F(HttpCliTest, AbortInTheMiddleOfAReadOfManyBlocksDeliversNoMore) {
  const QByteArray payload = Pattern(200 * 1000);
  const QByteArray response = HttpResponse(200, "OK", payload);
  const qsizetype headEnd = response.indexOf("\r\n\r\n") + 4;
  server.AddConnection({ScriptStep::ExpectHead(), ScriptStep::SendBytes(response.left(headEnd)),
                        ScriptStep::Sleep(50), ScriptStep::SendBytes(response.mid(headEnd)),
                        ScriptStep::Sleep(500), ScriptStep::CloseGracefully()});
  int blocks = 0;
  int blocksAtAbort = 0;
  int docBegins = 0;
  cli.OnDocBegin = [&](THttpCli*) { ++docBegins; };
  cli.OnDocData = [&](THttpCli* c, const char*, std::int64_t) {
    ++blocks;
    // Aborts once more than three buffers' worth has arrived, which is partway through reading the
    // large body. Blocks still buffered must then not be delivered.
    if (blocksAtAbort == 0 && c->RcvdCount() > 3 * THttpCli::kReceiveBufferSize) {
      blocksAtAbort = blocks;
      c->Abort();
    }
  };
  EXPECT_EQ(Get(Url("/", server)), 404);
  EXPECT_EQ(doneError, httperrAborted);
  EXPECT_GT(blocksAtAbort, 0);
  EXPECT_EQ(blocks, blocksAtAbort);
  EXPECT_EQ(docBegins, 1);
  // The stream holds exactly the counted bytes, and they are a prefix of the payload.
  EXPECT_EQ(body.Data().size(), cli.RcvdCount());
  EXPECT_LT(body.Data().size(), payload.size());
  EXPECT_TRUE(body.Data() == payload.left(body.Data().size()));
}

TEST_F(HttpCliTest, UploadSendsTheStream) {
  const QByteArray data = Pattern(20000);
  platform::TMemoryStream upload(data);
  cli.SetSendStream(&upload);
  int sendBegin = 0, sendEnd = 0;
  std::int64_t sent = 0;
  cli.OnSendBegin = [&](THttpCli*) { ++sendBegin; };
  cli.OnSendData = [&](THttpCli*, const char*, std::int64_t n) { sent += n; };
  cli.OnSendEnd = [&](THttpCli*) { ++sendEnd; };
  // The server reads exactly the 20000 body bytes after the head before it answers.
  server.AddConnection({ScriptStep::ExpectHead(), ScriptStep::Expect(data.size()),
                        ScriptStep::SendBytes(HttpResponse(200, "OK", "thanks")),
                        ScriptStep::CloseGracefully()});
  cli.SetURL(Url("/up", server));
  // A blocking POST of the send stream.
  cli.RunRequest(THttpRequest::httpPOST);
  EXPECT_EQ(cli.StatusCode(), 200);
  const QByteArray got = server.Received(0);
  EXPECT_TRUE(got.startsWith("POST /up HTTP/1.0\r\n"));
  // The Content-Type sent when none was set.
  EXPECT_TRUE(got.contains("\r\nContent-Type: application/x-www-form-urlencoded\r\n"));
  EXPECT_TRUE(got.contains("\r\nContent-Length: 20000\r\n"));
  EXPECT_TRUE(got.endsWith(data));
  EXPECT_EQ(sent, data.size());
  EXPECT_EQ(sendBegin, 1);
  EXPECT_EQ(sendEnd, 1);
}

TEST_F(HttpCliTest, BandwidthControlPausesAndStillDeliversEverything) {
  const QByteArray payload = Pattern(60000);
  server.AddConnection(Answer(HttpResponse(200, "OK", payload)));
  cli.SetOptions(httpoBandwidthControl);
  // The limit is in bytes per second, so at the sampling of the next line the 60000 bytes need
  // about six ticks.
  cli.SetBandwidthLimit(200000);
  cli.SetBandwidthSampling(50);  // 10000 bytes per tick
  EXPECT_EQ(Get(Url("/", server)), 0);
  EXPECT_TRUE(body.Data() == payload);
  // With bandwidth control on, the socket has its receive loop switched off.
  EXPECT_TRUE(cli.Socket()->ComponentOptions() & platform::wsoNoReceiveLoop);
}

TEST_F(HttpCliTest, DestroyedWhileRunningFiresNothing) {
  server.AddConnection(
      {ScriptStep::ExpectHead(), ScriptStep::SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"),
       ScriptStep::Sleep(200), ScriptStep::SendBytes("defghi"), ScriptStep::CloseGracefully()});
  int fired = 0;
  bool gotData = false;
  {
    // Destroyed while the body is half received: 3 of its 9 bytes.
    auto client = std::make_unique<THttpCli>();
    client->OnRequestDone = [&](THttpCli*, THttpRequest, int) { ++fired; };
    client->OnSessionClosed = [&](THttpCli*) { ++fired; };
    client->OnDocData = [&](THttpCli*, const char*, std::int64_t) { gotData = true; };
    client->SetURL(Url("/", server));
    client->GetAsync();
    EXPECT_TRUE(PumpUntil([&] { return gotData; }));
  }
  // The remaining bytes and the close arrive after destruction, and no handler may run.
  PumpFor(400);
  EXPECT_EQ(fired, 0);
}

TEST_F(HttpCliTest, StaleRequestDoneOfAnAbortedRequestIsDropped) {
  // An abort posts its request-done notice; a new request started before it
  // runs must not receive it.
  server.AddConnection({ScriptStep::ExpectHead(), ScriptStep::Sleep(200),
                        ScriptStep::SendBytes(HttpResponse(200, "OK", "second")),
                        ScriptStep::CloseGracefully()});
  cli.SetURL(Url("/", server));
  // No proxy, so the first request is in a direct lookup when it is aborted.
  cli.SetProxy("");
  cli.GetAsync();
  cli.Abort();  // during the lookup: request-done is posted
  cli.GetAsync();
  EXPECT_TRUE(PumpUntil([&] { return doneCount >= 1; }));
  PumpFor(100);
  // Only the second request's notice arrives.
  EXPECT_EQ(doneCount, 1);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(body.Data(), "second");
}

TEST_F(HttpCliTest, DataAfterTheAnswerIsPushed) {
  // With 1.1 the connection stays open after the answer, so the later bytes arrive on a finished
  // request.
  cli.SetRequestVer("1.1");
  int pushes = 0;
  // The test expects two pushes for the two unsolicited lines, which come after a 200 pause.
  cli.OnDataPush = [&](THttpCli*, int) { ++pushes; };
  server.AddConnection({ScriptStep::ExpectHead(), ScriptStep::SendBytes(HttpResponse(200, "OK", "ok")),
                        ScriptStep::Sleep(200), ScriptStep::SendBytes("unsolicited\r\nlines\r\n"),
                        ScriptStep::CloseGracefully()});
  EXPECT_EQ(Get(Url("/", server)), 0);
  EXPECT_TRUE(PumpUntil([&] { return pushes == 2; }, 3000));
  // Pushed bytes never reach the body stream.
  EXPECT_EQ(body.Data(), "ok");
}

}  // namespace
}  // namespace http
