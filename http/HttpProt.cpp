/*
 * Runs one HTTP request at a time over a single socket, driving it through the states that
 * StateName lists. A request resets the per-request fields, resolves the host or the proxy,
 * connects, and writes the request head and any upload. Received bytes then go through m_reader,
 * whose events fill the header fields and pass body bytes to m_rcvdStream and OnDocData. A request
 * ends when the state reaches httpReady, which SetState turns into a posted RequestDone notice;
 * each notice carries m_serial, and Abort and the idle time-out raise m_serial so that everything
 * queued for the older request is cancelled. Relocations are followed on the same connection when
 * it stays open to the same place, otherwise after the socket closes, with the received and upload
 * streams rewound first. Get and Head block in WaitForRequest until httpReady, while GetAsync and
 * HeadAsync return at once.
 */
#include "http/HttpProt.h"

#include <QTimer>

#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "http/HttpHeaderParser.h"
#include "http/Url.h"
#include "platform/MessageWait.h"
#include "platform/NoticeWindow.h"
#include "platform/Stream.h"

namespace http {
namespace {

bool StartsWithNoCase(const QByteArray& text, const char* prefix) {
  const QByteArray p(prefix);
  return text.size() >= p.size() && text.left(p.size()).toLower() == p;
}

// Throws ESocketException for a level the socket refuses.
void CopySocksSettings(const THttpCli& from, platform::TWSocket& to) {
  to.SetSocksServer(from.SocksServer());
  // An empty level leaves the socket's own level in place; every other SOCKS setting is copied as
  // it is.
  if (!from.SocksLevel().isEmpty()) to.SetSocksLevel(from.SocksLevel());
  to.SetSocksPort(from.SocksPort());
  to.SetSocksUsercode(from.SocksUsercode());
  to.SetSocksPassword(from.SocksPassword());
  to.SetSocksAuthentication(from.SocksAuthentication());
}

}  // namespace

// Indexes kNames by the enum's value, so the 11 names must stay in the enum's order, from
// httpReady to httpAborting.
QByteArray StateName(THttpCliState state) {
  static const char* const kNames[] = {"httpReady",       "httpNotConnected",  "httpConnected",
                                       "httpDnsLookup",   "httpDnsLookupDone", "httpWaitingHeader",
                                       "httpWaitingBody", "httpBodyReceived",  "httpWaitingProxyConnect",
                                       "httpClosing",     "httpAborting"};
  return kNames[static_cast<int>(state)];
}

EHttpException::EHttpException(const QByteArray& message, int errorCode)
    : std::runtime_error(message.toStdString()), m_errorCode(errorCode) {}

THttpLogger::~THttpLogger() = default;

// Delegates with a new default socket; the other constructor takes any socket, which the client
// then owns.
THttpCli::THttpCli(QObject* parent) : THttpCli(std::make_unique<platform::TWSocket>(), parent) {}

THttpCli::THttpCli(std::unique_ptr<platform::TWSocket> socket, QObject* parent)
    : QObject(parent),
      m_alive(std::make_shared<bool>(true)),
      m_socket(std::move(socket)),
      m_notices(std::make_unique<platform::NoticeWindow>()) {
  m_rcvBuf[0] = '\0';
  // The socket's callbacks are wired before any request can start.
  AttachSocket();
}

THttpCli::~THttpCli() {
  *m_alive = false;
  // Nothing of this client may run from here on: pending notices die with
  // the notice window, and the socket's events are detached before it closes.
  m_notices.reset();
  if (m_bwTimer) m_bwTimer->stop();
  if (m_idleTimer) m_idleTimer->stop();
  // Detaching before Abort keeps the abort's close event from reaching SocketSessionClosed on a
  // half-destroyed object.
  m_socket->DetachEvents();
  m_socket->Abort();
}

void THttpCli::AttachSocket() {
  using platform::TWSocket;
  // Every lambda captures this; they stay valid only because the destructor detaches them before
  // the socket closes.
  m_socket->OnDnsLookupDone = [this](TWSocket*, int err) { SocketDnsLookupDone(err); };
  m_socket->OnSessionConnected = [this](TWSocket*, int err) {
    // Only a connection this client is setting up counts (TLS in a proxy's tunnel included).
    if (m_state == THttpCliState::httpDnsLookupDone || m_state == THttpCliState::httpWaitingProxyConnect)
      SocketSessionConnected(err);
  };
  m_socket->OnDataAvailable = [this](TWSocket*, int err) { SocketDataAvailable(err); };
  m_socket->OnDataSent = [this](TWSocket*, int err) { SocketDataSent(err); };
  m_socket->OnSessionClosed = [this](TWSocket*, int err) { SocketSessionClosed(err); };
  m_socket->OnSocksError = [this](TWSocket*, int err, const QByteArray& msg) {
    if (OnSocksError) OnSocksError(this, err, msg);
  };
  m_socket->OnSocksConnected = [this](TWSocket*, int err) {
    if (OnSocksConnected) OnSocksConnected(this, err);
  };
  m_socket->OnError = [this](TWSocket*) {
    if (OnSocketError) OnSocketError(this);
  };
}

void THttpCli::Trace(const QByteArray& text) {
  if (m_logger) m_logger->Trace(text);
}

// ---- Properties ----

void THttpCli::SetMultiThreaded(bool v) {
  m_multiThreaded = v;
  m_socket->SetMultiThreaded(v);
}

void THttpCli::SetRequestVer(const QByteArray& v) {
  if (v == m_requestVer) return;
  // Setting the current version again never throws; any value other than "1.0" or "1.1" throws
  // with error code 5.
  if (v != "1.0" && v != "1.1") throw EHttpException("Insupported HTTP version", 5);
  m_requestVer = v;
}

unsigned THttpCli::Options() const {
  // The two content-coding bits are kept by m_contentCoding rather than m_options, so they are
  // cleared from the stored mask and read back from there.
  unsigned options = m_options & ~(httpoEnableContentCoding | httpoUseQuality);
  if (m_contentCoding.Enabled()) options |= httpoEnableContentCoding;
  if (m_contentCoding.UseQuality()) options |= httpoUseQuality;
  return options;
}

void THttpCli::SetOptions(unsigned options) {
  m_options = options;
  // Both content-coding bits also go to m_contentCoding, which is what Options reports and
  // SendRequest reads.
  m_contentCoding.SetEnabled((options & httpoEnableContentCoding) != 0);
  m_contentCoding.SetUseQuality((options & httpoUseQuality) != 0);
}

// ---- States and notices ----

void THttpCli::SetState(THttpCliState state) {
  // Setting the state it already has fires no handler and ends nothing.
  if (m_state == state) return;
  m_state = state;
  Trace("State = " + StateName(state));
  if (OnStateChange) OnStateChange(this);
  // m_state is checked again because OnStateChange may have moved to another state; only a Ready
  // state that survived the handler ends the request.
  if (state == THttpCliState::httpReady && m_state == THttpCliState::httpReady) {
    // A relocation not followed by now never is.
    m_relocation = TRelocation::None;
    if (m_idleTimer) m_idleTimer->stop();
    // When AuthenticationFollowUp returns true, no RequestDone is posted for this round.
    if (!AuthenticationFollowUp()) {
      if (m_statusCode == 0 && m_reasonPhrase.isEmpty()) {
        // Never the reason of an earlier request: this one says what went wrong.
        if (m_responseProgress != THttpResponseProgress::hrpNone) {
          m_reasonPhrase = "No HTTP status line in the response";
        } else if (m_requestDoneError != 0) {
          m_reasonPhrase = "No response: " + platform::WSocketErrorDesc(m_requestDoneError) + " (Error #" +
                           QByteArray::number(m_requestDoneError) + ")";
        } else {
          m_reasonPhrase = "No response: the connection was closed";
        }
      }
      // Posted rather than called, so OnRequestDone runs after the current socket event has
      // unwound.
      PostNotice(TNotice::RequestDone);
    }
  }
}

void THttpCli::PostNotice(TNotice notice) {
  // The serial is taken now; Abort, IdleTimeOut and each new request raise m_serial, so a notice
  // queued before that runs as a no-op.
  const std::uint64_t serial = m_serial;
  m_notices->Post([this, notice, serial] {
    if (serial != m_serial) return;  // belongs to an earlier request
    switch (notice) {
      case TNotice::RequestDone:
        Trace("RequestDone");
        // Only the low 16 bits of the error reach the handler: 0x12271 arrives as 0x2271.
        if (OnRequestDone) OnRequestDone(this, m_requestType, m_requestDoneError & 0xFFFF);
        break;
      case TNotice::Ready:
        SetState(THttpCliState::httpReady);
        break;
      case TNotice::Reconnect:
        ConnectionStep();
        break;
    }
  });
}

// ---- Starting, waiting, aborting ----

void THttpCli::ResetRequest(bool keepLocation) {
  // Clears every per-request field; with keepLocation true, as in a relocation, m_location stays
  // at the relocation target instead of going back to the URL.
  m_rcvdHeader.clear();
  m_requestDoneError = 0;
  m_docName.clear();
  m_statusCode = 0;
  m_reasonPhrase.clear();
  m_responseProgress = THttpResponseProgress::hrpNone;
  // The response reader restarts for the current request type before any byte is read.
  StartAnswer();
  m_chunked = false;
  m_rcvdCount = 0;
  m_sentCount = 0;
  m_headerLineCount = 0;
  m_bodyDataCount = 0;
  m_contentLength = -1;
  m_contentType.clear();
  m_contentRange.clear();
  m_transferEncoding.clear();
  m_contentEncoding.clear();
  m_sending = false;
  if (!keepLocation) m_location = m_url;
  m_authChallenges.clear();
  // A close already asked for stays; otherwise a 1.0 request expects the server to close after its
  // answer.
  if (m_closeIntent != TCloseIntent::Closing) SetAnswerClosesConnection(m_requestVer == "1.0");
  m_headerInProgress = false;
  m_relocation = TRelocation::None;
  m_receiver = TReceiver::None;
  m_rcvdStreamWritten = false;
  m_docEnded = false;
}

void THttpCli::StartRequest(THttpRequest kind) {
  // Only one request at a time: a busy client throws with code 1 and leaves the running request
  // untouched.
  if (m_state != THttpCliState::httpReady) throw EHttpException("HTTP component " + m_name + " is busy", 1);
  // POST and PUT need a send stream; without one the request never starts (code 2).
  if ((kind == THttpRequest::httpPOST || kind == THttpRequest::httpPUT) && !m_sendStream) {
    throw EHttpException("HTTP component has nothing to post or put", 2);
  }
  // A new serial makes the notices of any earlier request stale.
  ++m_serial;
  m_requestType = kind;
  ResetRequest(false);
  // Credentials and connection values are copied for each request, so a user or password in the
  // URL overrides them for this one only.
  m_currUser = m_username;
  m_currPassword = m_password;
  m_currConnection = m_connection;
  m_currProxyConnection = m_proxyConnection;

  QByteArray docSource;
  // Through a proxy, m_hostName and m_port name the proxy, and m_path becomes the full absolute
  // URL that the request line carries; m_targetHost and m_targetPort keep the server.
  if (!m_proxy.isEmpty()) {
    const TUrlParts u = SplitUrl(m_url);
    m_targetHost = u.host;
    m_targetPort = u.port.isEmpty() ? DefaultPort(u.protocol) : u.port;
    docSource = u.path;
    if (!u.user.isEmpty()) m_currUser = u.user;
    if (!u.password.isEmpty()) m_currPassword = u.password;
    m_path = (u.protocol.isEmpty() ? QByteArrayLiteral("http") : u.protocol) + "://" + BracketedHost(u.host) +
             (u.port.isEmpty() ? QByteArray() : ':' + u.port) + (u.path.isEmpty() ? QByteArray("/") : u.path);
    m_protocol = u.protocol;
    const TUrlParts p = SplitUrl(m_proxy);
    m_hostName = p.host;
    // A port in the proxy URL wins over m_proxyPort.
    m_port = p.port.isEmpty() ? m_proxyPort : p.port;
  } else {
    // Directly, the connection's host and port are the target's.
    const TUrlParts u = SplitUrl(m_url, m_path);
    m_path = u.path;
    m_targetHost = m_hostName = u.host;
    docSource = u.path;
    m_protocol = u.protocol;
    if (!u.user.isEmpty()) m_currUser = u.user;
    if (!u.password.isEmpty()) m_currPassword = u.password;
    m_port = m_targetPort = u.port.isEmpty() ? DefaultPort(u.protocol) : u.port;
  }
  if (m_protocol.isEmpty()) m_protocol = "http";
  if (m_path.isEmpty()) m_path = "/";
  // docSource is only the path, never the proxy's absolute URL, so the name is the file part of
  // the path.
  m_docName = DocNameFromPath(docSource);

  // NTLM and basic states start idle for both server and proxy before PrepareAuthentication
  // decides what the first request carries.
  m_authNTLMState = m_proxyAuthNTLMState = TNTLMState::ntlmIdle;
  m_authBasicState = m_proxyAuthBasicState = TBasicState::basicIdle;
  PrepareAuthentication();

  StartIdleTimer();
  // An open connection to the same host, port, protocol and tunnel target is used at once,
  // skipping lookup and connect.
  if (WillReuseConnection()) {
    SocketSessionConnected(0);
    return;
  }
  // Any other open connection goes first; DropConnection keeps its close from ending this request.
  if (m_socket->State() != platform::TSocketState::wsClosed) DropConnection();
  SetState(THttpCliState::httpNotConnected);
  ConnectionStep();
}

// All of these must match what SocketDnsLookupDone recorded for the open connection, and no close
// may be pending.
bool THttpCli::WillReuseConnection() const {
  return m_socket->State() == platform::TSocketState::wsConnected && m_closeIntent != TCloseIntent::Closing &&
         m_hostName == m_curHost && m_port == m_curPort && m_protocol == m_curProtocol &&
         ConnectionTarget() == m_curTarget;
}

QByteArray THttpCli::DefaultPort(const QByteArray& protocol) const {
  // With HTTPS support off, "https" gets port 80 like any other protocol, and IsSupportedProtocol
  // refuses it after the lookup.
  return m_httpsEnabled && protocol == "https" ? QByteArrayLiteral("443") : QByteArrayLiteral("80");
}

bool THttpCli::IsSupportedProtocol(const QByteArray& protocol) const {
  return protocol == "http" || (m_httpsEnabled && protocol == "https");
}

// A tunnel is used only for HTTPS through a proxy; plain http through a proxy sends absolute URLs
// instead.
bool THttpCli::UsesTunnel() const { return m_httpsEnabled && m_protocol == "https" && !m_proxy.isEmpty(); }

QByteArray THttpCli::ConnectionTarget() const {
  // The tunnel's endpoint with the host lowercased: "Example.org" and "443" give
  // "example.org:443"; empty without a tunnel, so direct connections always match on this part.
  return UsesTunnel() ? m_targetHost.toLower() + ':' + m_targetPort : QByteArray();
}

void THttpCli::DropConnection() {
  // During Abort the intent is Dropping, so SocketSessionClosed ignores the close this causes;
  // afterwards a pending Closing, which belonged to the dropped connection, becomes what the
  // request version implies.
  const TCloseIntent before = m_closeIntent;
  m_closeIntent = TCloseIntent::Dropping;
  m_socket->Abort();
  // A connection being replaced carries no answer any more: the request's version decides.
  m_closeIntent = before != TCloseIntent::Closing ? before
                  : m_requestVer == "1.0"         ? TCloseIntent::AfterAnswer
                                                  : TCloseIntent::KeepOpen;
  m_connected = false;
}

void THttpCli::SetAnswerClosesConnection(bool closes) {
  // Closing and Dropping outrank what an answer says about the connection.
  if (m_closeIntent == TCloseIntent::Closing || m_closeIntent == TCloseIntent::Dropping) return;
  m_closeIntent = closes ? TCloseIntent::AfterAnswer : TCloseIntent::KeepOpen;
}

void THttpCli::RequestClose() {
  m_closeIntent = TCloseIntent::Closing;
  // The close arrives later as an event; meanwhile Closing keeps this connection from being
  // reused.
  m_socket->DeferredClose();
}

void THttpCli::ForgetCloseIntent() {
  // The close asked for has happened; what the answer said still counts.
  if (m_closeIntent == TCloseIntent::Closing) m_closeIntent = TCloseIntent::AfterAnswer;
}

void THttpCli::ConnectionStep() {
  // A relocation waiting for the close now counts as pending, so SocketSessionConnected clears it
  // once the new connection is up.
  if (m_relocation == TRelocation::AfterClosing) m_relocation = TRelocation::Pending;
  StartIdleTimer();
  // The open connection is taken as it is when no close is pending, and the request goes straight
  // to sending.
  if (m_socket->State() == platform::TSocketState::wsConnected && m_closeIntent != TCloseIntent::Closing) {
    SocketSessionConnected(0);
    return;
  }
  if (m_socket->State() != platform::TSocketState::wsClosed) DropConnection();
  // The bad port is found first so that the reason names whichever port fails, the connection's
  // port before the target's.
  const QByteArray badPort = PortNumber(m_port) == 0         ? m_port
                             : PortNumber(m_targetPort) == 0 ? m_targetPort
                                                             : QByteArray();
  // A host from brackets that holds no usable IPv6 address never reaches the lookup.
  const QByteArray hostError =
      !HostLiteralError(m_hostName).isEmpty() ? HostLiteralError(m_hostName) : HostLiteralError(m_targetHost);
  // These failures set httpReady directly, and SetState then posts RequestDone with the error.
  if (!hostError.isEmpty()) {
    m_requestDoneError = httperrInvalidHost;
    m_statusCode = 404;
    m_reasonPhrase = "can't connect: " + hostError;
    m_connected = false;
    SetState(THttpCliState::httpReady);
    return;
  }
  if (PortNumber(m_port) == 0 || PortNumber(m_targetPort) == 0) {
    // Checked here, where every connection starts: the socket would only say "no error".
    m_requestDoneError = httperrInvalidPort;
    m_statusCode = 404;
    m_reasonPhrase = "can't connect: invalid port \"" + badPort + "\"";
    m_connected = false;
    SetState(THttpCliState::httpReady);
    return;
  }
  // Bytes left from another connection never precede this one's answer.
  DropReceiveBuffer();
  // A new connection needs its tunnel set up again and a new lookup result.
  m_tunnelUp = false;
  m_dnsResult.clear();
  SetState(THttpCliState::httpDnsLookup);
  m_socket->SetLocalAddr(m_localAddr);
  Trace("Login " + m_hostName);
  try {
    // The lookup needs them too: through SOCKS 4A the proxy resolves the name.
    CopySocksSettings(*this, *m_socket);
    m_socket->DnsLookup(m_hostName);
  } catch (const std::exception& e) {
    m_statusCode = 404;
    m_reasonPhrase = e.what();
    m_connected = false;
    SetState(THttpCliState::httpReady);
  }
}

void THttpCli::GetAsync() {
  // The relocation count restarts with each request the caller makes; the Async forms return right
  // after starting.
  m_locationChangeCurCount = 0;
  StartRequest(THttpRequest::httpGET);
}

void THttpCli::HeadAsync() {
  m_locationChangeCurCount = 0;
  StartRequest(THttpRequest::httpHEAD);
}

void THttpCli::Get() {
  m_locationChangeCurCount = 0;
  RunRequest(THttpRequest::httpGET);
}

void THttpCli::Head() {
  m_locationChangeCurCount = 0;
  RunRequest(THttpRequest::httpHEAD);
}

void THttpCli::RunRequest(THttpRequest kind) {
  StartRequest(kind);
  // m_alive is passed so the wait notices if a handler has destroyed this client.
  WaitForRequest(m_alive);
  // 401 and 407 are not thrown, so the caller can look at the challenge; any other code from 400
  // up becomes an EHttpException carrying that code.
  if (m_statusCode >= 400 && m_statusCode != 401 && m_statusCode != 407) {
    throw EHttpException(m_reasonPhrase, m_statusCode);
  }
}

void THttpCli::WaitForRequest(const std::shared_ptr<bool>& alive) {
  // Runs at least once, so that a request which ended while it was being
  // started still has its OnRequestDone fired before the caller goes on.
  const auto gone = [&] {
    // After destruction no member may be touched, so the wait ends by throwing before the loop
    // condition reads m_state.
    if (*alive) return;
    throw EHttpException("Connection aborted on request", 404);
  };
  do {
    // Multithreaded, the socket pumps its own thread's messages; otherwise the wait blocks up to
    // 1000 ms for a message and then runs every pending one.
    if (m_multiThreaded) {
      m_socket->PumpMessages();
      std::this_thread::yield();
    } else {
      platform::WaitForMessage(1000);
      platform::ProcessAllPending();
    }
    gone();
    // When the application is terminating, a running request is aborted and its last notices
    // processed before the wait returns.
    if (platform::IsTerminating() && m_state != THttpCliState::httpReady) {
      Abort();
      platform::ProcessAllPending();
      gone();
      break;
    }
  } while (m_state != THttpCliState::httpReady);
}

void THttpCli::Abort() {
  // With no request running, Abort only closes an open socket and reports a finished request as
  // 200 "OK", calling the handlers directly instead of posting.
  if (m_state == THttpCliState::httpReady) {
    m_state = THttpCliState::httpAborting;
    if (m_socket->State() != platform::TSocketState::wsClosed) m_socket->Abort();
    m_statusCode = 200;
    m_reasonPhrase = "OK";
    m_requestDoneError = 0;
    m_state = THttpCliState::httpReady;
    if (OnStateChange) OnStateChange(this);
    if (OnRequestDone) OnRequestDone(this, m_requestType, 0);
    return;
  }
  // Abort during an abort does nothing.
  if (m_state == THttpCliState::httpAborting) return;
  const bool wasLookup = m_state == THttpCliState::httpDnsLookup;
  SetState(THttpCliState::httpAborting);
  // A lookup in progress is cancelled, and a failure to cancel is ignored.
  if (wasLookup) {
    try {
      m_socket->CancelLookup();
    } catch (...) {
    }
  }
  m_statusCode = 404;
  m_reasonPhrase = "Connection aborted on request";
  m_requestDoneError = httperrAborted;
  // Nothing posted for this request so far may go on with it.
  ++m_serial;
  m_relocation = TRelocation::None;
  m_sending = false;
  // During a lookup no connection exists, so the close handling runs here; otherwise closing the
  // socket leads to it.
  if (wasLookup) {
    SessionClosedHandler(0);
  } else {
    m_socket->Close();
  }
  // SetState posts RequestDone under the new serial, with httperrAborted.
  SetState(THttpCliState::httpReady);
}

// ---- Connecting and sending ----

void THttpCli::CloseSocketAndHandle(int errCode) {
  // m_closeHandled rises each time the close handling runs; if Close did not run it synchronously,
  // it is called here so the request still ends.
  const int before = m_closeHandled;
  m_socket->Close();
  if (m_closeHandled == before) SessionClosedHandler(errCode);
}

void THttpCli::SocketDnsLookupDone(int errCode) {
  if (m_state != THttpCliState::httpDnsLookup) return;  // aborted or stale
  NoteActivity();
  // A failed lookup ends the request with 404 and the lookup's error code.
  if (errCode != 0) {
    m_requestDoneError = errCode;
    m_statusCode = 404;
    m_reasonPhrase = "can't resolve hostname to IP address";
    SessionClosedHandler(errCode);
    return;
  }
  m_dnsResult = m_socket->DnsResult();
  SetState(THttpCliState::httpDnsLookupDone);
  // A state handler may abort the request or let it time out; then nothing more happens here.
  if (m_state != THttpCliState::httpDnsLookupDone) return;
  // Records what this connection reaches, for WillReuseConnection and StartRelocation to compare
  // against later.
  m_curHost = m_hostName;
  m_curPort = m_port;
  m_curProtocol = m_protocol;
  m_curTarget = ConnectionTarget();
  // An unsupported protocol shows up only after the lookup, and ends the request with 501.
  if (!IsSupportedProtocol(m_protocol)) {
    const int err = m_socket->LastError();
    m_requestDoneError = err;
    m_statusCode = 501;
    m_reasonPhrase = "Protocol \"" + m_protocol + "\" not implemented";
    CloseSocketAndHandle(err);
    return;
  }
  try {
    m_socket->SetAddr(m_dnsResult);
    m_socket->SetLocalAddr(m_localAddr);
    m_socket->SetPort(m_port);
    m_socket->SetProto("tcp");
    // Through an HTTP proxy TLS starts once the proxy has opened the tunnel,
    // and goes to the server beyond it.
    const bool tunnel = UsesTunnel();
    m_socket->SetTls(m_protocol == "https" && (m_proxy.isEmpty() || tunnel));
    // The TLS name is the server's: the target host beyond the proxy when tunnelling, otherwise
    // the host connected to.
    m_socket->SetTlsHostName(tunnel ? m_targetHost : m_hostName);
    if (tunnel) {
      m_socket->SetTunnel([this] { return MakeTunnelLayer(); });
    } else {
      // Without a tunnel the factory is cleared, so no earlier tunnel carries over to this
      // connection.
      m_socket->SetTunnel(nullptr);
    }
    CopySocksSettings(*this, *m_socket);
    Trace("connect to " + m_dnsResult + "/" + m_port);
    m_socket->Connect();
  } catch (const std::exception&) {
    const int err = m_socket->LastError();
    m_requestDoneError = err;
    m_statusCode = 404;
    m_reasonPhrase =
        "can't connect: " + platform::WSocketErrorDesc(err) + " (Error #" + QByteArray::number(err) + ")";
    CloseSocketAndHandle(err);
  }
}

void THttpCli::SocketSessionConnected(int errCode) {
  // A tunnel that did not open has its outcome already; its close reports it.
  if (errCode == kTunnelRefused || errCode == kTunnelReconnect || errCode == kTunnelClosed) return;
  // Other failures record the error and let OnSessionConnected see it; the request ends when the
  // socket reports the close.
  if (errCode != 0) {
    m_requestDoneError = errCode;
    m_statusCode = 404;
    m_reasonPhrase = platform::WSocketErrorDesc(errCode) + " (Error #" + QByteArray::number(errCode) + ")";
    if (OnSessionConnected) OnSessionConnected(this);
    return;  // the socket reports the close next
  }
  // A relocation waiting for a new connection has now reached it.
  m_relocation = TRelocation::None;
  m_connected = true;
  ForgetCloseIntent();
  NoteActivity();
  SetState(THttpCliState::httpConnected);
  Trace("SessionConnected");
  if (OnSessionConnected) OnSessionConnected(this);
  // OnSessionConnected may abort; the request is sent only if the state is unchanged.
  if (m_state != THttpCliState::httpConnected) return;
  // The reader starts fresh and header lines are expected before the request goes out, so an early
  // answer is still read.
  StartAnswer();
  m_receiver = TReceiver::HeaderLine;
  SetState(THttpCliState::httpWaitingHeader);
  try {
    switch (m_requestType) {
      case THttpRequest::httpGET:
        SendRequest("GET", m_requestVer);
        break;
      case THttpRequest::httpHEAD:
        SendRequest("HEAD", m_requestVer);
        break;
      case THttpRequest::httpPOST:
      case THttpRequest::httpPUT:
        SendRequest(m_requestType == THttpRequest::httpPOST ? "POST" : "PUT", m_requestVer);
        // During the first NTLM step the body is held back, which is why that request carries
        // Content-Length 0.
        if (m_authNTLMState != TNTLMState::ntlmNegotiate &&
            m_proxyAuthNTLMState != TNTLMState::ntlmNegotiate) {
          if (OnSendBegin) OnSendBegin(this);
          m_sending = true;
          SendUploadBlock();
        }
        break;
      default:
        break;
    }
  } catch (...) {
    // A failing handler ends the request through the close handling.
    m_socket->Close();
    m_connected = false;
  }
}

void THttpCli::SendRequest(const QByteArray& method, const QByteArray& version) {
  // m_bwCount counts the bytes received in the current sampling period.
  m_bwCount = 0;
  if (m_options & httpoBandwidthControl) {
    if (!m_bwTimer) {
      m_bwTimer = new QTimer(this);
      connect(m_bwTimer, &QTimer::timeout, this, [this] { BandwidthTick(); });
    }
    m_bwTimer->setInterval(std::max(1, m_bandwidthSampling));
    m_bwTimer->start();
    // Bytes allowed per period: a limit of 10000 with 500 ms sampling gives 5000.
    m_bwMax = static_cast<std::int64_t>(m_bandwidthLimit) * m_bandwidthSampling / 1000;
    m_bwPaused = false;
    m_socket->SetComponentOptions(m_socket->ComponentOptions() | platform::wsoNoReceiveLoop);
  }
  m_requestBuffer.clear();
  if (OnRequestHeaderBegin) OnRequestHeaderBegin(this);

  const bool upload = m_requestType == THttpRequest::httpPOST || m_requestType == THttpRequest::httpPUT;
  const bool ntlmFirst =
      m_authNTLMState == TNTLMState::ntlmNegotiate || m_proxyAuthNTLMState == TNTLMState::ntlmNegotiate;
  QList<QByteArray> lines;
  // Nothing from a URL or a Location reaches the head unencoded: a CR or LF there
  // would let the server's text become a header of ours.
  // Inside a proxy's tunnel the server itself is spoken to.
  const bool tunnel = UsesTunnel();
  const QByteArray target = tunnel ? SplitUrl(m_path).path : m_path;
  // The request line, for example "GET /a%20b HTTP/1.1" for a path that holds a blank.
  lines << method + ' ' + RequestTarget(target.isEmpty() ? QByteArray("/") : target) + " HTTP/" + version;
  if (!m_sender.isEmpty()) lines << "From: " + m_sender;
  if (!m_accept.isEmpty()) lines << "Accept: " + m_accept;
  if (!m_reference.isEmpty()) lines << "Referer: " + m_reference;
  if (!m_currConnection.isEmpty()) lines << "Connection: " + m_currConnection;
  if (!m_acceptLanguage.isEmpty()) lines << "Accept-Language: " + m_acceptLanguage;
  if (m_contentCoding.Enabled() && m_requestType != THttpRequest::httpHEAD) {
    const QByteArray list = m_contentCoding.AcceptEncoding();
    if (!list.isEmpty()) lines << "Accept-Encoding: " + list;
  }
  if (upload && !m_contentTypePost.isEmpty()) lines << "Content-Type: " + m_contentTypePost;
  if (!m_agent.isEmpty()) lines << "User-Agent: " + m_agent;
  // Host names the server, never the proxy, with host and port encoded like the target.
  lines << "Host: " + HostAndPort(EncodeUnsafeBytes(m_targetHost), EncodeUnsafeBytes(m_targetPort),
                                  DefaultPort(m_protocol));
  if (m_noCache) lines << "Pragma: no-cache";
  // Proxy-Connection is meant for a proxy that reads the request; inside a tunnel it would reach
  // the server, so it is left out there.
  if (!m_currProxyConnection.isEmpty() && !tunnel) lines << "Proxy-Connection: " + m_currProxyConnection;
  if (upload) {
    // The length is what remains of the send stream from its current position, never below 0.
    const std::int64_t left = ntlmFirst ? 0 : m_sendStream->Size() - m_sendStream->Position();
    lines << "Content-Length: " + QByteArray::number(static_cast<qlonglong>(std::max<std::int64_t>(0, left)));
  }
  if (m_modifiedSince.isValid()) lines << "If-Modified-Since: " + FormatHttpDate(m_modifiedSince);
  AddAuthorizationLines(lines);
  if (!m_cookie.isEmpty()) lines << "Cookie: " + m_cookie;
  // A requested range is sent once; later requests go without it unless it is set again.
  if (!m_contentRangeBegin.isEmpty() || !m_contentRangeEnd.isEmpty()) {
    lines << "Range: bytes=" + m_contentRangeBegin + '-' + m_contentRangeEnd;
    m_contentRangeBegin.clear();
    m_contentRangeEnd.clear();
  }
  // Cleared here so that the value can only come from this answer.
  m_acceptRanges.clear();
  // The handler can still add, change or remove lines before they are written.
  if (OnBeforeHeaderSend) OnBeforeHeaderSend(this, method, lines);
  for (const QByteArray& line : lines) WriteRequestLine(line);
  if (OnRequestHeaderEnd) OnRequestHeaderEnd(this);
  // The empty line ends the head.
  WriteRequestLine(QByteArray());

  // The head is queued whole and sent by one Send call; any upload follows from SocketDataSent.
  m_socket->BufferForSend(m_requestBuffer.constData(), m_requestBuffer.size());
  m_requestBuffer.clear();
  m_socket->Send(nullptr, 0);
  Trace("SendRequest Done");
}

void THttpCli::WriteRequestLine(QByteArray line) {
  if (OnCommand) OnCommand(this, line);
  // Each line ends with CRLF, so an empty line yields just CRLF.
  if (!line.isEmpty()) m_requestBuffer += line;
  m_requestBuffer += "\r\n";
}

void THttpCli::SocketDataSent(int) {
  NoteActivity();
  // While uploading, each completed send triggers the next block, so one block is in flight at a
  // time.
  if (m_sending) SendUploadBlock();
}

void THttpCli::SendUploadBlock() {
  // A read of 0 or less ends the upload and reports OnSendEnd.
  const std::int64_t n = m_sendStream ? m_sendStream->Read(m_sendBlock, kSendBlockSize) : 0;
  if (n > 0) {
    // m_sentCount lets RestoreStreams rewind the stream so that a relocation sends the whole body
    // again.
    m_sentCount += n;
    if (OnSendData) OnSendData(this, m_sendBlock, n);
    m_socket->Send(m_sendBlock, n);
  } else {
    m_sending = false;
    if (OnSendEnd) OnSendEnd(this);
  }
}

// ---- Receiving ----

void THttpCli::SocketDataAvailable(int errCode) {
  // A handler that processes events must not have the buffer read again
  // under the block it is being given; the socket notifies again later.
  if (m_inReceive) return;
  m_inReceive = true;
  // This copy of m_alive outlives the client, so the flag is not written after a handler has
  // destroyed it.
  const std::shared_ptr<bool> alive = m_alive;
  ProcessReceived(errCode);
  if (*alive) m_inReceive = false;
}

bool THttpCli::CanReceiveBodyBlocks() const {
  // Only where every byte that can arrive is body of this answer: an empty
  // buffer, a length still to come or a body that runs to the close, and no
  // chunk framing (whose end may be followed by the next answer). Bandwidth
  // control counts block by block.
  using TFraming = THttpResponseReader::TFraming;
  return m_state == THttpCliState::httpWaitingBody && m_receiver == TReceiver::Body && m_rcvCount == 0 &&
         m_requestType != THttpRequest::httpHEAD && m_requestType != THttpRequest::httpABORT &&
         !(m_options & httpoBandwidthControl) &&
         ((m_reader.Framing() == TFraming::Length && m_reader.BodyLeft() > 0) ||
          m_reader.Framing() == TFraming::ToClose);
}

void THttpCli::ReceiveBodyBlocks() {
  // The extra blocks are allocated on first use; m_rcvBuf serves as the first block.
  if (!m_bodyBlocks) {
    m_bodyBlocks = std::make_unique<char[]>(static_cast<size_t>(kBodyBlocksPerRead - 1) * kReceiveBufferSize);
  }
  // Never more than the rest of the body, so nothing of a following answer is taken.
  std::int64_t left = m_reader.Framing() == THttpResponseReader::TFraming::Length
                          ? m_reader.BodyLeft()
                          : std::numeric_limits<std::int64_t>::max();
  // Each iovec points at one block sized to what is left: with blocks of 4096 bytes and 10000
  // left, the parts are 4096, 4096 and 1808.
  iovec parts[kBodyBlocksPerRead];
  int count = 0;
  while (count < kBodyBlocksPerRead && left > 0) {
    char* block = count == 0 ? m_rcvBuf : m_bodyBlocks.get() + std::ptrdiff_t(count - 1) * kReceiveBufferSize;
    const std::int64_t size = std::min<std::int64_t>(left, kReceiveBufferSize);
    parts[count++] = iovec{block, static_cast<size_t>(size)};
    left -= size;
  }
  const std::int64_t got = m_socket->ReceiveV(parts, count);
  // Nothing is processed for an aborted request or for an empty or failed read.
  if (m_requestType == THttpRequest::httpABORT || got <= 0) return;
  NoteActivity();
  m_bwCount += got;
  // Each block goes through the reader straight from where it was received.
  std::int64_t rest = got;
  const std::uint64_t drops = m_receiveDrops;
  // Blocks are read in order only as far as the received bytes reach; a state change, such as the
  // document end or a failed write, stops the loop.
  for (int i = 0; i < count && rest > 0; ++i) {
    const std::int64_t len = std::min<std::int64_t>(rest, static_cast<std::int64_t>(parts[i].iov_len));
    rest -= len;
    ReadAnswer(static_cast<const char*>(parts[i].iov_base), len);
    if (m_state != THttpCliState::httpWaitingBody || m_receiver != TReceiver::Body) break;
  }
  // Unless the buffer was dropped meanwhile, every byte read was body and has been used, so the
  // buffer is empty.
  if (drops == m_receiveDrops) m_rcvCount = 0;
  m_rcvBuf[m_rcvCount] = '\0';
  // A relocation or close for an ended document runs only after the reader is done with the
  // blocks.
  AfterBody();
}

void THttpCli::ProcessReceived(int errCode) {
  // Body bytes that can have nothing behind them bypass the buffer.
  if (CanReceiveBodyBlocks()) {
    ReceiveBodyBlocks();
    return;
  }
  std::int64_t counted;
  // While the buffer has room, new bytes are appended after what it already keeps.
  if (m_rcvCount < kReceiveBufferSize) {
    // What arrives of a header line too long to keep is no sign of life until the line ends.
    const bool droppingLine = ReadingAnswer() && m_reader.DroppingLongLine();
    const std::int64_t got = m_socket->Receive(m_rcvBuf + m_rcvCount, kReceiveBufferSize - m_rcvCount);
    if (m_requestType == THttpRequest::httpABORT || got <= 0) return;
    if (!droppingLine || std::memchr(m_rcvBuf + m_rcvCount, '\n', static_cast<size_t>(got))) NoteActivity();
    m_rcvCount += static_cast<int>(got);
    counted = got;
  } else {
    // Bytes that no answer is due for hold one line longer than the buffer:
    // keep its head and what follows its end, drop the middle.
    char scratch[kLongLineReadSize];
    const std::int64_t got = m_socket->Receive(scratch, sizeof scratch);
    if (m_requestType == THttpRequest::httpABORT || got <= 0) return;
    const auto* lf = static_cast<const char*>(std::memchr(scratch, '\n', static_cast<size_t>(got)));
    NoteActivity();
    // Without a line end, the bytes belong to the dropped middle and are discarded.
    if (!lf) return;
    const std::int64_t tail = scratch + got - lf;
    // The buffer's last bytes are replaced by the LF and what follows it, so the kept head and the
    // rest meet at a line end, and the buffer stays full.
    std::memcpy(m_rcvBuf + kReceiveBufferSize - tail, lf, static_cast<size_t>(tail));
    counted = 1;
  }
  m_rcvBuf[m_rcvCount] = '\0';
  m_bwCount += counted;
  // Once a period's bytes pass m_bwMax, the socket pauses until BandwidthTick resumes it.
  if ((m_options & httpoBandwidthControl) && m_bwCount > m_bwMax && !m_bwPaused) {
    m_bwPaused = true;
    m_socket->Pause();
  }

  // Bytes after a HEAD answer's header cannot be a body, so they are dropped together with the
  // connection.
  if (m_state == THttpCliState::httpWaitingBody && m_requestType == THttpRequest::httpHEAD) {
    DropReceiveBuffer();
    m_socket->Abort();
    return;
  }

  const auto expectsAnswer = [this] {
    return m_state == THttpCliState::httpWaitingHeader || m_state == THttpCliState::httpWaitingBody;
  };
  const bool answer = expectsAnswer();
  // The loop stays in one mode: while an answer is expected the reader consumes bytes, otherwise
  // whole lines are taken one at a time; it stops as soon as handling changes whether an answer is
  // expected.
  while (expectsAnswer() == answer) {
    if (ReadingAnswer()) {
      ReadBufferedAnswer();
      // Stops when the reader needs more bytes or nothing is left; otherwise the leftover bytes
      // follow an answer that has ended.
      if (ReadingAnswer() || m_rcvCount == 0) break;
      continue;
    }
    const auto* lf = static_cast<const char*>(std::memchr(m_rcvBuf, '\n', static_cast<size_t>(m_rcvCount)));
    if (!lf) break;
    // Each line, LF included, is taken out of the buffer and the rest moves to the front.
    const int used = static_cast<int>(lf - m_rcvBuf) + 1;
    std::memmove(m_rcvBuf, m_rcvBuf + used, static_cast<size_t>(m_rcvCount - used));
    m_rcvCount -= used;
    m_rcvBuf[m_rcvCount] = '\0';
    if (answer) {
      // A line after an answer that has ended without its connection.
      PostNotice(TNotice::Ready);
      break;
    }
    if (OnDataPush) OnDataPush(this, errCode);
  }
}

bool THttpCli::ReadingAnswer() const {
  return (m_state == THttpCliState::httpWaitingHeader && m_receiver == TReceiver::HeaderLine) ||
         (m_state == THttpCliState::httpWaitingBody && m_receiver == TReceiver::Body);
}

void THttpCli::ReadBufferedAnswer() {
  const std::uint64_t drops = m_receiveDrops;
  const std::int64_t used = ReadAnswer(m_rcvBuf, m_rcvCount);
  // Unless the buffer was dropped meanwhile, the used bytes are removed: 300 used of 1000 leaves
  // 700 at the front.
  if (drops == m_receiveDrops) {
    const int rest = m_rcvCount - static_cast<int>(used);
    if (rest > 0 && used > 0) std::memmove(m_rcvBuf, m_rcvBuf + used, static_cast<size_t>(rest));
    m_rcvCount = rest;
    m_rcvBuf[m_rcvCount] = '\0';
  }
  AfterBody();
}

// Feeds bytes to m_reader until it needs more, the request leaves answer reading, or the buffer is
// dropped; returns the number of bytes used.
std::int64_t THttpCli::ReadAnswer(const char* data, std::int64_t len) {
  using TEvent = THttpResponseReader::TEvent;
  const std::uint64_t drops = m_receiveDrops;
  std::int64_t pos = 0;
  while (ReadingAnswer() && drops == m_receiveDrops) {
    std::int64_t used = 0;
    const TEvent event = m_reader.Next(data + pos, len - pos, &used);
    pos += used;
    switch (event) {
      case TEvent::NeedMore:
        return pos;
      case TEvent::FirstLine:
      case TEvent::HeaderlessBody:
      case TEvent::HeaderLine:
      case TEvent::InterimEnd:
      case TEvent::HeaderEnd:
        HandleHeaderEvent(event);
        break;
      case TEvent::Body:
        // False means the body could not be saved or a handler left the body state.
        if (!DeliverBody(m_reader.BodyData(), m_reader.BodyLength())) return pos;
        break;
      case TEvent::DocumentEnd:
        EndOfDocument();
        // What follows a chunked body's end is never read.
        if (m_reader.Framing() == THttpResponseReader::TFraming::Chunked) pos = len;
        return pos;
      // A malformed body or an oversized header fails the request with the reader's text and
      // status 0.
      case TEvent::Malformed:
        FailRequest(0, m_reader.ErrorText(), httperrMalformedBody);
        return pos;
      case TEvent::TooLarge:
        FailRequest(0, m_reader.ErrorText(), httperrHeaderTooLarge);
        return pos;
    }
  }
  return pos;
}

void THttpCli::HandleHeaderEvent(THttpResponseReader::TEvent event) {
  using TEvent = THttpResponseReader::TEvent;
  // The first header event marks that a response has begun, which changes the reason SetState
  // gives if nothing else arrives.
  if (m_responseProgress == THttpResponseProgress::hrpNone)
    m_responseProgress = THttpResponseProgress::hrpHeader;
  ++m_headerLineCount;
  const bool first = m_headerLineCount == 1;
  // OnHeaderBegin fires once per answer; an interim answer resets the line count but not
  // m_headerInProgress.
  if (first && !m_headerInProgress) {
    m_headerInProgress = true;
    if (OnHeaderBegin) OnHeaderBegin(this);
    if (m_state != THttpCliState::httpWaitingHeader) return;
  }
  const QByteArray& line = m_reader.Line();
  switch (event) {
    // An answer without a status line: the line read is already body, delivered once the document
    // has begun.
    case TEvent::HeaderlessBody:
      if (m_contentType.isEmpty()) m_contentType = "text/html";
      SetState(THttpCliState::httpWaitingBody);
      m_receiver = TReceiver::Body;
      m_headerInProgress = false;
      m_responseProgress = THttpResponseProgress::hrpBody;
      if (OnHeaderEnd) OnHeaderEnd(this);
      if (m_state != THttpCliState::httpWaitingBody) return;
      BeginDocument();
      if (m_state != THttpCliState::httpWaitingBody) return;
      DeliverBody(line.constData(), line.size());
      return;
    case TEvent::InterimEnd:
      // The next line is a status line again.
      m_rcvdHeader.clear();
      m_headerLineCount = 0;
      m_contentLength = -1;
      m_contentRange.clear();
      return;
    case TEvent::HeaderEnd:
      EndOfHeader();
      return;
    case TEvent::FirstLine:
      m_rcvdHeader.append(line);
      // The first line may or may not be a status line; only a status line sets version, code and
      // reason.
      if (m_reader.HasStatusLine()) {
        const TStatusLine& status = m_reader.Status();
        m_responseVer = status.version;
        // A 1.0 request or a 1.0 answer closes the connection after this answer unless a
        // Connection header says otherwise.
        SetAnswerClosesConnection(m_requestVer == "1.0" || m_responseVer == "1.0");
        m_statusCode = status.code;
        m_reasonPhrase = status.reason;
      } else if (OnDataPush2) {
        OnDataPush2(this);
      }
      break;
    default:
      m_rcvdHeader.append(line);
      if (m_reader.HasField()) HandleHeaderField(m_reader.FieldName(), m_reader.FieldValue());
      break;
  }
  // OnHeaderData fires per line only while header lines are still being read.
  if (m_state != THttpCliState::httpWaitingHeader || m_receiver != TReceiver::HeaderLine) return;
  if (OnHeaderData) OnHeaderData(this);
}

void THttpCli::HandleHeaderField(const QByteArray& name, const QByteArray& value) {
  if (name == "location") {
    // For a PUT the location is only recorded; other requests follow it when relocation is
    // enabled.
    if (m_requestType == THttpRequest::httpPUT) {
      m_location = value;
    } else if (m_followRelocation) {
      m_relocation = TRelocation::Pending;
      ResolveLocation(value);
      KeepServerCredentialsToTheirHost(value);
    }
  } else if (name == "content-length") {
    // The length and the chunked flag come from the reader's own parse of the same field.
    m_contentLength = m_reader.ContentLength();
  } else if (name == "transfer-encoding") {
    m_transferEncoding = value;
    m_chunked = m_reader.Chunked();
  } else if (name == "content-range") {
    m_contentRange = value;
    // The bounds go to m_contentRangeBegin and m_contentRangeEnd, the fields SendRequest turns
    // into the next Range header.
    ParseContentRange(value, m_contentRangeBegin, m_contentRangeEnd);
  } else if (name == "accept-ranges") {
    m_acceptRanges = value;
  } else if (name == "content-type") {
    // Lowercased so that "Text/HTML" still matches the "text/html" checks.
    m_contentType = value.toLower();
  } else if (name == "www-authenticate" || name == "proxy-authenticate") {
    m_authChallenges.append(value);
  } else if (name == "set-cookie") {
    bool accept = true;
    if (OnCookie) OnCookie(this, value, accept);
  } else if (name == "connection" || name == "proxy-connection") {
    // Only the whole values "close" and "keep-alive" count, so " Keep-Alive " matches but a list
    // of tokens changes nothing.
    const QByteArray v = value.trimmed().toLower();
    if (v == "close") SetAnswerClosesConnection(true);
    if (v == "keep-alive") SetAnswerClosesConnection(false);
  } else if (name == "content-encoding") {
    m_contentEncoding = value;
  }
}

void THttpCli::EndOfHeader() {
  using TFraming = THttpResponseReader::TFraming;
  m_headerInProgress = false;
  // Framing None means no body follows this header.
  const bool noBody = m_reader.Framing() == TFraming::None;
  m_responseProgress = noBody ? THttpResponseProgress::hrpComplete : THttpResponseProgress::hrpBody;
  if (OnHeaderEnd) OnHeaderEnd(this);
  // A header handler that ended the request leaves the rest of the buffer unread.
  if (m_state == THttpCliState::httpReady) {
    DropReceiveBuffer();
    return;
  }
  if (m_state != THttpCliState::httpWaitingHeader) return;

  if (noBody) {
    // A relocation is followed whatever the connection does next: on this
    // connection when it stays open to the same place, on a new one otherwise.
    if (m_relocation != TRelocation::None) {
      StartRelocation();
      return;
    }
    // On an open connection the request ends by a posted Ready notice, and any bytes that follow
    // are left for the next answer.
    if (!AnswerClosesConnection()) {
      m_receiver = TReceiver::None;
      PostNotice(TNotice::Ready);
      return;
    }
    // A HEAD answer on a closing connection waits in httpWaitingBody, where further bytes are
    // dropped, until the close ends it.
    if (m_requestType == THttpRequest::httpHEAD) {
      DropReceiveBuffer();
      SetState(THttpCliState::httpWaitingBody);
      m_receiver = TReceiver::None;
    }
    RequestClose();
    return;
  }
  if (m_reader.Framing() == TFraming::Unsupported) {
    FailRequest(0, m_reader.ErrorText(), httperrUnsupportedCoding);
    return;
  }
  // A text/html document named "page" or "setup.exe" is saved with ".htm" added.
  if (m_contentType == "text/html") m_docName = HtmlDocName(m_docName);
  SetState(THttpCliState::httpWaitingBody);
  if (m_state != THttpCliState::httpWaitingBody) return;
  m_receiver = TReceiver::Body;
  BeginDocument();
}

void THttpCli::StartAnswer() {
  // The reader's limits: header bytes, header lines, and the longest line the buffer holds.
  m_reader.Start(m_requestType == THttpRequest::httpHEAD,
                 {kMaxHeaderBytes, kMaxHeaderLines, kReceiveBufferSize});
}

void THttpCli::AfterBody() {
  // Runs once per ended document, after its bytes are handled, so a relocation or close never
  // happens under the reader.
  if (!m_docEnded) return;
  m_docEnded = false;
  if (m_state != THttpCliState::httpBodyReceived) return;
  if (m_relocation != TRelocation::None) {
    StartRelocation();
    return;
  }
  // Ready is posted in both cases; a connection that the answer closes is asked to close first.
  if (AnswerClosesConnection()) RequestClose();
  PostNotice(TNotice::Ready);
}

void THttpCli::BeginDocument() {
  Trace("DocBegin");
  if (OnDocBegin) OnDocBegin(this);
  if (m_state != THttpCliState::httpWaitingBody) return;
  m_contentCoding.Prepare(m_contentEncoding);
  // The stream's size at document start lets RestoreStreams cut this document's bytes off if a
  // relocation follows; a negative size counts as 0.
  m_rcvdStreamStartSize = m_rcvdStream ? std::max<std::int64_t>(0, m_rcvdStream->Size()) : 0;
  m_rcvdStreamWritten = true;
  // A count above 0 tells the close handling that a document is open and its end still has to be
  // reported.
  m_bodyDataCount = 1;
}

bool THttpCli::DeliverBody(const char* data, std::int64_t len) {
  ++m_bodyDataCount;
  m_rcvdCount += len;
  return Deliver(data, len);
}

bool THttpCli::Deliver(const char* data, std::int64_t len) {
  // A failed write ends the request with httperrStreamWrite and status 0.
  if (m_rcvdStream && !m_rcvdStream->Write(data, len)) {
    FailRequest(0, "Cannot save the document: " + m_rcvdStream->ErrorText().toUtf8(), httperrStreamWrite);
    return false;
  }
  if (OnDocData) OnDocData(this, data, len);
  // True only if the request is still reading the body after the handler.
  return m_state == THttpCliState::httpWaitingBody;
}

bool THttpCli::FlushRcvdStream() {
  if (!m_rcvdStream || m_rcvdStream->Flush()) return true;
  FailRequest(0, "Cannot save the document: " + m_rcvdStream->ErrorText().toUtf8(), httperrStreamWrite);
  return false;
}

void THttpCli::EndOfDocument() {
  // A buffered stream must show a failed write before the answer counts.
  if (!FlushRcvdStream()) return;
  m_bodyDataCount = 0;
  m_receiver = TReceiver::None;
  m_responseProgress = THttpResponseProgress::hrpComplete;
  // A state handler may have ended the request; then OnDocEnd is not called.
  SetState(THttpCliState::httpBodyReceived);
  if (m_bwTimer) m_bwTimer->stop();
  if (m_state != THttpCliState::httpBodyReceived) return;
  Trace("DocEnd");
  if (OnDocEnd) OnDocEnd(this);
  // Leaves the relocation or close to AfterBody.
  m_docEnded = true;
}

// Sets status, reason and error together and drops buffered bytes and any pending relocation, so
// nothing later reads as part of this answer.
void THttpCli::RecordFailure(int statusCode, const QByteArray& reason, int errCode) {
  m_statusCode = statusCode;
  m_reasonPhrase = reason;
  m_requestDoneError = errCode;
  m_relocation = TRelocation::None;
  m_receiver = TReceiver::None;
  m_docEnded = false;
  DropReceiveBuffer();
}

void THttpCli::FailRequest(int statusCode, const QByteArray& reason, int errCode) {
  RecordFailure(statusCode, reason, errCode);
  const int before = m_closeHandled;
  m_socket->Abort();
  // If aborting the socket did not run the close handling synchronously, it runs here so the
  // request ends.
  if (m_closeHandled == before) SessionClosedHandler(0);
}

// ---- Closing ----

void THttpCli::SocketSessionClosed(int errCode) {
  // Closes caused by DropConnection belong to the replaced connection.
  if (m_closeIntent == TCloseIntent::Dropping) return;
  if (TunnelSetupEnded(errCode)) return;
  // A relocation that asked for this close goes on with a new connection.
  if (m_relocation == TRelocation::AfterClosing) {
    RelocationAfterClose();
    return;
  }
  SessionClosedHandler(errCode);
}

void THttpCli::SessionClosedHandler(int errCode) {
  // Counted so that code closing the socket can tell whether this has run.
  ++m_closeHandled;
  // An error of 0 keeps any error recorded earlier.
  if (errCode != 0) m_requestDoneError = errCode;
  m_connected = false;
  ForgetCloseIntent();
  // A header cut off by the close still gets its OnHeaderEnd.
  if (m_headerInProgress) {
    m_headerInProgress = false;
    if (OnHeaderEnd) OnHeaderEnd(this);
  }
  if (m_bodyDataCount > 0) {
    m_bodyDataCount = 0;
    if (m_bwTimer) m_bwTimer->stop();
    // A failed flush replaces the result with a stream error and drops any relocation.
    if (m_rcvdStream && !m_rcvdStream->Flush()) {
      m_statusCode = 0;
      m_reasonPhrase = "Cannot save the document: " + m_rcvdStream->ErrorText().toUtf8();
      m_requestDoneError = httperrStreamWrite;
      m_relocation = TRelocation::None;
    }
    Trace("DocEnd");
    if (OnDocEnd) OnDocEnd(this);
  }
  // A body framed by nothing but the connection is whole only when the
  // connection ended in order; a reset, a time-out or an abort cut it short.
  if (m_responseProgress == THttpResponseProgress::hrpBody && !m_chunked && m_contentLength < 0 &&
      m_requestDoneError == 0) {
    m_responseProgress = THttpResponseProgress::hrpComplete;
  }
  // A relocation still pending goes on with a new connection instead of ending the request.
  if (m_relocation != TRelocation::None) {
    RelocationAfterClose();
    return;
  }
  if (OnSessionClosed) OnSessionClosed(this);
  // Ready is posted rather than set, so the close's handlers finish first.
  if (m_state != THttpCliState::httpReady) PostNotice(TNotice::Ready);
}

// ---- Relocations ----

void THttpCli::ResolveLocation(const QByteArray& value) {
  // Absolute means an http or https scheme in any case; any other value is taken as a relative
  // path.
  const bool absolute = StartsWithNoCase(value, "http://") || StartsWithNoCase(value, "https://");
  // Without a proxy, m_path holds only the path and m_location the full URL rebuilt from the
  // current origin.
  if (m_proxy.isEmpty()) {
    const QByteArray origin = m_protocol + "://" + HostAndPort(m_hostName, m_port, DefaultPort(m_protocol));
    // An absolute path replaces the path and keeps host, port and protocol.
    if (value.startsWith('/')) {
      m_path = value;
      m_location = origin + m_path;
    } else if (!absolute) {
      m_path = DirectoryPart(m_path) + value;
      m_location = origin + m_path;
    } else {
      const TUrlParts u = SplitUrl(value);
      // A URL without a host keeps the target host; the port defaults by the URL's own protocol.
      m_hostName = u.host.isEmpty() ? m_targetHost : u.host;
      m_port = u.port.isEmpty() ? DefaultPort(u.protocol) : u.port;
      m_protocol = u.protocol;
      m_path = u.path;
      // Credentials in the location are taken only when user and password are both given.
      if (!u.user.isEmpty() && !u.password.isEmpty()) {
        m_currUser = u.user;
        m_currPassword = u.password;
      }
      // Only a location with both protocol and host moves the target and sets m_location.
      if (!u.protocol.isEmpty() && !u.host.isEmpty()) {
        m_targetHost = m_hostName;
        m_targetPort = m_port;
        if (m_path.isEmpty()) m_path = "/";
        m_location = u.protocol + "://" + BracketedHost(m_hostName) +
                     (u.port.isEmpty() ? QByteArray() : ':' + u.port) + m_path;
      }
    }
    return;
  }
  // Through a proxy m_path is the full URL, so an absolute path keeps its scheme, host and port
  // and replaces only the path.
  if (value.startsWith('/')) {
    const TUrlParts u = SplitUrl(m_path);
    m_location = (u.protocol.isEmpty() ? QByteArrayLiteral("http") : u.protocol) + "://" +
                 BracketedHost(u.host) + (u.port.isEmpty() ? QByteArray() : ':' + u.port) + value;
    m_path = m_location;
    if (!u.user.isEmpty() && !u.password.isEmpty()) {
      m_currUser = u.user;
      m_currPassword = u.password;
    }
  } else if (!absolute) {
    m_path = DirectoryPart(m_path) + value;
    m_location = m_path;
  } else {
    const TUrlParts u = SplitUrl(value);
    // Here m_port is the target's port; RelocationAfterClose sets it back to the proxy's before
    // connecting.
    m_port = u.port.isEmpty() ? DefaultPort(u.protocol) : u.port;
    if (!u.user.isEmpty() && !u.password.isEmpty()) {
      m_currUser = u.user;
      m_currPassword = u.password;
    }
    if (!u.protocol.isEmpty() && !u.host.isEmpty()) {
      // The protocol decides between a tunnel and a plain request, and with
      // HTTPS off an https target is refused as on the direct path: the
      // proxy never fetches it for us without a certificate check.
      m_protocol = u.protocol;
      m_targetHost = u.host;
      m_targetPort = m_port;
      m_location = u.protocol + "://" + BracketedHost(u.host) +
                   (u.port.isEmpty() ? QByteArray() : ':' + u.port) +
                   (u.path.isEmpty() ? QByteArray("/") : u.path);
    }
    // When the location has no protocol or host, m_path takes m_location as it stood.
    m_path = m_location;
  }
}

bool THttpCli::CountRelocation() {
  ++m_locationChangeCurCount;
  // With a maximum of 5, the sixth relocation asks OnLocationChangeExceeded, which may allow it.
  if (m_locationChangeCurCount <= m_locationChangeMaxCount) return true;
  bool allowMore = false;
  if (OnLocationChangeExceeded) OnLocationChangeExceeded(this, m_locationChangeCurCount, allowMore);
  if (allowMore) return true;
  m_relocation = TRelocation::None;
  // Refused: the answer at hand is the result, and Ready ends the request.
  PostNotice(TNotice::Ready);
  return false;
}

bool THttpCli::RestoreStreams() {
  // The received stream is cut back to its size at document start: 100 bytes before and 500
  // received gives size 100 and position 100.
  if (m_rcvdStreamWritten && m_rcvdStream) {
    m_rcvdStreamWritten = false;
    if (!m_rcvdStream->SetSize(m_rcvdStreamStartSize) || !m_rcvdStream->Seek(m_rcvdStreamStartSize)) {
      FailRequest(0, "Cannot save the document: " + m_rcvdStream->ErrorText().toUtf8(), httperrStreamWrite);
      return false;
    }
  }
  m_rcvdStreamWritten = false;
  // The upload stream moves back by what was sent, so the body goes out again in full.
  if (m_sendStream && m_sentCount > 0) m_sendStream->Seek(m_sendStream->Position() - m_sentCount);
  m_sentCount = 0;
  return true;
}

void THttpCli::StartRelocation() {
  // Clears the answer's counters and buffered bytes before deciding how the relocation is
  // followed.
  m_rcvdCount = 0;
  DropReceiveBuffer();
  m_headerLineCount = 0;
  m_bodyDataCount = 0;
  if (!CountRelocation()) {
    m_receiver = TReceiver::None;
    // Not followed: a connection that the answer closes still closes, and Ready is already posted.
    if (AnswerClosesConnection()) RequestClose();
    return;
  }
  // A change of host, port, protocol or tunnel target, or an answer that closes, means a new
  // connection once this one closes; RelocationAfterClose goes on from there.
  if (m_hostName != m_curHost || m_port != m_curPort || m_protocol != m_curProtocol ||
      ConnectionTarget() != m_curTarget || AnswerClosesConnection()) {
    m_relocation = TRelocation::AfterClosing;
    RequestClose();
    return;
  }
  if (OnLocationChange) OnLocationChange(this);
  if (!RestoreStreams()) return;
  ResetRequest(true);
  m_docName = DocNameFromPath(m_path);
  // A POST turns into a GET when relocated; a PUT stays a PUT.
  if (m_requestType == THttpRequest::httpPOST) m_requestType = THttpRequest::httpGET;
  AskTheSameRangeAgain();
  // Reconnect runs ConnectionStep later, which reuses the open connection.
  PostNotice(TNotice::Reconnect);
}

void THttpCli::AskTheSameRangeAgain() {
  // The new location holds the document asked for: a request for part of it
  // asks there for the same part.
  m_contentRangeBegin = m_attemptRangeBegin;
  m_contentRangeEnd = m_attemptRangeEnd;
}

void THttpCli::RelocationAfterClose() {
  ++m_closeHandled;
  // A relocation in AfterClosing was already counted in StartRelocation; one still Pending is
  // counted here.
  const bool counted = m_relocation == TRelocation::AfterClosing;
  const int hash = m_location.indexOf('#');
  m_docName = DocNameFromPath(SplitUrl(hash < 0 ? m_location : m_location.left(hash)).path);
  m_connected = false;
  ForgetCloseIntent();
  m_relocation = TRelocation::None;
  if (m_requestType == THttpRequest::httpPOST) m_requestType = THttpRequest::httpGET;
  if (!counted && !CountRelocation()) return;
  if (OnLocationChange) OnLocationChange(this);
  m_rcvdHeader.clear();
  m_headerLineCount = 0;
  m_bodyDataCount = 0;
  m_headerInProgress = false;
  m_contentLength = -1;
  m_contentType.clear();
  m_contentRange.clear();
  m_transferEncoding.clear();
  m_contentEncoding.clear();
  m_chunked = false;
  m_statusCode = 0;
  m_reasonPhrase.clear();
  m_responseProgress = THttpResponseProgress::hrpNone;
  StartAnswer();
  // Through a proxy the connection goes to the proxy's port again, since ResolveLocation put the
  // target's port in m_port.
  if (!m_proxy.isEmpty()) {
    const TUrlParts p = SplitUrl(m_proxy);
    m_port = p.port.isEmpty() ? m_proxyPort : p.port;
  }
  if (!RestoreStreams()) return;
  AskTheSameRangeAgain();
  // ConnectionStep then opens the connection for the new location.
  PostNotice(TNotice::Reconnect);
}

// ---- Idle time limit ----

void THttpCli::NoteActivity() { m_lastActivityMs = platform::TickCountMs(); }

void THttpCli::StartIdleTimer() {
  NoteActivity();
  // A limit of 0 or less turns the time-out off.
  if (m_idleTimeoutMs <= 0) {
    if (m_idleTimer) m_idleTimer->stop();
    return;
  }
  if (!m_idleTimer) {
    m_idleTimer = new QTimer(this);
    m_idleTimer->setSingleShot(true);
    connect(m_idleTimer, &QTimer::timeout, this, [this] { IdleTimerFired(); });
  }
  // Armed once per request or connection step; later activity only moves m_lastActivityMs.
  m_idleTimer->start(m_idleTimeoutMs);
}

void THttpCli::IdleTimerFired() {
  if (m_state == THttpCliState::httpReady || m_idleTimeoutMs <= 0) return;
  // Activity only moves a time stamp; the timer is re-armed for what is left.
  const std::int64_t idle = platform::TickCountMs() - m_lastActivityMs;
  if (idle < m_idleTimeoutMs) {
    // A 30000 ms limit with 12000 ms since the last activity re-arms the timer for 18000 ms.
    m_idleTimer->start(static_cast<int>(m_idleTimeoutMs - idle));
    return;
  }
  IdleTimeOut();
}

void THttpCli::IdleTimeOut() {
  if (m_state == THttpCliState::httpReady || m_state == THttpCliState::httpAborting) return;
  const bool wasLookup = m_state == THttpCliState::httpDnsLookup;
  // Before a connection stands, the reason says no connection; after that, no response.
  const bool connecting =
      m_state == THttpCliState::httpNotConnected || wasLookup || m_state == THttpCliState::httpDnsLookupDone;
  Trace("Idle time-out");
  // Nothing posted for this request so far may go on with it.
  ++m_serial;
  m_relocation = TRelocation::None;
  m_sending = false;
  m_requestDoneError = httperrIdleTimeout;
  // A reason from a response already begun is kept; the error code alone records the time-out.
  if (m_responseProgress == THttpResponseProgress::hrpNone) {
    m_statusCode = 0;
    m_reasonPhrase =
        (connecting ? "No connection within " : "No response within ") + SecondsText(m_idleTimeoutMs);
  }
  // A lookup is cancelled and closed by hand, since no socket close would follow it.
  if (wasLookup) {
    try {
      m_socket->CancelLookup();
    } catch (...) {
    }
    SessionClosedHandler(0);
  } else {
    DropReceiveBuffer();
    const int before = m_closeHandled;
    m_socket->Abort();
    if (m_closeHandled == before) SessionClosedHandler(0);
  }
  // SetState posts RequestDone with httperrIdleTimeout.
  SetState(THttpCliState::httpReady);
}

// ---- Bandwidth control ----

void THttpCli::BandwidthTick() {
  // Ticks matter only after a pause, and the count keeps what went over: 7000 received against
  // 5000 allowed leaves 2000 for the next period.
  if (!m_bwPaused) return;
  m_bwPaused = false;
  m_bwCount -= m_bwMax;
  m_socket->Resume();
}

}  // namespace http
