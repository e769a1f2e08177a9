#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace platform {

// Error codes of the SOCKS exchange. Like the host lookup codes they lie
// outside the errno range, and they fit in 16 bits.
constexpr int kSocksInvalidReply = 12001;          // the proxy answered something that is not SOCKS
constexpr int kSocksProxyClosed = 12002;           // the proxy closed before it granted the connection
constexpr int kSocksNoAcceptableMethod = 12003;    // SOCKS 5: none of the offered methods is accepted
constexpr int kSocksAuthenticationFailed = 12004;  // SOCKS 5: user name or password refused
constexpr int kSocksInvalidCredentials = 12005;    // user code or password that cannot be sent
constexpr int kSocksInvalidHostName = 12006;       // SOCKS 4A host name that cannot be sent
constexpr int kSocksIpv6Unsupported = 12007;       // SOCKS 4 and 4A carry no IPv6 address
// A SOCKS 5 reply code c (1 to 255) is reported as kSocks5ReplyBase + c.
constexpr int kSocks5ReplyBase = 12100;
// A SOCKS 4 reply code c other than "granted" (90) is reported as kSocks4ReplyBase + c.
constexpr int kSocks4ReplyBase = 12400;

// Whether code is one of the codes above.
bool IsSocksError(int code);
// Short English text for one of the codes above, e.g. "SOCKS 5: connection
// refused by the destination host". Never contains a user code or password.
QByteArray SocksErrorText(int code);

enum class SocksProtocol { Socks4, Socks4A, Socks5 };

// What to ask a SOCKS proxy for: a CONNECT to host:port.
struct SocksRequest {
  SocksProtocol protocol = SocksProtocol::Socks5;
  // Dotted IPv4 address; with SOCKS 5 also an IPv6 address; with SOCKS 4A
  // also a host name, which the proxy resolves.
  QByteArray host;
  std::uint16_t port = 0;
  // SOCKS 4 sends the user code as its user id. SOCKS 5 offers user name and
  // password authentication when authenticate is set and usercode is not empty.
  QByteArray usercode;
  QByteArray password;
  bool authenticate = false;
};

// The requests a client sends, byte for byte. Each expects a request that
// CheckSocksRequest accepted.
QByteArray Socks5Greeting(bool offerUserPassword);
QByteArray Socks5UserPassword(const QByteArray& usercode, const QByteArray& password);
// Address type 1 for a dotted IPv4 address, 4 for an IPv6 address.
QByteArray Socks5Connect(const QByteArray& addressHost, std::uint16_t port);
// SOCKS 4, or SOCKS 4A when protocol is Socks4A and host is not a dotted address.
QByteArray Socks4Connect(const SocksRequest& request);

// 0 when the request can be sent, else kSocksInvalidCredentials,
// kSocksInvalidHostName or (an IPv6 address through SOCKS 4 or 4A)
// kSocksIpv6Unsupported.
int CheckSocksRequest(const SocksRequest& request);

// The client side of one SOCKS exchange, without a socket: it hands out the
// bytes to send and takes the proxy's replies, which it reads exactly to
// their length so that nothing the proxy relays after its last reply is taken
// for part of it. No reply is longer than kMaxReplySize bytes.
//
//   SocksNegotiation n(request);        // request accepted by CheckSocksRequest
//   send(n.TakeOutput());
//   while (n.BytesWanted() > 0) { read at most BytesWanted() bytes; n.Feed(...); send(n.TakeOutput()); }
//   n.Granted() or n.Error()
class SocksNegotiation {
 public:
  static constexpr std::size_t kMaxReplySize = 4 + 1 + 255 + 2;

  explicit SocksNegotiation(const SocksRequest& request);

  // Bytes to send to the proxy now; empty when there is nothing to send.
  QByteArray TakeOutput();
  // How many more bytes the reply being read needs at least; 0 once the
  // exchange has ended. Reading no more than this never takes a byte that
  // follows the reply.
  std::size_t BytesWanted() const { return m_done ? 0 : m_need - static_cast<std::size_t>(m_reply.size()); }
  // Takes reply bytes: uses at most BytesWanted() of them and returns how
  // many it used.
  std::size_t Feed(const char* data, std::size_t len);
  // The proxy closed or failed before the exchange ended.
  void FailClosed();

  bool Done() const { return m_done; }
  bool Granted() const { return m_done && m_error == 0; }
  int Error() const { return m_error; }
  // Why the exchange failed, with what the proxy sent where that helps; empty
  // when it did not fail.
  QByteArray ErrorText() const { return m_errorText; }

 private:
  enum class Step { Socks4Reply, Socks5Method, Socks5Authentication, Socks5ReplyHead, Socks5ReplyAddress };

  void Expect(Step step, std::size_t size);
  void ReplyComplete();
  void Fail(int code, const QByteArray& detail = QByteArray());
  void Grant();
  std::uint8_t Byte(int index) const { return static_cast<std::uint8_t>(m_reply[index]); }

  SocksRequest m_request;
  bool m_offeredUserPassword = false;
  Step m_step = Step::Socks5Method;
  QByteArray m_reply;  // the part of the current reply read so far
  std::size_t m_need = 0;
  QByteArray m_output;
  bool m_done = false;
  int m_error = 0;
  QByteArray m_errorText;
};

}  // namespace platform
