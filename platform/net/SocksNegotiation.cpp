/*
 * Builds the byte-exact SOCKS 4, 4A and 5 requests and reads the proxy's replies as a small state
 * machine. The constructor queues the first request and sets the first Step and its length. Feed
 * collects bytes until m_reply holds m_need of them, and ReplyComplete then acts on the reply. It
 * either grows m_need for a reply whose full length shows only in its head, queues the next
 * request and moves on through Expect, or ends the exchange with Grant or Fail. Error codes map to
 * English texts through SocksErrorText.
 */
#include "platform/net/SocksNegotiation.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace platform {
namespace {

constexpr char kSocks4Version = 4;
constexpr char kSocks5Version = 5;
constexpr char kConnectCommand = 1;
constexpr std::uint8_t kMethodNone = 0;
constexpr std::uint8_t kMethodUserPassword = 2;
constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
constexpr std::uint8_t kSocks4Granted = 90;
constexpr int kMaxFieldSize = 255;

// inet_pton reads a C string, so a zero byte inside the text would end it early; such text is
// refused rather than parsed as its prefix.
bool ParseDotted(const QByteArray& text, in_addr* out) {
  if (text.isEmpty() || text.contains('\0')) return false;
  return ::inet_pton(AF_INET, text.constData(), out) == 1;
}

bool ParseIpv6(const QByteArray& text, in6_addr* out) {
  if (text.isEmpty() || text.contains('\0')) return false;
  return ::inet_pton(AF_INET6, text.constData(), out) == 1;
}

// Big-endian, as both protocols send the port: 8080 (0x1F90) becomes the bytes 0x1F, 0x90.
void AppendPort(QByteArray& out, std::uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
}

void AppendAddress(QByteArray& out, const in_addr& address) {
  out.append(reinterpret_cast<const char*>(&address.s_addr), 4);  // already in network order
}

QByteArray Number(int value) { return QByteArray::number(value); }

}  // namespace

bool IsSocksError(int code) {
  // The fixed codes 12001 to 12007.
  if (code >= kSocksInvalidReply && code <= kSocksIpv6Unsupported) return true;
  // SOCKS 5 reply 0 means success, so only 12101 to 12355 count and kSocks5ReplyBase itself does
  // not.
  if (code > kSocks5ReplyBase && code <= kSocks5ReplyBase + 255) return true;
  // 12490 is the granted reply, so it is never counted as an error.
  return code >= kSocks4ReplyBase && code <= kSocks4ReplyBase + 255 &&
         code != kSocks4ReplyBase + kSocks4Granted;
}

QByteArray SocksErrorText(int code) {
  switch (code) {
    case kSocksInvalidReply:
      return "SOCKS: the proxy sent an invalid reply";
    case kSocksProxyClosed:
      return "SOCKS: the proxy closed the connection before granting it";
    case kSocksNoAcceptableMethod:
      return "SOCKS 5: the proxy accepts none of the offered authentication methods";
    case kSocksAuthenticationFailed:
      return "SOCKS 5: the proxy refused the user name or password";
    case kSocksInvalidCredentials:
      return "SOCKS: the user code or password cannot be sent (longer than 255 bytes, or a zero byte in a "
             "SOCKS 4 user code)";
    case kSocksInvalidHostName:
      return "SOCKS: the host name cannot be sent (empty, longer than 255 bytes or with a zero byte)";
    case kSocksIpv6Unsupported:
      return "SOCKS 4 and 4A cannot carry an IPv6 address: use SOCKS 5";
    case kSocks5ReplyBase + 1:
      return "SOCKS 5: general failure of the proxy";
    case kSocks5ReplyBase + 2:
      return "SOCKS 5: connection not allowed by the proxy's rules";
    case kSocks5ReplyBase + 3:
      return "SOCKS 5: network unreachable";
    case kSocks5ReplyBase + 4:
      return "SOCKS 5: host unreachable";
    case kSocks5ReplyBase + 5:
      return "SOCKS 5: connection refused by the destination host";
    case kSocks5ReplyBase + 6:
      return "SOCKS 5: TTL expired";
    case kSocks5ReplyBase + 7:
      return "SOCKS 5: command not supported by the proxy";
    case kSocks5ReplyBase + 8:
      return "SOCKS 5: address type not supported by the proxy";
    case kSocks4ReplyBase + 91:
      return "SOCKS 4: request rejected or failed";
    case kSocks4ReplyBase + 92:
      return "SOCKS 4: request rejected, the proxy cannot reach the client's identd";
    case kSocks4ReplyBase + 93:
      return "SOCKS 4: request rejected, identd reports another user";
    default:
      break;
  }
  // A SOCKS 5 code without its own text shows the raw reply number: 12109 gives "reply code 9".
  if (code > kSocks5ReplyBase && code <= kSocks5ReplyBase + 255)
    return "SOCKS 5: request refused with reply code " + Number(code - kSocks5ReplyBase);
  // The fixed codes and the SOCKS 5 range are handled above, so an error here is a SOCKS 4 code:
  // 12455 gives "reply code 55".
  if (IsSocksError(code))
    return "SOCKS 4: request rejected with reply code " + Number(code - kSocks4ReplyBase);
  return "Unknown SOCKS error #" + Number(code);
}

// Version, method count, then the methods: 5 1 0 offers no authentication only, and 5 2 0 2 also
// offers user name and password.
QByteArray Socks5Greeting(bool offerUserPassword) {
  QByteArray out;
  out += kSocks5Version;
  if (offerUserPassword) {
    out += static_cast<char>(2);
    out += static_cast<char>(kMethodNone);
    out += static_cast<char>(kMethodUserPassword);
  } else {
    out += static_cast<char>(1);
    out += static_cast<char>(kMethodNone);
  }
  return out;
}

// Each field is a length byte followed by its bytes; CheckSocksRequest keeps both fields at 255
// bytes or fewer, so each length fits in one byte.
QByteArray Socks5UserPassword(const QByteArray& usercode, const QByteArray& password) {
  QByteArray out;
  out += static_cast<char>(1);  // version of the user name/password subnegotiation
  out += static_cast<char>(usercode.size());
  out += usercode;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

QByteArray Socks5Connect(const QByteArray& addressHost, std::uint16_t port) {
  QByteArray out;
  out += kSocks5Version;
  out += kConnectCommand;
  out += static_cast<char>(0);  // reserved
  in6_addr v6{};
  // IPv6 text is tried first; every other host is written with address type 1.
  if (ParseIpv6(addressHost, &v6)) {
    out += static_cast<char>(4);  // IPv6 address
    out.append(reinterpret_cast<const char*>(v6.s6_addr), 16);
  } else {
    in_addr address{};
    ParseDotted(addressHost, &address);
    out += static_cast<char>(1);  // IPv4 address
    AppendAddress(out, address);
  }
  AppendPort(out, port);
  return out;
}

// Layout: version 4, command 1, port, address, then a user id ending in a zero byte; the SOCKS 4A
// form adds the host name and another zero byte.
QByteArray Socks4Connect(const SocksRequest& request) {
  in_addr address{};
  const bool dotted = ParseDotted(request.host, &address);
  QByteArray out;
  out += kSocks4Version;
  out += kConnectCommand;
  AppendPort(out, request.port);
  // A dotted host is sent as its address even under SOCKS 4A; only a name uses the 4A form.
  if (dotted) {
    AppendAddress(out, address);
  } else {
    // 0.0.0.1: the host name follows the user id.
    out.append("\0\0\0\1", 4);
  }
  out += request.usercode;
  out += '\0';
  if (!dotted) {
    out += request.host;
    out += '\0';
  }
  return out;
}

int CheckSocksRequest(const SocksRequest& request) {
  in_addr address{};
  in6_addr v6{};
  const bool dotted = ParseDotted(request.host, &address);
  // IPv6 is tested before the dotted and name cases, so SOCKS 4 and 4A reject it outright.
  if (ParseIpv6(request.host, &v6)) {
    if (request.protocol != SocksProtocol::Socks5) return kSocksIpv6Unsupported;
  } else if (!dotted) {
    // The protocol must be Socks4A, so a SOCKS 5 request for a host name is refused here too.
    const bool nameAllowed = request.protocol == SocksProtocol::Socks4A && !request.host.isEmpty() &&
                             request.host.size() <= kMaxFieldSize && !request.host.contains('\0');
    if (!nameAllowed) return kSocksInvalidHostName;
  }
  if (request.protocol == SocksProtocol::Socks5) {
    // Credentials are checked for SOCKS 5 only when they will be offered, by the same test the
    // constructor uses for m_offeredUserPassword.
    if (request.authenticate && !request.usercode.isEmpty() &&
        (request.usercode.size() > kMaxFieldSize || request.password.size() > kMaxFieldSize))
      return kSocksInvalidCredentials;
  } else if (request.usercode.size() > kMaxFieldSize || request.usercode.contains('\0')) {
    // SOCKS 4 ends the user id with a zero byte, so a zero byte inside the user code would end the
    // field early.
    return kSocksInvalidCredentials;
  }
  return 0;
}

SocksNegotiation::SocksNegotiation(const SocksRequest& request) : m_request(request) {
  if (m_request.protocol == SocksProtocol::Socks5) {
    m_offeredUserPassword = m_request.authenticate && !m_request.usercode.isEmpty();
    m_output = Socks5Greeting(m_offeredUserPassword);
    // The method reply is always two bytes: version and chosen method.
    Expect(Step::Socks5Method, 2);
  } else {
    m_output = Socks4Connect(m_request);
    // Version and reply code first: a refusal is known without the rest.
    Expect(Step::Socks4Reply, 2);
  }
}

QByteArray SocksNegotiation::TakeOutput() {
  QByteArray out;
  out.swap(m_output);
  return out;
}

// A new reply drops the previous reply's bytes, so Byte(0) is always the first byte of the current
// reply.
void SocksNegotiation::Expect(Step step, std::size_t size) {
  m_step = step;
  m_reply.clear();
  m_need = size;
}

std::size_t SocksNegotiation::Feed(const char* data, std::size_t len) {
  // Bytes beyond the current reply are left to the caller; once the exchange is done, BytesWanted
  // is 0 and nothing is taken.
  const std::size_t take = std::min(len, BytesWanted());
  m_reply.append(data, static_cast<qsizetype>(take));
  // After a grant or failure m_reply can still hold exactly m_need bytes; take > 0 keeps a later
  // Feed from handling that reply a second time.
  if (take > 0 && static_cast<std::size_t>(m_reply.size()) == m_need) ReplyComplete();
  return take;
}

void SocksNegotiation::FailClosed() {
  // A close after the exchange has ended keeps its result, so a granted exchange stays granted.
  if (!m_done) Fail(kSocksProxyClosed);
}

void SocksNegotiation::ReplyComplete() {
  switch (m_step) {
    case Step::Socks4Reply:
      // The SOCKS 4 reply is read in two stages without clearing m_reply: 2 bytes first, then
      // m_need grows to 8, and the second completion reaches Grant below.
      if (m_reply.size() == 2) {
        // The reply's version is 0; some servers echo the request's 4.
        if (Byte(0) != 0 && Byte(0) != kSocks4Version)
          return Fail(kSocksInvalidReply, "version " + Number(Byte(0)) + " where 0 was expected");
        // A refusal such as reply 91 is reported as 12491.
        if (Byte(1) != kSocks4Granted) return Fail(kSocks4ReplyBase + Byte(1));
        m_need = 8;  // then the port and address the proxy bound
        return;
      }
      return Grant();
    case Step::Socks5Method:
      if (Byte(0) != kSocks5Version)
        return Fail(kSocksInvalidReply, "version " + Number(Byte(0)) + " where 5 was expected");
      if (Byte(1) == kMethodNone) {
        m_output = Socks5Connect(m_request.host, m_request.port);
        return Expect(Step::Socks5ReplyHead, 4);
      }
      // The password method counts only when it was offered; a proxy choosing it unasked is
      // treated as an invalid reply below.
      if (Byte(1) == kMethodUserPassword && m_offeredUserPassword) {
        m_output = Socks5UserPassword(m_request.usercode, m_request.password);
        return Expect(Step::Socks5Authentication, 2);
      }
      if (Byte(1) == kNoAcceptableMethod) return Fail(kSocksNoAcceptableMethod);
      return Fail(kSocksInvalidReply, "method " + Number(Byte(1)) + ", which was not offered");
    case Step::Socks5Authentication:
      // The subnegotiation's version is 1; some servers answer 5.
      if (Byte(0) != 1 && Byte(0) != kSocks5Version)
        return Fail(kSocksInvalidReply, "version " + Number(Byte(0)) + " where 1 was expected");
      if (Byte(1) != 0) return Fail(kSocksAuthenticationFailed);
      m_output = Socks5Connect(m_request.host, m_request.port);
      return Expect(Step::Socks5ReplyHead, 4);
    case Step::Socks5ReplyHead:
      // The 4-byte head decides the full length, and the reply then grows in place like the SOCKS
      // 4 one.
      if (m_reply.size() == 4) {
        if (Byte(0) != kSocks5Version)
          return Fail(kSocksInvalidReply, "version " + Number(Byte(0)) + " where 5 was expected");
        if (Byte(1) != 0) return Fail(kSocks5ReplyBase + Byte(1));
        switch (Byte(3)) {
          case 1:  // IPv4 address and port
            m_need = 4 + 4 + 2;
            break;
          case 3:  // length byte first, then the name and the port
            // This returns before m_step changes, so once the length byte has arrived the next
            // completion takes the else branch below.
            m_need = 5;
            return;
          case 4:  // IPv6 address and port
            m_need = 4 + 16 + 2;
            break;
          default:
            return Fail(kSocksInvalidReply, "address type " + Number(Byte(3)));
        }
      } else {
        // With a name length of 11 in byte 4, the reply is 5 + 11 + 2 = 18 bytes, the last 2 being
        // the port.
        m_need = 5 + Byte(4) + 2;
      }
      // The next completion, at m_need bytes, ends the exchange.
      m_step = Step::Socks5ReplyAddress;
      return;
    case Step::Socks5ReplyAddress:
      // The bound address and port are read only to take them out of the stream, and are not used.
      return Grant();
  }
}

void SocksNegotiation::Grant() {
  m_done = true;
  m_error = 0;
  m_errorText.clear();
}

void SocksNegotiation::Fail(int code, const QByteArray& detail) {
  m_done = true;
  m_error = code;
  // Queued output is dropped, so a failed exchange sends nothing more to the proxy.
  m_output.clear();
  m_errorText = SocksErrorText(code);
  if (!detail.isEmpty()) m_errorText += " (" + detail + ")";
}

}  // namespace platform
