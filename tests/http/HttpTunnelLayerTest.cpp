/*
 * Drives THttpTunnelLayer over a TCP layer on one end of a Unix socket pair, with the test playing
 * the proxy on the other end. The fixture's hooks number each CONNECT request. They record each
 * answer header joined with '|' and return the next queued verdict, which is Refused once the
 * queue is empty. They also log the tooLarge, closed and lost hooks into one string. A test calls
 * Setup repeatedly, writing answers in between, until Setup returns Done or Failed, then checks
 * Error, the request count and that log.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http/HttpTunnelLayer.h"
#include "platform/net/TcpLayer.h"

namespace http {
namespace {

using TSetup = platform::TSocketLayer::TSetup;
using TVerdict = THttpTunnelLayer::TVerdict;

// The tunnel layer over a TCP layer on one end of a socket pair; the test
// plays the proxy on the other end and decides what each answer means.
struct TunnelOverPair {
  TunnelOverPair() {
    int fds[2];
    // A stream socket pair gives an ordered byte pipe; only the near end is made non-blocking for
    // the layer.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near = fds[0];
    far = fds[1];
    ::fcntl(near, F_SETFL, ::fcntl(near, F_GETFL) | O_NONBLOCK);
    tcp = std::make_unique<platform::TTcpLayer>(near);
    THttpTunnelLayer::THooks hooks;
    hooks.request = [this] { return "CONNECT " + QByteArray::number(++requests) + "\r\n\r\n"; };
    hooks.answered = [this](const QList<QByteArray>& header, const THttpResponseReader&) {
      answers.push_back(header.join('|'));
      const TVerdict verdict = verdicts.empty() ? TVerdict::Refused : verdicts.front();
      if (!verdicts.empty()) verdicts.erase(verdicts.begin());
      return verdict;
    };
    hooks.tooLarge = [this] { events += "too large;"; };
    hooks.closed = [this](int error) { events += "closed " + std::to_string(error) + ";"; };
    hooks.lost = [this] { events += "lost;"; };
    hooks.activity = [] {};
    tunnel = std::make_unique<THttpTunnelLayer>(std::move(hooks));
    tunnel->SetBelow(tcp.get());
  }
  ~TunnelOverPair() {
    // The layers are released before the descriptor they use is closed.
    tunnel.reset();
    ::close(near);
    if (far >= 0) ::close(far);
  }
  void Answer(const QByteArray& bytes) const {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE signal.
    ASSERT_EQ(::send(far, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL), bytes.size());
  }
  QByteArray Sent() const {
    char buffer[4096];
    // MSG_DONTWAIT makes this return an empty array instead of blocking when the layer has sent
    // nothing.
    const ssize_t n = ::recv(far, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? QByteArray(buffer, static_cast<qsizetype>(n)) : QByteArray();
  }

  int near = -1;
  int far = -1;
  int requests = 0;
  std::vector<TVerdict> verdicts;
  std::vector<QByteArray> answers;
  std::string events;
  std::unique_ptr<platform::TTcpLayer> tcp;
  std::unique_ptr<THttpTunnelLayer> tunnel;
};

// The first Setup sends the request and waits for data. Split across two writes, the answer keeps
// Setup waiting until the empty line arrives. The recorded header has the trailing spaces of "Via:
// proxy  " trimmed.
TEST(HttpTunnelLayerTest, OpensWhenTheOwnerSaysSo) {
  TunnelOverPair t;
  t.verdicts = {TVerdict::Open};
  EXPECT_EQ(t.tunnel->Setup(), TSetup::WantRead);
  EXPECT_EQ(t.Sent(), "CONNECT 1\r\n\r\n");
  t.Answer("HTTP/1.1 200 Connection established\r\n");
  EXPECT_EQ(t.tunnel->Setup(), TSetup::WantRead);
  t.Answer("Via: proxy  \r\n\r\n");
  EXPECT_EQ(t.tunnel->Setup(), TSetup::Done);
  ASSERT_EQ(t.answers.size(), 1u);
  EXPECT_EQ(t.answers[0], "HTTP/1.1 200 Connection established|Via: proxy");
  // Past its setup the layer carries the descriptor's bytes.
  EXPECT_TRUE(t.tunnel->CarriesRawBytes());
}

// After an Again verdict, the layer reads past the 5-byte body of the 407 and sends a second
// CONNECT on the same connection. If that connection then closes, the result is a reconnect error
// and the lost hook fires instead of the closed hook. A 9000-byte header line fires tooLarge and
// fails as refused.
TEST(HttpTunnelLayerTest, AnswersEachKindOfEnd) {
  struct Case {
    const char* name;
    std::vector<TVerdict> verdicts;
    QByteArray answer;  // all the proxy sends after the first CONNECT
    bool closeAfter;
    TSetup result;
    int error;
    int requests;
    std::string events;
  };
  const QByteArray challenge = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\n";
  const Case cases[] = {
      {"a 407 whose body is read past, then a grant on the same connection",
       {TVerdict::Again, TVerdict::Open},
       challenge + "abcde",
       false,
       TSetup::Done,
       0,
       2,
       ""},
      {"refused", {TVerdict::Refused}, challenge + "abcde", false, TSetup::Failed, kTunnelRefused, 1, ""},
      {"a new connection", {TVerdict::Reconnect}, challenge, false, TSetup::Failed, kTunnelReconnect, 1, ""},
      {"closed before any answer", {}, "", true, TSetup::Failed, kTunnelClosed, 1, "closed 0;"},
      {"closed in the answer", {}, "HTTP/1.1 200", true, TSetup::Failed, kTunnelClosed, 1, "closed 0;"},
      {"the kept connection closed before the next answer",
       {TVerdict::Again},
       challenge + "abcde",
       true,
       TSetup::Failed,
       kTunnelReconnect,
       2,
       "lost;"},
      {"a header past its bound",
       {},
       "HTTP/1.1 200 OK\r\nX: " + QByteArray(9000, 'a'),
       false,
       TSetup::Failed,
       kTunnelRefused,
       1,
       "too large;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelOverPair t;
    t.verdicts = c.verdicts;
    EXPECT_EQ(t.tunnel->Setup(), TSetup::WantRead);
    if (!c.answer.isEmpty()) t.Answer(c.answer);
    TSetup step = t.tunnel->Setup();
    // Two verdicts mean the first answer was met with Again, so both requests must now be waiting
    // on the socket before the granting answer is written.
    if (step == TSetup::WantRead && c.verdicts.size() == 2) {
      EXPECT_EQ(t.Sent(), "CONNECT 1\r\n\r\nCONNECT 2\r\n\r\n");
      t.Answer("HTTP/1.1 200 OK\r\n\r\n");
      step = t.tunnel->Setup();
    }
    if (c.closeAfter) {
      t.Sent();  // read, so that the close is an orderly one
      ::close(t.far);
      t.far = -1;
      step = t.tunnel->Setup();
    }
    // A case that succeeds must leave Error at 0, and each failure maps to its own constant.
    EXPECT_EQ(step, c.result);
    EXPECT_EQ(t.tunnel->Error(), c.error);
    EXPECT_EQ(t.requests, c.requests);
    EXPECT_EQ(t.events, c.events);
  }
}

}  // namespace
}  // namespace http
