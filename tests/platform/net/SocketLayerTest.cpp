/*
 * Tests the socket layers that sit over one descriptor: a plain TCP layer, a SOCKS layer stacked
 * on TCP and a TLS layer stacked on TCP. Each test ties the layers with SetBelow, drives Setup
 * until it reports Done or Failed, then checks Send, Receive, Peek and the error a failing setup
 * leaves. SocketPair gives the layers a non-blocking end of a Unix stream pair while the test
 * plays the peer on the blocking end, and RunSetup polls the descriptor for whatever readiness
 * Setup last asked for. The TLS cases talk to a scripted server on loopback.
 */
#include <gtest/gtest.h>

#include <QByteArray>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/net/SocksLayer.h"
#include "platform/net/TcpLayer.h"
#include "platform/net/TlsLayer.h"
#include "platform/net/TlsSession.h"
#include "tests/support/ScriptedTlsServer.h"
#include "tests/support/TestCertificates.h"

namespace platform {
namespace {

using TSetup = TSocketLayer::TSetup;
using TPeek = TSocketLayer::TPeek;

// A connected pair: `near` (non-blocking) for the layers, `far` (blocking) for the test's peer.
struct SocketPair {
  SocketPair() {
    int fds[2];
    // A Unix stream pair needs no network; only `near` is made non-blocking, so layer calls return
    // EAGAIN instead of hanging while the test's sends on `far` still block.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near = fds[0];
    far = fds[1];
    ::fcntl(near, F_SETFL, ::fcntl(near, F_GETFL) | O_NONBLOCK);
  }
  // `far` may already be closed by CloseFar, which sets it to -1 so the destructor does not close
  // it twice.
  ~SocketPair() {
    if (near >= 0) ::close(near);
    CloseFar();
  }
  void CloseFar() {
    if (far >= 0) ::close(far);
    far = -1;
  }
  void Write(const QByteArray& bytes) const {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE, and the assertion requires
    // the whole buffer to go in one call.
    ASSERT_EQ(::send(far, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL), bytes.size());
  }
  // What the layers have sent so far.
  QByteArray ReadFar() const {
    char buffer[4096];
    // MSG_DONTWAIT returns at once with an empty array when the layers have sent nothing; at most
    // 4096 bytes come back per call.
    const ssize_t n = ::recv(far, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? QByteArray(buffer, static_cast<qsizetype>(n)) : QByteArray();
  }
  int near = -1;
  int far = -1;
};

// One Receive into a single 4096-byte iovec; `result` gets the raw return (-1 with errno set, 0 at
// end of stream), while the returned array holds only data.
QByteArray ReceiveSome(TSocketLayer& layer, ssize_t* result = nullptr) {
  char buffer[4096];
  iovec part{buffer, sizeof buffer};
  const ssize_t n = layer.Receive(&part, 1);
  if (result) *result = n;
  return n > 0 ? QByteArray(buffer, static_cast<qsizetype>(n)) : QByteArray();
}

// Runs Setup, waiting for the readiness it asks for, until it is done or failed.
TSetup RunSetup(TSocketLayer& layer, int fd, int timeoutMs = 5000) {
  // Polls in 10 ms steps, so timeoutMs bounds the number of Setup calls; if time runs out it
  // returns WantRead, which a caller sees as neither Done nor Failed.
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    const TSetup step = layer.Setup();
    if (step == TSetup::Done || step == TSetup::Failed) return step;
    pollfd p{fd, 0, 0};
    // WantRead polls only POLLIN, WantWrite only POLLOUT, and any other unfinished state both; the
    // poll result is ignored because Setup is called again either way.
    if (step != TSetup::WantWrite) p.events |= POLLIN;
    if (step != TSetup::WantRead) p.events |= POLLOUT;
    ::poll(&p, 1, 10);
  }
  return TSetup::WantRead;
}

TEST(SocketLayerTest, TcpCarriesTheDescriptorsBytesAndSeesItsEnd) {
  SocketPair pair;
  TTcpLayer tcp(pair.near);
  EXPECT_TRUE(tcp.CarriesRawBytes());
  // TCP has nothing to negotiate, so its first Setup is already Done.
  EXPECT_EQ(tcp.Setup(), TSetup::Done);
  EXPECT_EQ(tcp.Peek(), TPeek::Nothing);
  ssize_t n = 0;
  ReceiveSome(tcp, &n);
  // Nothing has been written yet, so the non-blocking receive fails with EAGAIN or EWOULDBLOCK
  // rather than waiting.
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  ASSERT_EQ(tcp.Send("ping", 4), 4);
  EXPECT_EQ(pair.ReadFar(), "ping");
  pair.Write("pong");
  EXPECT_EQ(tcp.Peek(), TPeek::Data);
  EXPECT_EQ(ReceiveSome(tcp), "pong");
  // Once the peer closes, Peek reports Ended and Receive returns 0.
  pair.CloseFar();
  EXPECT_EQ(tcp.Peek(), TPeek::Ended);
  ReceiveSome(tcp, &n);
  EXPECT_EQ(n, 0);
}

TEST(SocketLayerTest, SocksSetsUpOverTcpAndLeavesWhatFollowsTheGrant) {
  const QByteArray greeting("\x05\x01\x00", 3);
  const QByteArray connect("\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x50", 10);
  const QByteArray granted = QByteArray("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x00", 10);
  struct Case {
    const char* name;
    QByteArray methodReply;  // after the greeting
    QByteArray connectReply;
    bool oneByteAtATime;
    bool closeAfterMethod;
    TSetup result;
    int error;
  };
  // Each case fails or succeeds at a different step: at the connect reply, after the method reply
  // when the proxy closes, or at the first reply when the peer does not speak SOCKS.
  const Case cases[] = {
      {"granted", QByteArray("\x05\x00", 2), granted + "after", false, false, TSetup::Done, 0},
      {"granted byte by byte", QByteArray("\x05\x00", 2), granted + "after", true, false, TSetup::Done, 0},
      {"refused", QByteArray("\x05\x00", 2), QByteArray("\x05\x05\x00\x01\0\0\0\0\0\0", 10), false, false,
       TSetup::Failed, kSocks5ReplyBase + 5},
      {"the proxy closes", QByteArray("\x05\x00", 2), QByteArray(), false, true, TSetup::Failed,
       kSocksProxyClosed},
      {"no SOCKS at all", QByteArray("HTTP/1.1 400 Bad Request\r\n\r\n"), QByteArray(), false, false,
       TSetup::Failed, kSocksInvalidReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    TTcpLayer tcp(pair.near);
    SocksRequest request;
    request.host = "10.1.2.3";
    request.port = 80;
    TSocksLayer socks(request);
    // The SOCKS layer sends and receives through the TCP layer, so it must be set below before the
    // first Setup.
    socks.SetBelow(&tcp);
    EXPECT_TRUE(socks.ShowsSocksState());

    // Writes the reply whole or one byte at a time with a Setup after each byte; once Setup stops
    // asking to read, the rest goes in one write so it stays in the socket for a later Receive.
    const auto feed = [&](const QByteArray& bytes) {
      if (!c.oneByteAtATime) {
        pair.Write(bytes);
        return socks.Setup();
      }
      TSetup step = TSetup::WantRead;
      for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (step != TSetup::WantRead) {
          pair.Write(bytes.mid(i));  // what the proxy relays after its reply
          break;
        }
        pair.Write(bytes.mid(i, 1));
        step = socks.Setup();
      }
      return step;
    };
    // The first Setup sends the greeting and then waits for the method reply.
    EXPECT_EQ(socks.Setup(), TSetup::WantRead);
    EXPECT_EQ(pair.ReadFar(), greeting);
    TSetup step = feed(c.methodReply);
    // After the connect request is sent the peer closes, and the next Setup fails with
    // kSocksProxyClosed.
    if (c.closeAfterMethod) {
      EXPECT_EQ(step, TSetup::WantRead);
      EXPECT_EQ(pair.ReadFar(), connect);
      pair.CloseFar();
      step = socks.Setup();
    } else if (!c.connectReply.isEmpty()) {
      EXPECT_EQ(step, TSetup::WantRead);
      EXPECT_EQ(pair.ReadFar(), connect);
      step = feed(c.connectReply);
    }
    EXPECT_EQ(step, c.result);
    EXPECT_EQ(socks.Error(), c.error);
    if (c.result == TSetup::Failed) {
      EXPECT_EQ(socks.ErrorText().isEmpty(), false);
      continue;
    }
    // Past the grant the bytes are the descriptor's, and nothing after the reply was taken.
    EXPECT_TRUE(socks.CarriesRawBytes());
    // "after" arrived in the same write as the grant; receiving exactly it shows the layer read
    // only the reply's bytes.
    EXPECT_EQ(ReceiveSome(socks), "after");
    ASSERT_EQ(socks.Send("GET", 3), 3);
    EXPECT_EQ(pair.ReadFar(), "GET");
  }
}

// A blocking TCP connection to 127.0.0.1:port, made non-blocking once it stands.
int ConnectLoopback(int port) {
  // The connect blocks until the server accepts; only then is the socket made non-blocking for the
  // layers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer), 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

TEST(SocketLayerTest, TlsSetsUpOverTcpAndEndsAsThePeerDoes) {
  testsupport::TestCertificates certificates;
  ASSERT_TRUE(certificates.Ok()) << certificates.Error().toStdString();
  ::setenv("VEXTORO_CA_FILE", certificates.CaFile().toLocal8Bit().constData(), 1);
  struct Case {
    const char* name;
    testsupport::TestCertificates::Pair pair;
    bool closeNotify;
    TSetup setup;
    int error;  // of the setup, or of the read after the reply
  };
  // For failed setups `error` is the layer's Error(); for the two that succeed it is the errno of
  // the read that ends the reply.
  const Case cases[] = {
      {"close_notify", certificates.Loopback(), true, TSetup::Done, 0},
      {"no close_notify", certificates.Loopback(), false, TSetup::Done, kTlsTruncated},
      {"untrusted", certificates.Untrusted(), true, TSetup::Failed, kTlsUntrustedIssuer},
      {"expired", certificates.Expired(), true, TSetup::Failed, kTlsCertificateExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedTlsServer server(c.pair.cert, c.pair.key);
    // The server sends one reply and then ends the connection with or without close_notify.
    server.AddReply({"HTTP/1.1 200 OK\r\n\r\nbody", c.closeNotify});
    const int fd = ConnectLoopback(server.Port());
    TTcpLayer tcp(fd);
    // The TLS layer works on the same descriptor as the TCP layer below it and checks the
    // certificate against the name 127.0.0.1.
    TTlsLayer tls(fd, "127.0.0.1");
    tls.SetBelow(&tcp);
    EXPECT_FALSE(tls.CarriesRawBytes());
    const TSetup setup = RunSetup(tls, fd);
    EXPECT_EQ(setup, c.setup);
    if (setup != TSetup::Done) {
      EXPECT_EQ(tls.Error(), c.error);
      ::close(fd);
      continue;
    }
    const QByteArray request("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(tls.Send(request.constData(), static_cast<size_t>(request.size())), request.size());
    QByteArray reply;
    ssize_t n = -1;
    int error = 0;
    // Reads until end of stream, until the layer reports an end behind the data, or until an error
    // other than EAGAIN, whose errno is kept; it waits 10 ms only after an empty read.
    for (int waited = 0; waited < 5000; waited += 10) {
      reply += ReceiveSome(tls, &n);
      if (n == 0 || tls.EndedBehindData()) break;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        error = errno;
        break;
      }
      pollfd p{fd, POLLIN, 0};
      if (n < 0) ::poll(&p, 1, 10);
    }
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\n\r\nbody");
    // With close_notify the read ends cleanly with 0; without it the failing read leaves
    // kTlsTruncated in errno.
    EXPECT_EQ(error, c.error);
    tls.Shutdown();
    ::close(fd);
  }
  ::unsetenv("VEXTORO_CA_FILE");
}

}  // namespace
}  // namespace platform
