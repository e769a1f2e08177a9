// THttpCli's answers to 401 and 407 challenges: Basic and NTLM (version 1)
// towards the server and towards the proxy.
#include "http/HttpAuth.h"

#include "http/HttpProt.h"
#include "http/MimeUtils.h"
#include "http/Url.h"
#include "platform/HostName.h"

namespace http {

qsizetype FindLastChallenge(const QList<QByteArray>& challenges, const QByteArray& scheme) {
  for (qsizetype i = challenges.size() - 1; i >= 0; --i) {
    if (challenges[i].left(scheme.size()).toLower() == scheme.toLower()) return i;
  }
  return -1;
}

QByteArray BasicCredentials(const QByteArray& user, const QByteArray& password) {
  return EncodeBase64(user + ':' + password);
}

bool NeedsKeepAlive(const QByteArray& requestVer, const QByteArray& responseVer) {
  return requestVer == "1.0" || responseVer == "1.0" || responseVer.isEmpty();
}

namespace {

// The credentials line that the step of one side's scheme sends (`field` is
// "Authorization: " or "Proxy-Authorization: "); none outside such a step.
void AddCredentialsLine(QList<QByteArray>& lines, const char* field, TNTLMState ntlm, TBasicState basic,
                        const TNTLM_Msg2_Info& challenge, const QByteArray& user,
                        const QByteArray& password) {
  if (ntlm == TNTLMState::ntlmNegotiate) {
    lines << field + QByteArray("NTLM ") + NtlmNegotiateMessage();
  } else if (ntlm == TNTLMState::ntlmAuthenticate) {
    lines << field + QByteArray("NTLM ") +
                 NtlmAuthenticateMessage(challenge, user, password, platform::LocalHostName());
  } else if (basic == TBasicState::basicSend) {
    lines << field + QByteArray("Basic ") + BasicCredentials(user, password);
  }
}

// The challenge text after "NTLM ", as far as it is read.
QByteArray NtlmChallengeText(const QList<QByteArray>& challenges) {
  const qsizetype i = FindLastChallenge(challenges, "NTLM");
  return i < 0 ? QByteArray() : challenges[i].mid(5, 1000);
}

}  // namespace

void THttpCli::ApplyKeepAliveRule(QByteArray& connectionValue) const {
  if (NeedsKeepAlive(m_requestVer, m_responseVer)) connectionValue = "Keep-alive";
}

QByteArray THttpCli::ServerIdentity() const {
  // Without a proxy the connection goes to the server itself; through one, the
  // server is the target of the request line.
  const QByteArray host = m_proxy.isEmpty() ? m_hostName : m_targetHost;
  const QByteArray port = m_proxy.isEmpty() ? m_port : m_targetPort;
  // The scheme belongs to it: what was given over TLS never goes out in the clear.
  return m_protocol + "://" + host.toLower() + ':' + port;
}

void THttpCli::PrepareAuthentication() {
  m_credentialsIdentity = ServerIdentity();
  if (!m_proxy.isEmpty() && m_proxyAuthType != THttpAuthType::authNone && !m_proxyUsername.isEmpty() &&
      !m_proxyPassword.isEmpty()) {
    // A connection kept open after an NTLM exchange is authenticated already.
    const bool reuse = WillReuseConnection();
    if (m_proxyAuthType == THttpAuthType::authNtlm) {
      m_proxyAuthNTLMState = reuse ? TNTLMState::ntlmDone : TNTLMState::ntlmNegotiate;
      ApplyKeepAliveRule(m_currProxyConnection);
    } else {
      m_proxyAuthBasicState = reuse ? TBasicState::basicDone : TBasicState::basicSend;
    }
  }
  if (m_serverAuthType != THttpAuthType::authNone && !m_currUser.isEmpty() && !m_currPassword.isEmpty()) {
    if (m_serverAuthType == THttpAuthType::authNtlm) {
      m_authNTLMState = TNTLMState::ntlmNegotiate;
      ApplyKeepAliveRule(m_currConnection);
    } else {
      m_authBasicState = TBasicState::basicSend;
    }
  }
}

void THttpCli::AddServerAuthorizationLine(QList<QByteArray>& lines) {
  AddCredentialsLine(lines, "Authorization: ", m_authNTLMState, m_authBasicState, m_serverChallenge,
                     m_currUser, m_currPassword);
}

void THttpCli::AddAuthorizationLines(QList<QByteArray>& lines) {
  // Lines 15 and 16 come before the Range line consumes the range.
  m_attemptRangeBegin = m_contentRangeBegin;
  m_attemptRangeEnd = m_contentRangeEnd;
  if (UsesTunnel()) {
    // The proxy has had its credentials in the CONNECT; this goes to the server.
    AddServerAuthorizationLine(lines);
    return;
  }
  if (m_proxyAuthNTLMState != TNTLMState::ntlmNegotiate) AddServerAuthorizationLine(lines);
  AddProxyAuthorizationLine(lines);
}

void THttpCli::AddProxyAuthorizationLine(QList<QByteArray>& lines) {
  AddCredentialsLine(lines, "Proxy-Authorization: ", m_proxyAuthNTLMState, m_proxyAuthBasicState,
                     m_proxyChallenge, m_proxyUsername, m_proxyPassword);
}

void THttpCli::KeepServerCredentialsToTheirHost(const QByteArray& location) {
  const QByteArray identity = ServerIdentity();
  if (identity == m_credentialsIdentity) return;
  // The same host moving from http to https on the usual ports keeps them.
  const bool upgrade = m_credentialsIdentity.startsWith("http://") && m_credentialsIdentity.endsWith(":80") &&
                       identity == "https://" + m_credentialsIdentity.mid(7).chopped(3) + ":443";
  m_credentialsIdentity = identity;
  if (upgrade) return;
  // A Location that names its own user and password has given them for its host.
  const TUrlParts target = SplitUrl(location);
  if (!target.user.isEmpty() && !target.password.isEmpty()) return;
  m_currUser.clear();
  m_currPassword.clear();
  m_authNTLMState = TNTLMState::ntlmIdle;
  m_authBasicState = TBasicState::basicIdle;
}

bool THttpCli::AuthenticationFollowUp() {
  using enum TNTLMState;
  using enum TBasicState;
  const int status = m_statusCode;

  // What the answer says of the credentials just sent.
  if (m_authNTLMState == ntlmAuthenticate && status != 401 && status != 407) {
    m_authNTLMState = ntlmDone;
  } else if (m_authNTLMState == ntlmDone && status == 401) {
    m_authNTLMState = ntlmIdle;
  }
  if (m_authBasicState == basicSend && status != 401 && status != 407) {
    m_authBasicState = basicDone;
  } else if (m_authBasicState == basicDone && status == 401) {
    m_authBasicState = basicIdle;
  }
  SettleProxyAuthentication(status);

  // Behind a tunnel a 407 comes from the server, which never gets the proxy's credentials.
  if (status == 407 && UsesTunnel()) return false;
  TAuthStep step = PrepareNTLMAuth();
  if (step == TAuthStep::None) step = PrepareBasicAuth();
  if (step == TAuthStep::None) return false;

  if (status == 401) {
    // The proxy has to be answered again on a new connection; on the same one
    // an unfinished proxy exchange is over.
    if (AnswerClosesConnection()) {
      if (m_proxyAuthNTLMState == ntlmDone) {
        m_proxyAuthNTLMState = ntlmNegotiate;
      } else if (m_proxyAuthBasicState == basicDone) {
        m_proxyAuthBasicState = basicSend;
      }
    } else if (m_proxyAuthNTLMState != ntlmDone) {
      m_proxyAuthNTLMState = ntlmIdle;
    } else if (m_proxyAuthBasicState != basicDone) {
      m_proxyAuthBasicState = basicIdle;
    }
  }
  if (step != TAuthStep::Retry) return false;

  // The next attempt writes where this answer's body began and sends the
  // upload again.
  if (!RestoreStreams()) return false;
  DropReceiveBuffer();
  const QByteArray docName = m_docName;
  ResetRequest(true);
  m_docName = docName;
  m_contentRangeBegin = m_attemptRangeBegin;
  m_contentRangeEnd = m_attemptRangeEnd;
  PostNotice(TNotice::Reconnect);
  return true;
}

void THttpCli::SettleProxyAuthentication(int status) {
  if (m_proxyAuthNTLMState == TNTLMState::ntlmAuthenticate && status != 407) {
    m_proxyAuthNTLMState = TNTLMState::ntlmDone;
  } else if (m_proxyAuthNTLMState == TNTLMState::ntlmDone && status == 407) {
    m_proxyAuthNTLMState = TNTLMState::ntlmIdle;
  }
  if (m_proxyAuthBasicState == TBasicState::basicSend && status != 407) {
    m_proxyAuthBasicState = TBasicState::basicDone;
  } else if (m_proxyAuthBasicState == TBasicState::basicDone && status == 407) {
    m_proxyAuthBasicState = TBasicState::basicIdle;
  }
}

THttpCli::TAuthStep THttpCli::PrepareNTLMAuth() {
  const int status = m_statusCode;
  TAuthStep step = TAuthStep::None;
  if ((m_options & httpoNoNTLMAuth) && ((status == 401 && m_serverAuthType == THttpAuthType::authNtlm) ||
                                        (status == 407 && m_proxyAuthType == THttpAuthType::authNtlm))) {
    return step;
  }
  const bool offered = FindLastChallenge(m_authChallenges, "NTLM") >= 0;
  if (status == 401 && offered && m_authBasicState == TBasicState::basicIdle && !m_currUser.isEmpty() &&
      !m_currPassword.isEmpty()) {
    step = StartAuthNTLM();
  } else if (status == 407 && offered && !m_proxy.isEmpty() &&
             m_proxyAuthBasicState == TBasicState::basicIdle && !m_proxyUsername.isEmpty() &&
             !m_proxyPassword.isEmpty()) {
    step = StartProxyAuthNTLM();
  }
  Trace("PrepareNTLMAuth end, FStatusCode = " + QByteArray::number(status) +
        " FProxyAuthNTLMState=" + QByteArray::number(static_cast<int>(m_proxyAuthNTLMState)) +
        " FAuthNTLMState=" + QByteArray::number(static_cast<int>(m_authNTLMState)));
  return step;
}

THttpCli::TAuthStep THttpCli::PrepareBasicAuth() {
  const int status = m_statusCode;
  if ((m_options & httpoNoBasicAuth) && ((status == 401 && m_serverAuthType == THttpAuthType::authBasic) ||
                                         (status == 407 && m_proxyAuthType == THttpAuthType::authBasic))) {
    return TAuthStep::None;
  }
  const bool offered = FindLastChallenge(m_authChallenges, "Basic") >= 0;
  if (status == 401 && offered && m_authNTLMState == TNTLMState::ntlmIdle && !m_currUser.isEmpty() &&
      !m_currPassword.isEmpty()) {
    return StartAuthBasic();
  }
  if (status == 407 && offered && !m_proxy.isEmpty() && m_proxyAuthNTLMState == TNTLMState::ntlmIdle &&
      !m_proxyUsername.isEmpty() && !m_proxyPassword.isEmpty()) {
    return StartProxyAuthBasic();
  }
  return TAuthStep::None;
}

THttpCli::TAuthStep THttpCli::StartAuthNTLM() {
  return StepNTLM({m_authNTLMState, m_authBasicState, m_serverChallenge, m_currConnection, ""});
}

THttpCli::TAuthStep THttpCli::StartProxyAuthNTLM() {
  return StepNTLM(
      {m_proxyAuthNTLMState, m_proxyAuthBasicState, m_proxyChallenge, m_currProxyConnection, "Proxy "});
}

THttpCli::TAuthStep THttpCli::StartAuthBasic() {
  return StepBasic({m_authNTLMState, m_authBasicState, m_serverChallenge, m_currConnection, ""});
}

THttpCli::TAuthStep THttpCli::StartProxyAuthBasic() {
  return StepBasic(
      {m_proxyAuthNTLMState, m_proxyAuthBasicState, m_proxyChallenge, m_currProxyConnection, "Proxy "});
}

THttpCli::TAuthStep THttpCli::StepNTLM(const TAuthSide& side) {
  const QByteArray proxyWord(side.proxyWord);
  switch (side.ntlm) {
    case TNTLMState::ntlmIdle:
      Trace("Starting " + proxyWord + "NTLM authentication");
      side.ntlm = TNTLMState::ntlmNegotiate;
      side.basic = TBasicState::basicIdle;
      ApplyKeepAliveRule(side.connection);
      return TAuthStep::Retry;
    case TNTLMState::ntlmNegotiate:
      side.challenge = NtlmParseChallenge(NtlmChallengeText(m_authChallenges));
      if (side.challenge.ChallengeReceived) {
        side.ntlm = TNTLMState::ntlmAuthenticate;
        return TAuthStep::Retry;
      }
      // Without a challenge there is nothing to answer: as refused.
      [[fallthrough]];
    case TNTLMState::ntlmAuthenticate:
      m_authChallenges.clear();
      side.ntlm = TNTLMState::ntlmIdle;
      return TAuthStep::Refused;
    default:
      throw EHttpException("Unexpected " + proxyWord.trimmed() + "AuthNTLMState", 6);
  }
}

THttpCli::TAuthStep THttpCli::StepBasic(const TAuthSide& side) {
  const QByteArray proxyWord(side.proxyWord);
  switch (side.basic) {
    case TBasicState::basicIdle:
      Trace("Starting " + proxyWord + "Basic authentication");
      side.basic = TBasicState::basicSend;
      side.ntlm = TNTLMState::ntlmIdle;
      return TAuthStep::Retry;
    case TBasicState::basicSend:
      m_authChallenges.clear();
      side.basic = TBasicState::basicIdle;
      return TAuthStep::Refused;
    default:
      throw EHttpException("Unexpected " + proxyWord.trimmed() + "AuthBasicState", 6);
  }
}

}  // namespace http
