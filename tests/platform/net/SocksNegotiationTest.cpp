/*
 * Tests SOCKS 4, 4A and 5 negotiation as a byte-level state machine with no socket. The request
 * builders are checked byte for byte, and CheckSocksRequest must refuse any request that cannot be
 * encoded before anything is sent. Play drives a SocksNegotiation: it takes the first output, then
 * feeds the proxy's bytes in chunks and gathers output after each Feed until Done, calling
 * FailClosed when the bytes run out. Replies are played in chunks of 1, 3 and 4096 bytes to show
 * that the outcome does not depend on how bytes arrive and that Feed never takes bytes past the
 * end of a reply.
 */
#include "platform/net/SocksNegotiation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/net/WSocket.h"
#include "tests/support/ScriptedSocksProxy.h"

namespace {

using platform::SocksNegotiation;
using platform::SocksProtocol;
using platform::SocksRequest;
using testsupport::Bytes;

SocksRequest Request(SocksProtocol protocol, const QByteArray& host = "127.0.0.1", std::uint16_t port = 8080,
                     const QByteArray& usercode = {}, const QByteArray& password = {},
                     bool authenticate = false) {
  SocksRequest request;
  request.protocol = protocol;
  request.host = host;
  request.port = port;
  request.usercode = usercode;
  request.password = password;
  request.authenticate = authenticate;
  return request;
}

TEST(SocksRequests, AreBuiltByteForByte) {
  // Without authentication the greeting offers one method; with it, two.
  EXPECT_EQ(platform::Socks5Greeting(false), Bytes({5, 1, 0}));
  EXPECT_EQ(platform::Socks5Greeting(true), Bytes({5, 2, 0, 2}));
  // Each field is preceded by its length byte, so an empty password is just a 0.
  EXPECT_EQ(platform::Socks5UserPassword("u", "pw"), Bytes({1, 1, 'u', 2, 'p', 'w'}));
  EXPECT_EQ(platform::Socks5UserPassword("u", ""), Bytes({1, 1, 'u', 0}));
  // The port goes in network byte order: 0x1F * 256 + 0x90 = 8080.
  EXPECT_EQ(platform::Socks5Connect("127.0.0.1", 8080), Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}));
  // An IPv6 target goes with its own address type and its 16 bytes in network order.
  EXPECT_EQ(platform::Socks5Connect("::1", 8080),
            Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90}));
  // The zero groups of "::" are written out in full, and port 21 becomes the bytes 0, 21.
  EXPECT_EQ(platform::Socks5Connect("2001:db8::a:b", 21),
            Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0x0b, 0, 21}));
  // The user id follows the address and ends with a zero byte.
  EXPECT_EQ(platform::Socks4Connect(Request(SocksProtocol::Socks4, "10.1.2.3", 21, "joe")),
            Bytes({4, 1, 0, 21, 10, 1, 2, 3, 'j', 'o', 'e', 0}));
  // SOCKS 4A hands a name over behind the user id; a dotted address goes as in SOCKS 4.
  EXPECT_EQ(platform::Socks4Connect(Request(SocksProtocol::Socks4A, "files.test", 80)),
            Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0, 'f', 'i', 'l', 'e', 's', '.', 't', 'e', 's', 't', 0}));
  // A dotted address under SOCKS 4A is sent as under SOCKS 4, and port 65535 becomes 0xFF 0xFF.
  EXPECT_EQ(platform::Socks4Connect(Request(SocksProtocol::Socks4A, "10.1.2.3", 65535, "j")),
            Bytes({4, 1, 0xFF, 0xFF, 10, 1, 2, 3, 'j', 0}));
}

TEST(SocksRequests, ThatCannotBeSentAreRefusedBeforeAnythingIsSent) {
  // 255 is the largest length one length byte holds; 256 does not fit.
  const QByteArray longest(255, 'a');
  const QByteArray tooLong(256, 'a');
  struct Case {
    const char* what;
    SocksRequest request;
    int expected;
  };
  const std::vector<Case> cases = {
      {"SOCKS 5 to an address", Request(SocksProtocol::Socks5), 0},
      {"SOCKS 5 to a name", Request(SocksProtocol::Socks5, "files.test"), platform::kSocksInvalidHostName},
      {"SOCKS 4 to a name", Request(SocksProtocol::Socks4, "files.test"), platform::kSocksInvalidHostName},
      {"SOCKS 4A to a name", Request(SocksProtocol::Socks4A, "files.test"), 0},
      {"SOCKS 4A, 255-byte name", Request(SocksProtocol::Socks4A, longest), 0},
      {"SOCKS 4A, 256-byte name", Request(SocksProtocol::Socks4A, tooLong), platform::kSocksInvalidHostName},
      {"SOCKS 4A, empty name", Request(SocksProtocol::Socks4A, ""), platform::kSocksInvalidHostName},
      {"SOCKS 4A, zero byte in the name", Request(SocksProtocol::Socks4A, QByteArray("a\0b", 3)),
       platform::kSocksInvalidHostName},
      {"SOCKS 4, zero byte in the user code",
       Request(SocksProtocol::Socks4, "10.0.0.1", 1, QByteArray("a\0b", 3)),
       platform::kSocksInvalidCredentials},
      {"SOCKS 4, 256-byte user code", Request(SocksProtocol::Socks4, "10.0.0.1", 1, tooLong),
       platform::kSocksInvalidCredentials},
      {"SOCKS 5, 255-byte user and password",
       Request(SocksProtocol::Socks5, "10.0.0.1", 1, longest, longest, true), 0},
      {"SOCKS 5, 256-byte user", Request(SocksProtocol::Socks5, "10.0.0.1", 1, tooLong, "p", true),
       platform::kSocksInvalidCredentials},
      {"SOCKS 5, 256-byte password", Request(SocksProtocol::Socks5, "10.0.0.1", 1, "u", tooLong, true),
       platform::kSocksInvalidCredentials},
      {"SOCKS 5, long user without authentication", Request(SocksProtocol::Socks5, "10.0.0.1", 1, tooLong),
       0},
      {"SOCKS 5 to an IPv6 address", Request(SocksProtocol::Socks5, "2001:db8::1"), 0},
      {"SOCKS 5 to a bracketed IPv6 address", Request(SocksProtocol::Socks5, "[::1]"),
       platform::kSocksInvalidHostName},
      {"SOCKS 4 to an IPv6 address", Request(SocksProtocol::Socks4, "::1"), platform::kSocksIpv6Unsupported},
      {"SOCKS 4A to an IPv6 address", Request(SocksProtocol::Socks4A, "::1"),
       platform::kSocksIpv6Unsupported},
      {"SOCKS 4A to an IPv4-mapped IPv6 address", Request(SocksProtocol::Socks4A, "::ffff:10.0.0.1"),
       platform::kSocksIpv6Unsupported},
  };
  // CheckSocksRequest gives 0 for a request that can be sent and an error code otherwise.
  for (const Case& c : cases) EXPECT_EQ(platform::CheckSocksRequest(c.request), c.expected) << c.what;
  EXPECT_TRUE(platform::IsSocksError(platform::kSocksIpv6Unsupported));
  // Each SOCKS error code has its own description text.
  EXPECT_EQ(platform::WSocketErrorDesc(platform::kSocksIpv6Unsupported),
            QByteArray("SOCKS 4 and 4A cannot carry an IPv6 address: use SOCKS 5"));
}

// `sent` gathers every byte the negotiation output and `used` counts the proxy bytes it took;
// `error` stays -1 only if Play never sets it.
struct Outcome {
  QByteArray sent;
  int error = -1;  // 0 when granted
  QByteArray errorText;
  qsizetype used = 0;
};

// Plays proxyBytes to a negotiation, at most `chunk` bytes at a time, the way
// the socket does; the proxy closes when its bytes run out.
Outcome Play(const SocksRequest& request, const QByteArray& proxyBytes, std::size_t chunk) {
  SocksNegotiation negotiation(request);
  Outcome out;
  // The greeting or SOCKS 4 request is ready before any proxy byte arrives.
  out.sent = negotiation.TakeOutput();
  while (!negotiation.Done()) {
    // Running out of proxy bytes before Done plays as the proxy closing.
    if (out.used == proxyBytes.size()) {
      negotiation.FailClosed();
      break;
    }
    const std::size_t want = negotiation.BytesWanted();
    const std::size_t offer =
        std::min<std::size_t>(chunk, static_cast<std::size_t>(proxyBytes.size() - out.used));
    // Feed must take exactly min(BytesWanted, offer) bytes, so it never reads into data meant for
    // the tunnel.
    const std::size_t used = negotiation.Feed(proxyBytes.constData() + out.used, offer);
    EXPECT_EQ(used, std::min(want, offer)) << "takes what the reply needs, nothing more";
    out.used += static_cast<qsizetype>(used);
    out.sent += negotiation.TakeOutput();
  }
  // Once done, granted or failed, the negotiation wants no more bytes.
  EXPECT_EQ(negotiation.BytesWanted(), 0u);
  out.error = negotiation.Error();
  out.errorText = negotiation.ErrorText();
  return out;
}

// Appended after a grant to show that negotiation stops at the reply's end.
const QByteArray kRelayed = "HTTP/1.0 200 OK\r\n";  // what a granted tunnel carries next

TEST(SocksNegotiation, ReadsEachReplyExactlyToItsLength) {
  const SocksRequest plain5 = Request(SocksProtocol::Socks5);
  const SocksRequest auth5 = Request(SocksProtocol::Socks5, "127.0.0.1", 8080, "user", "secret", true);
  const QByteArray greeting = Bytes({5, 1, 0});
  const QByteArray connect = platform::Socks5Connect("127.0.0.1", 8080);
  const QByteArray ipv4Reply = Bytes({5, 0, 0, 1, 10, 0, 0, 9, 0x12, 0x34});
  QByteArray ipv6Reply = Bytes({5, 0, 0, 4}) + QByteArray(16, '\x01') + Bytes({0, 80});
  const QByteArray nameReply = Bytes({5, 0, 0, 3, 9}) + "localhost" + Bytes({0, 80});
  const QByteArray socks4 = platform::Socks4Connect(Request(SocksProtocol::Socks4));
  struct Case {
    const char* what;
    SocksRequest request;
    QByteArray proxy;
    QByteArray sent;
    int error;
    qsizetype used;
  };
  // Expected `used` counts sum the replies read: 12 = 2 + 10 for an IPv4 bind, 24 = 2 + 4 + 16 + 2
  // for IPv6, 18 = 2 + 5 + 9 + 2 for a 9-byte name, 9 = 2 + 5 + 0 + 2 for an empty name, 14 = 2 +
  // 2 + 10 with a user and password step, and 4 when that step is refused.
  const std::vector<Case> cases = {
      {"SOCKS 5, bound IPv4 address", plain5, Bytes({5, 0}) + ipv4Reply + kRelayed, greeting + connect, 0,
       12},
      {"SOCKS 5, bound IPv6 address", plain5, Bytes({5, 0}) + ipv6Reply + kRelayed, greeting + connect, 0,
       24},
      {"SOCKS 5 to an IPv6 target, bound IPv6 address", Request(SocksProtocol::Socks5, "::1", 8080),
       Bytes({5, 0}) + ipv6Reply + kRelayed, greeting + platform::Socks5Connect("::1", 8080), 0, 24},
      {"SOCKS 5, bound name", plain5, Bytes({5, 0}) + nameReply + kRelayed, greeting + connect, 0, 18},
      {"SOCKS 5, empty bound name", plain5, Bytes({5, 0, 5, 0, 0, 3, 0, 0, 80}) + kRelayed,
       greeting + connect, 0, 9},
      {"user and password accepted", auth5, Bytes({5, 2, 1, 0}) + ipv4Reply + kRelayed,
       Bytes({5, 2, 0, 2}) + platform::Socks5UserPassword("user", "secret") + connect, 0, 14},
      {"server that answers the subnegotiation with version 5", auth5, Bytes({5, 2, 5, 0}) + ipv4Reply,
       Bytes({5, 2, 0, 2}) + platform::Socks5UserPassword("user", "secret") + connect, 0, 14},
      {"credentials offered, none needed", auth5, Bytes({5, 0}) + ipv4Reply, Bytes({5, 2, 0, 2}) + connect, 0,
       12},
      {"user and password refused", auth5, Bytes({5, 2, 1, 1}) + kRelayed,
       Bytes({5, 2, 0, 2}) + platform::Socks5UserPassword("user", "secret"),
       platform::kSocksAuthenticationFailed, 4},
      {"no acceptable method", plain5, Bytes({5, 0xFF}) + kRelayed, greeting,
       platform::kSocksNoAcceptableMethod, 2},
      {"method that was not offered", plain5, Bytes({5, 2}), greeting, platform::kSocksInvalidReply, 2},
      {"an HTTP proxy answering", plain5, "HTTP/1.1 400 Bad Request\r\n\r\n", greeting,
       platform::kSocksInvalidReply, 2},
      {"subnegotiation of another version", auth5, Bytes({5, 2, 7, 0}),
       Bytes({5, 2, 0, 2}) + platform::Socks5UserPassword("user", "secret"), platform::kSocksInvalidReply, 4},
      {"connect reply of another version", plain5, Bytes({5, 0, 4, 0, 0, 1, 1, 1, 1, 1, 0, 80}),
       greeting + connect, platform::kSocksInvalidReply, 6},
      {"unknown address type", plain5, Bytes({5, 0, 5, 0, 0, 7, 1, 1, 1, 1, 0, 80}), greeting + connect,
       platform::kSocksInvalidReply, 6},
      {"SOCKS 4 granted", Request(SocksProtocol::Socks4), Bytes({0, 90, 0, 80, 1, 2, 3, 4}) + kRelayed,
       socks4, 0, 8},
      {"SOCKS 4 granted, version echoed", Request(SocksProtocol::Socks4), Bytes({4, 90, 0, 0, 0, 0, 0, 0}),
       socks4, 0, 8},
      {"SOCKS 4A granted", Request(SocksProtocol::Socks4A, "files.test"), Bytes({0, 90, 0, 0, 0, 0, 0, 0}),
       platform::Socks4Connect(Request(SocksProtocol::Socks4A, "files.test")), 0, 8},
      {"SOCKS 4 answered by garbage", Request(SocksProtocol::Socks4), "HTTP/1.1 400", socks4,
       platform::kSocksInvalidReply, 2},
  };
  for (const Case& c : cases) {
    // Chunks of 1, 3 and 4096 bytes split every reply at all, some or none of its field
    // boundaries.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      const Outcome out = Play(c.request, c.proxy, chunk);
      EXPECT_EQ(out.error, c.error) << c.what << ", chunk " << chunk << ": " << out.errorText.constData();
      EXPECT_EQ(out.sent, c.sent) << c.what << ", chunk " << chunk;
      EXPECT_EQ(out.used, c.used) << c.what << ", chunk " << chunk;
      // The password must never appear in an error text.
      EXPECT_FALSE(out.errorText.contains("secret")) << c.what;
    }
  }
}

TEST(SocksNegotiation, EveryRefusalCodeGetsItsOwnErrorAndText) {
  const SocksRequest plain5 = Request(SocksProtocol::Socks5);
  const std::vector<std::pair<int, const char*>> socks5 = {
      {1, "SOCKS 5: general failure of the proxy"},
      {2, "SOCKS 5: connection not allowed by the proxy's rules"},
      {3, "SOCKS 5: network unreachable"},
      {4, "SOCKS 5: host unreachable"},
      {5, "SOCKS 5: connection refused by the destination host"},
      {6, "SOCKS 5: TTL expired"},
      {7, "SOCKS 5: command not supported by the proxy"},
      {8, "SOCKS 5: address type not supported by the proxy"},
      {9, "SOCKS 5: request refused with reply code 9"},
      {255, "SOCKS 5: request refused with reply code 255"},
  };
  // Each refusal maps to kSocks5ReplyBase plus its code, and `used` is 6: the 2-byte method reply
  // and the 4 header bytes that carry the code.
  for (const auto& [code, text] : socks5) {
    // A refusal is known from the reply's first four bytes; nothing more is awaited.
    const Outcome out = Play(plain5, Bytes({5, 0, 5, code, 0, 1}), 4096);
    EXPECT_EQ(out.error, platform::kSocks5ReplyBase + code);
    EXPECT_EQ(out.errorText, QByteArray(text));
    EXPECT_EQ(out.used, 6);
    EXPECT_EQ(platform::WSocketErrorDesc(out.error), QByteArray(text));
  }
  const std::vector<std::pair<int, const char*>> socks4 = {
      {91, "SOCKS 4: request rejected or failed"},
      {92, "SOCKS 4: request rejected, the proxy cannot reach the client's identd"},
      {93, "SOCKS 4: request rejected, identd reports another user"},
      {0, "SOCKS 4: request rejected with reply code 0"},
      {255, "SOCKS 4: request rejected with reply code 255"},
  };
  for (const auto& [code, text] : socks4) {
    // The second byte is the code; any value other than a grant, 0 included, is a refusal mapped
    // to kSocks4ReplyBase plus the code, with only those 2 bytes used.
    const Outcome out = Play(Request(SocksProtocol::Socks4), Bytes({0, code}), 4096);
    EXPECT_EQ(out.error, platform::kSocks4ReplyBase + code);
    EXPECT_EQ(out.errorText, QByteArray(text));
    EXPECT_EQ(out.used, 2);
  }
  // Every code still fits the 16-bit error codes of the clients.
  EXPECT_LE(platform::kSocks4ReplyBase + 255, 0xFFFF);
  // kSocks4ReplyBase + 90 is the grant code's slot, so it is not a SOCKS error, and neither is a
  // host-not-found code.
  EXPECT_FALSE(platform::IsSocksError(platform::kSocks4ReplyBase + 90));
  EXPECT_FALSE(platform::IsSocksError(platform::kHostNotFoundError));
}

TEST(SocksNegotiation, AProxyThatClosesAtAnyPointFailsClearly) {
  const SocksRequest auth5 = Request(SocksProtocol::Socks5, "127.0.0.1", 8080, "user", "secret", true);
  const QByteArray full = Bytes({5, 2, 1, 0, 5, 0, 0, 3, 4, 'n', 'a', 'm', 'e', 0, 80});
  // Every cut shorter than the full exchange, from 0 bytes on, must end as the proxy closing,
  // never as an invalid reply.
  for (qsizetype cut = 0; cut < full.size(); ++cut) {
    const Outcome out = Play(auth5, full.left(cut), 4096);
    EXPECT_EQ(out.error, platform::kSocksProxyClosed) << "cut at " << cut;
    EXPECT_EQ(out.errorText, QByteArray("SOCKS: the proxy closed the connection before granting it"));
  }
  EXPECT_EQ(Play(auth5, full, 4096).error, 0);
  const SocksRequest to6 = Request(SocksProtocol::Socks5, "::1", 80);
  // An IPv6 bind fed in 3-byte chunks must also fail as closed at every cut.
  const QByteArray bound6 = Bytes({5, 0, 5, 0, 0, 4}) + QByteArray(16, '\xfe') + Bytes({0, 80});
  for (qsizetype cut = 0; cut < bound6.size(); ++cut)
    EXPECT_EQ(Play(to6, bound6.left(cut), 3).error, platform::kSocksProxyClosed) << "cut at " << cut;
  EXPECT_EQ(Play(to6, bound6, 3).error, 0);
  // The 8-byte SOCKS 4 reply is fed one byte at a time, so it is cut at every byte position.
  const QByteArray socks4 = Bytes({0, 90, 0, 80, 1, 2, 3, 4});
  for (qsizetype cut = 0; cut < socks4.size(); ++cut)
    EXPECT_EQ(Play(Request(SocksProtocol::Socks4), socks4.left(cut), 1).error, platform::kSocksProxyClosed);
}

TEST(SocksNegotiation, InvalidRepliesSayWhatArrived) {
  // The first byte 'H' is 72, read where version 5 was expected.
  const Outcome http = Play(Request(SocksProtocol::Socks5), "HTTP/1.1 400", 4096);
  EXPECT_EQ(http.errorText,
            QByteArray("SOCKS: the proxy sent an invalid reply (version 72 where 5 was expected)"));
  // Method 2 was not offered because authentication is off, so the reply is invalid.
  const Outcome method = Play(Request(SocksProtocol::Socks5), Bytes({5, 2}), 4096);
  EXPECT_EQ(method.errorText,
            QByteArray("SOCKS: the proxy sent an invalid reply (method 2, which was not offered)"));
}

}  // namespace
