// THttpCli's tunnel through an HTTP proxy for https: a CONNECT to the server's
// host and port, answered with NTLM or Basic proxy credentials where the proxy
// asks for them, then TLS to the server inside the tunnel.
#include <algorithm>

#include "http/HttpAuth.h"
#include "http/HttpHeaderParser.h"
#include "http/HttpProt.h"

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
  const QByteArray authority = EncodeUnsafeBytes(m_targetHost) + ':' + EncodeUnsafeBytes(m_targetPort);
  QList<QByteArray> lines{"CONNECT " + authority + " HTTP/1.1", "Host: " + authority};
  if (!m_agent.isEmpty()) lines << "User-Agent: " + m_agent;
  // Proxy credentials go to the proxy only: never inside the tunnel.
  AddProxyAuthorizationLine(lines);
  Trace("CONNECT " + authority);
  m_socket->SendStr(lines.join("\r\n") + "\r\n\r\n");
}

void THttpCli::ReadTunnelReply() {
  if (m_tunnelBodyLeft > 0) {
    // The body of a 407 whose connection carries the next CONNECT: dropped.
    const std::int64_t got =
        m_socket->Receive(m_rcvBuf, std::min<std::int64_t>(kReceiveBufferSize, m_tunnelBodyLeft));
    if (got <= 0) return;
    NoteActivity();
    m_tunnelBodyLeft -= got;
    if (m_tunnelBodyLeft == 0) SendTunnelRequest();
    return;
  }
  if (m_rcvCount < kReceiveBufferSize) {
    const std::int64_t got = m_socket->Receive(m_rcvBuf + m_rcvCount, kReceiveBufferSize - m_rcvCount);
    if (got <= 0) return;
    NoteActivity();
    m_rcvCount += static_cast<int>(got);
  }
  const QByteArrayView received(m_rcvBuf, m_rcvCount);
  qsizetype end = received.indexOf("\r\n\r\n");
  if (end >= 0) {
    end += 4;
  } else if ((end = received.indexOf("\n\n")) >= 0) {
    end += 2;
  }
  if (end >= 0) {
    TunnelReplyComplete(static_cast<int>(end));
  } else if (m_rcvCount >= kReceiveBufferSize) {
    FailRequest(0, "The proxy's answer to CONNECT is too large", httperrHeaderTooLarge);
  }
}

void THttpCli::TunnelReplyComplete(int headerEnd) {
  m_tunnelKeptConnection = false;
  QList<QByteArray> lines = QByteArray(m_rcvBuf, headerEnd).split('\n');
  for (QByteArray& line : lines) line = line.trimmed();
  const std::int64_t bodyReceived = m_rcvCount - headerEnd;
  DropReceiveBuffer();
  TStatusLine status;
  if (!ParseStatusLine(lines.first(), status) || status.code == 0) {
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
  const bool framed = bodyLength >= 0 && HeaderFieldValue(lines, "transfer-encoding").isEmpty();
  if (!framed || bodyLength > kMaxSkippedTunnelBody || !TunnelAnswerKeepsConnection(status, lines)) {
    DropConnection();
    PostNotice(TNotice::Reconnect);
    return;
  }
  m_tunnelKeptConnection = true;
  m_tunnelBodyLeft = bodyLength - std::min(bodyLength, bodyReceived);
  if (m_tunnelBodyLeft == 0) SendTunnelRequest();
}

bool THttpCli::TunnelConnectionLost() {
  if (m_state != THttpCliState::httpWaitingProxyConnect || !m_tunnelKeptConnection || m_rcvCount > 0 ||
      m_requestDoneError != 0) {
    return false;
  }
  // The proxy closed the connection it had kept after its 407 before it
  // answered there: the step goes again on a new connection.
  Trace("The proxy closed the connection; CONNECT again on a new one");
  m_tunnelKeptConnection = false;
  m_tunnelBodyLeft = 0;
  m_connected = false;
  PostNotice(TNotice::Reconnect);
  return true;
}

}  // namespace http
