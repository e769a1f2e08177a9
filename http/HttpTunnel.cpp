// THttpCli's tunnel through an HTTP proxy for https: a CONNECT to the server's
// host and port, answered with Basic proxy credentials where the proxy asks
// for them, then TLS to the server inside the tunnel.
#include "http/HttpAuth.h"
#include "http/HttpHeaderParser.h"
#include "http/HttpProt.h"

namespace http {

void THttpCli::SendTunnelRequest() {
  SetState(THttpCliState::httpWaitingProxyConnect);
  const QByteArray authority = EncodeUnsafeBytes(m_targetHost) + ':' + EncodeUnsafeBytes(m_targetPort);
  QByteArray request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!m_agent.isEmpty()) request += "User-Agent: " + m_agent + "\r\n";
  // Proxy credentials go to the proxy only: never inside the tunnel.
  if (m_proxyAuthBasicState == TBasicState::basicSend)
    request += "Proxy-Authorization: Basic " + BasicCredentials(m_proxyUsername, m_proxyPassword) + "\r\n";
  request += "\r\n";
  Trace("CONNECT " + authority);
  m_socket->SendStr(request);
}

void THttpCli::ReadTunnelReply() {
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
  const QList<QByteArray> lines = QByteArray(m_rcvBuf, headerEnd).split('\n');
  DropReceiveBuffer();
  TStatusLine status;
  if (!ParseStatusLine(lines.first().trimmed(), status) || status.code == 0) {
    FailRequest(0, "No HTTP status line in the proxy's answer to CONNECT", 0);
    return;
  }
  m_authChallenges.clear();
  for (qsizetype i = 1; i < lines.size(); ++i) {
    QByteArray name, value;
    if (SplitHeaderField(lines[i].trimmed(), name, value) && name == "proxy-authenticate")
      m_authChallenges.append(value);
  }
  Trace("CONNECT answered " + QByteArray::number(status.code));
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
  const bool basicOffered = FindLastChallenge(m_authChallenges, "Basic") >= 0;
  if (status.code == 407 && basicOffered && !m_tunnelAuthRetried && !(m_options & httpoNoBasicAuth) &&
      !m_proxyUsername.isEmpty() && !m_proxyPassword.isEmpty() &&
      m_proxyAuthBasicState != TBasicState::basicSend) {
    // Once more on a new connection, with the credentials.
    m_tunnelAuthRetried = true;
    m_proxyAuthBasicState = TBasicState::basicSend;
    DropConnection();
    PostNotice(TNotice::Reconnect);
    return;
  }
  FailRequest(status.code, status.reason, 0);
}

}  // namespace http
