// THttpCli's side of the tunnel through an HTTP proxy for https: the CONNECT
// to the server's host and port that THttpTunnelLayer sends, and what the
// proxy's answer means, with NTLM or Basic proxy credentials where the proxy
// asks for them; TLS to the server follows inside the tunnel.
#include <algorithm>

#include "http/HttpAuth.h"
#include "http/HttpHeaderParser.h"
#include "http/HttpProt.h"
#include "http/HttpResponseReader.h"
#include "http/HttpTunnelLayer.h"
#include "http/Url.h"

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

std::unique_ptr<platform::TSocketLayer> THttpCli::MakeTunnelLayer() {
  THttpTunnelLayer::THooks hooks;
  hooks.request = [this] { return TunnelRequest(); };
  hooks.answered = [this](const QList<QByteArray>& lines, const THttpResponseReader& reader) {
    return TunnelAnswered(lines, reader);
  };
  hooks.tooLarge = [this] {
    RecordFailure(0, "The proxy's answer to CONNECT is too large", httperrHeaderTooLarge);
  };
  hooks.closed = [this](int error) { m_tunnelCloseError = error; };
  hooks.lost = [this] { Trace("The proxy closed the connection; CONNECT again on a new one"); };
  hooks.activity = [this] { NoteActivity(); };
  auto layer = std::make_unique<THttpTunnelLayer>(std::move(hooks));
  layer->onBelowConnected = [this](int error) {
    if (error == 0) TunnelConnectionUp();
  };
  return layer;
}

void THttpCli::TunnelConnectionUp() {
  m_relocation = TRelocation::None;
  m_connected = true;
  ForgetCloseIntent();
  NoteActivity();
  m_tunnelCloseError = 0;
  SetState(THttpCliState::httpWaitingProxyConnect);
}

QByteArray THttpCli::TunnelRequest() {
  const QByteArray authority =
      HostAndPort(EncodeUnsafeBytes(m_targetHost), EncodeUnsafeBytes(m_targetPort), "");
  QList<QByteArray> lines{"CONNECT " + authority + " HTTP/1.1", "Host: " + authority};
  if (!m_agent.isEmpty()) lines << "User-Agent: " + m_agent;
  // Proxy credentials go to the proxy only: never inside the tunnel.
  AddProxyAuthorizationLine(lines);
  Trace("CONNECT " + authority);
  return lines.join("\r\n") + "\r\n\r\n";
}

THttpTunnelLayer::TVerdict THttpCli::TunnelAnswered(const QList<QByteArray>& lines,
                                                    const THttpResponseReader& reader) {
  using TVerdict = THttpTunnelLayer::TVerdict;
  TStatusLine status;
  if (lines.isEmpty() || !ParseStatusLine(lines.first(), status) || status.code == 0) {
    RecordFailure(0, "No HTTP status line in the proxy's answer to CONNECT", 0);
    return TVerdict::Refused;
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
    m_tunnelUp = true;  // TLS to the server follows, then OnSessionConnected
    return TVerdict::Open;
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
    RecordFailure(status.code, status.reason, 0);
    return TVerdict::Refused;
  }
  m_statusCode = 0;
  m_reasonPhrase.clear();
  // The next CONNECT goes on this connection when the proxy keeps it and the
  // 407's body can be read past; otherwise on a new one.
  const std::int64_t bodyLength = ParseContentLength(HeaderFieldValue(lines, "content-length"));
  const bool framed = bodyLength >= 0 && HeaderFieldValue(lines, "transfer-encoding").isEmpty() &&
                      reader.ContentLength() == bodyLength;
  if (!framed || bodyLength > kMaxSkippedTunnelBody || !TunnelAnswerKeepsConnection(status, lines)) {
    return TVerdict::Reconnect;
  }
  return TVerdict::Again;
}

bool THttpCli::TunnelSetupEnded(int errCode) {
  switch (errCode) {
    case kTunnelReconnect:
      m_connected = false;
      PostNotice(TNotice::Reconnect);
      return true;
    case kTunnelRefused:
      SessionClosedHandler(0);
      return true;
    case kTunnelClosed:
      SessionClosedHandler(m_tunnelCloseError);
      return true;
    default:
      return false;
  }
}

}  // namespace http
