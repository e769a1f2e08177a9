// THttpCli's tunnel through an HTTP proxy for https: a CONNECT to the server's
// host and port, answered with NTLM or Basic proxy credentials where the proxy
// asks for them, then TLS to the server inside the tunnel.
#include <algorithm>

#include "http/HttpAuth.h"
#include "http/HttpHeaderParser.h"
#include "http/HttpProt.h"
#include "http/HttpResponseReader.h"

namespace http {

namespace {

// The largest body of a 407 that is read and dropped to keep its connection
// for the next CONNECT; a larger one costs a new connection instead.
constexpr std::int64_t kMaxSkippedTunnelBody = 64 * 1024;

// Whether the proxy keeps the connection after this answer: HTTP/1.1 unless it
// says "close", HTTP/1.0 only when it says "keep-alive".
bool TunnelAnswerKeepsConnection(const TStatusLine& status, const QList<QByteArray>& header) {
  bool keep = status.version == "1.1";
  for (const QByteArray& name : {QByteArrayLiteral("connection"), QByteArrayLiteral("proxy-connection")}) {
    const QByteArray value = HeaderFieldValue(header, name).trimmed().toLower();
    if (value == "close") keep = false;
    if (value == "keep-alive" && status.version == "1.0") keep = true;
  }
  return keep;
}

}  // namespace

void THttpCli::SendTunnelRequest() {
  SetState(THttpCliState::httpWaitingProxyConnect);
  // The proxy's answer has one receive buffer for its header.
  m_reader.Start(false,
                 {kReceiveBufferSize, THttpResponseReader::TLimits{}.maxHeaderLines, kReceiveBufferSize});
  m_tunnelHeader.clear();
  const QByteArray authority = EncodeUnsafeBytes(m_targetHost) + ':' + EncodeUnsafeBytes(m_targetPort);
  QList<QByteArray> lines{"CONNECT " + authority + " HTTP/1.1", "Host: " + authority};
  if (!m_agent.isEmpty()) lines << "User-Agent: " + m_agent;
  // Proxy credentials go to the proxy only: never inside the tunnel.
  AddProxyAuthorizationLine(lines);
  Trace("CONNECT " + authority);
  m_socket->SendStr(lines.join("\r\n") + "\r\n\r\n");
}

void THttpCli::ReadTunnelReply() {
  const std::int64_t got = m_socket->Receive(m_rcvBuf, kReceiveBufferSize);
  if (got <= 0) return;
  NoteActivity();
  using TEvent = THttpResponseReader::TEvent;
  std::int64_t pos = 0;
  while (m_state == THttpCliState::httpWaitingProxyConnect) {
    std::int64_t used = 0;
    const TEvent event = m_reader.Next(m_rcvBuf + pos, got - pos, &used);
    pos += used;
    switch (event) {
      case TEvent::NeedMore:
        return;
      case TEvent::FirstLine:
      case TEvent::HeaderLine:
        m_tunnelHeader.append(m_reader.Line().trimmed());
        break;
      case TEvent::HeaderEnd:
        TunnelReplyComplete();
        // Only the body of a 407 is read on; what follows a grant is never part of the tunnel.
        if (!m_tunnelKeptConnection || m_reader.Framing() != THttpResponseReader::TFraming::Length) return;
        break;
      case TEvent::Body:
        break;  // the body of a 407 whose connection carries the next CONNECT: dropped
      case TEvent::DocumentEnd:
        SendTunnelRequest();
        return;
      case TEvent::TooLarge:
        FailRequest(0, "The proxy's answer to CONNECT is too large", httperrHeaderTooLarge);
        return;
      case TEvent::HeaderlessBody:
      case TEvent::InterimEnd:
      case TEvent::Malformed:
        m_tunnelHeader.append(m_reader.Line().trimmed());
        TunnelReplyComplete();
        return;
    }
  }
}

void THttpCli::TunnelReplyComplete() {
  m_tunnelKeptConnection = false;
  const QList<QByteArray> lines = m_tunnelHeader;
  m_tunnelHeader.clear();
  TStatusLine status;
  if (lines.isEmpty() || !ParseStatusLine(lines.first(), status) || status.code == 0) {
    FailRequest(0, "No HTTP status line in the proxy's answer to CONNECT", 0);
    return;
  }
  m_authChallenges.clear();
  for (qsizetype i = 1; i < lines.size(); ++i) {
    QByteArray name, value;
    if (SplitHeaderField(lines[i], name, value) && name == "proxy-authenticate")
      m_authChallenges.append(value);
  }
  Trace("CONNECT answered " + QByteArray::number(status.code));
  SettleProxyAuthentication(status.code);
  if (status.code >= 200 && status.code < 300) {
    m_tunnelUp = true;
    try {
      m_socket->SetTlsHostName(m_targetHost);
      m_socket->StartTls();  // OnSessionConnected follows
    } catch (const std::exception& e) {
      FailRequest(404, e.what(), 0);
    }
    return;
  }
  // A 407 is answered as on a plain request through the proxy: NTLM before
  // Basic, each within its own number of attempts.
  m_statusCode = status.code;
  m_reasonPhrase = status.reason;
  TAuthStep step = TAuthStep::None;
  if (status.code == 407) {
    step = PrepareNTLMAuth();
    if (step == TAuthStep::None) step = PrepareBasicAuth();
  }
  if (step != TAuthStep::Retry) {
    FailRequest(status.code, status.reason, 0);
    return;
  }
  m_statusCode = 0;
  m_reasonPhrase.clear();
  // The next CONNECT goes on this connection when the proxy keeps it and the
  // 407's body can be read past; otherwise on a new one.
  const std::int64_t bodyLength = ParseContentLength(HeaderFieldValue(lines, "content-length"));
  const bool framed = bodyLength >= 0 && HeaderFieldValue(lines, "transfer-encoding").isEmpty() &&
                      m_reader.ContentLength() == bodyLength;
  if (!framed || bodyLength > kMaxSkippedTunnelBody || !TunnelAnswerKeepsConnection(status, lines)) {
    DropConnection();
    PostNotice(TNotice::Reconnect);
    return;
  }
  m_tunnelKeptConnection = true;
  // The reader reads past the 407's body and reports its end; without one the next CONNECT goes now.
  if (m_reader.Framing() != THttpResponseReader::TFraming::Length) SendTunnelRequest();
}

bool THttpCli::TunnelConnectionLost() {
  if (m_state != THttpCliState::httpWaitingProxyConnect || !m_tunnelKeptConnection ||
      (m_reader.Begun() && m_reader.InHeader()) || m_requestDoneError != 0) {
    return false;
  }
  // The proxy closed the connection it had kept after its 407 before it
  // answered there: the step goes again on a new connection.
  Trace("The proxy closed the connection; CONNECT again on a new one");
  m_tunnelKeptConnection = false;
  m_connected = false;
  PostNotice(TNotice::Reconnect);
  return true;
}

}  // namespace http
