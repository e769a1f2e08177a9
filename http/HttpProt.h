#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "http/ChunkDecoder.h"
#include "http/ContentCoding.h"
#include "http/HttpResponseReader.h"
#include "http/HttpTunnelLayer.h"
#include "http/NtlmMsgs.h"
#include "platform/net/WSocket.h"

class QTimer;

namespace platform {
class NoticeWindow;
class TStream;
}  // namespace platform

namespace http {

enum class THttpCliState {
  httpReady,
  httpNotConnected,
  httpConnected,
  httpDnsLookup,
  httpDnsLookupDone,
  httpWaitingHeader,
  httpWaitingBody,
  httpBodyReceived,
  httpWaitingProxyConnect,
  httpClosing,
  httpAborting
};

// The state's name as trace texts spell it ("httpReady", ...).
QByteArray StateName(THttpCliState state);

enum class THttpRequest { httpABORT, httpGET, httpPOST, httpPUT, httpHEAD, httpCLOSE };

// How far the current response has got; once the request has ended it tells a
// whole document from one cut short.
enum class THttpResponseProgress {
  hrpNone,      // nothing of a response has arrived
  hrpHeader,    // the header began and has not ended (ended early: cut short)
  hrpBody,      // the body began or is due and has not ended (ended early: cut short)
  hrpComplete,  // the header ended, and the body where its length, its last chunk
                // or, for a body without either, an orderly close says
};

// Option flags; Options() is a set of them, bit n = option n.
enum THttpCliOption : unsigned {
  httpoNoBasicAuth = 1u << 0,
  httpoNoNTLMAuth = 1u << 1,
  httpoBandwidthControl = 1u << 2,
  httpoEnableContentCoding = 1u << 3,
  httpoUseQuality = 1u << 4,
};

// Authentication handshake states (server and proxy side each).
enum class TNTLMState { ntlmIdle = 0, ntlmNegotiate = 1, ntlmAuthenticate = 3, ntlmDone = 4 };
enum class TBasicState { basicIdle = 0, basicSend = 1, basicDone = 2 };
// Scheme sent with a request's first attempt, before any challenge.
enum class THttpAuthType { authNone = 0, authBasic = 1, authNtlm = 2 };

// ErrCode values of OnRequestDone besides 0 and socket error numbers. They lie
// in a range of their own, beside the socket's lookup, SOCKS and TLS codes, so
// that no code of the client can be taken for an errno value.
constexpr int httperrAborted = 14003;            // Abort of a running request
constexpr int httperrStreamWrite = 14004;        // writing to RcvdStream failed
constexpr int httperrMalformedBody = 14007;      // the body's framing cannot be right
constexpr int httperrIdleTimeout = 14008;        // nothing arrived within IdleTimeoutMs
constexpr int httperrHeaderTooLarge = 14009;     // the header passed kMaxHeaderBytes or kMaxHeaderLines
constexpr int httperrUnsupportedCoding = 14010;  // a transfer coding other than chunked
constexpr int httperrInvalidPort = 14011;        // the port to connect to is not a number from 1 to 65535
constexpr int httperrInvalidHost = 14012;  // a host in brackets is no usable IPv6 address (HostLiteralError)

// Raised for misuse and by the blocking calls; ErrorCode is 1 (busy), 2
// (nothing to post or put), 5 (HTTP version), 6 (authentication state) or the
// final StatusCode of a blocking request.
class EHttpException : public std::runtime_error {
 public:
  EHttpException(const QByteArray& message, int errorCode);
  int ErrorCode() const { return m_errorCode; }

 private:
  int m_errorCode;
};

// Receives the client's trace texts.
class THttpLogger {
 public:
  virtual ~THttpLogger();
  virtual void Trace(const QByteArray& text) = 0;
};

// HTTP/1.0 and 1.1 client on an asynchronous socket, without threads of its
// own: it works in the socket's events and in notices it posts to itself, and
// reports through its events (std::function members; unassigned ones are
// skipped). The blocking calls (Get, Head) process the application's events
// while they wait. A client may be destroyed while a request runs (not from
// inside one of its own events): the request is dropped silently.
class THttpCli : public QObject {
  Q_OBJECT
 public:
  static constexpr int kReceiveBufferSize = 8190;
  // Read size while a line longer than the receive buffer is being dropped;
  // what follows the line's end must fit in the buffer.
  static constexpr int kLongLineReadSize = 4096;
  static constexpr int kSendBlockSize = 8193;
  // What one request keeps of response headers (interim answers included);
  // more ends the request as a failure.
  static constexpr int kMaxHeaderBytes = 256 * 1024;
  static constexpr int kMaxHeaderLines = 4000;

  explicit THttpCli(QObject* parent = nullptr);
  // Takes `socket` in place of the client's own (any TWSocket).
  explicit THttpCli(std::unique_ptr<platform::TWSocket> socket, QObject* parent = nullptr);
  ~THttpCli() override;

  // ---- Properties ----
  QByteArray Name() const { return m_name; }
  void SetName(const QByteArray& name) { m_name = name; }
  QByteArray URL() const { return m_url; }
  void SetURL(const QByteArray& url) { m_url = url; }
  QByteArray LocalAddr() const { return m_localAddr; }
  void SetLocalAddr(const QByteArray& v) { m_localAddr = v; }
  QByteArray Proxy() const { return m_proxy; }
  void SetProxy(const QByteArray& v) { m_proxy = v; }
  QByteArray ProxyPort() const { return m_proxyPort; }
  void SetProxyPort(const QByteArray& v) { m_proxyPort = v; }
  QByteArray Sender() const { return m_sender; }
  void SetSender(const QByteArray& v) { m_sender = v; }
  QByteArray Agent() const { return m_agent; }
  void SetAgent(const QByteArray& v) { m_agent = v; }
  QByteArray Accept() const { return m_accept; }
  void SetAccept(const QByteArray& v) { m_accept = v; }
  QByteArray AcceptLanguage() const { return m_acceptLanguage; }
  void SetAcceptLanguage(const QByteArray& v) { m_acceptLanguage = v; }
  QByteArray Reference() const { return m_reference; }
  void SetReference(const QByteArray& v) { m_reference = v; }
  QByteArray Connection() const { return m_connection; }
  void SetConnection(const QByteArray& v) { m_connection = v; }
  QByteArray ProxyConnection() const { return m_proxyConnection; }
  void SetProxyConnection(const QByteArray& v) { m_proxyConnection = v; }
  QByteArray Username() const { return m_username; }
  void SetUsername(const QByteArray& v) { m_username = v; }
  QByteArray Password() const { return m_password; }
  void SetPassword(const QByteArray& v) { m_password = v; }
  QByteArray ProxyUsername() const { return m_proxyUsername; }
  void SetProxyUsername(const QByteArray& v) { m_proxyUsername = v; }
  QByteArray ProxyPassword() const { return m_proxyPassword; }
  void SetProxyPassword(const QByteArray& v) { m_proxyPassword = v; }
  // With a scheme set, credentials go with a request's first attempt (server:
  // when a user and password are known; proxy: when a proxy is used).
  THttpAuthType ServerAuthType() const { return m_serverAuthType; }
  void SetServerAuthType(THttpAuthType v) { m_serverAuthType = v; }
  THttpAuthType ProxyAuthType() const { return m_proxyAuthType; }
  void SetProxyAuthType(THttpAuthType v) { m_proxyAuthType = v; }
  bool NoCache() const { return m_noCache; }
  void SetNoCache(bool v) { m_noCache = v; }
  // A null or invalid date-time means none ("If-Modified-Since" is left out).
  QDateTime ModifiedSince() const { return m_modifiedSince; }
  void SetModifiedSince(const QDateTime& v) { m_modifiedSince = v; }
  QByteArray Cookie() const { return m_cookie; }
  void SetCookie(const QByteArray& v) { m_cookie = v; }
  QByteArray ContentTypePost() const { return m_contentTypePost; }
  void SetContentTypePost(const QByteArray& v) { m_contentTypePost = v; }
  // Consumed (emptied) by the next request; set by a "content-range" answer.
  QByteArray ContentRangeBegin() const { return m_contentRangeBegin; }
  void SetContentRangeBegin(const QByteArray& v) { m_contentRangeBegin = v; }
  QByteArray ContentRangeEnd() const { return m_contentRangeEnd; }
  void SetContentRangeEnd(const QByteArray& v) { m_contentRangeEnd = v; }
  QByteArray AcceptRanges() const { return m_acceptRanges; }
  bool MultiThreaded() const { return m_multiThreaded; }
  void SetMultiThreaded(bool v);
  QByteArray RequestVer() const { return m_requestVer; }
  // Only "1.0" and "1.1"; anything else throws EHttpException (code 5).
  void SetRequestVer(const QByteArray& v);
  // Off: "https" URLs and relocations end with 501 Protocol "https" not
  // implemented. On: they are fetched over TLS (port 443 by default), through
  // an HTTP proxy by a CONNECT tunnel; failures of the TLS handshake or of the
  // certificate checks end the request with StatusCode 404 and a reason that
  // names the cause.
  bool HttpsEnabled() const { return m_httpsEnabled; }
  void SetHttpsEnabled(bool v) { m_httpsEnabled = v; }
  bool FollowRelocation() const { return m_followRelocation; }
  void SetFollowRelocation(bool v) { m_followRelocation = v; }
  int LocationChangeMaxCount() const { return m_locationChangeMaxCount; }
  void SetLocationChangeMaxCount(int v) { m_locationChangeMaxCount = v; }
  int LocationChangeCurCount() const { return m_locationChangeCurCount; }
  int BandwidthLimit() const { return m_bandwidthLimit; }
  void SetBandwidthLimit(int v) { m_bandwidthLimit = v; }
  int BandwidthSampling() const { return m_bandwidthSampling; }
  void SetBandwidthSampling(int v) { m_bandwidthSampling = v; }
  // A request that receives nothing for this long (while connecting, waiting for
  // the header or during the body) ends: StatusCode 0 and a reason naming the
  // time-out when no response had begun, else the response's own status; ErrCode
  // httperrIdleTimeout in both cases. 0 switches the limit off.
  int IdleTimeoutMs() const { return m_idleTimeoutMs; }
  void SetIdleTimeoutMs(int ms) { m_idleTimeoutMs = ms < 0 ? 0 : ms; }
  unsigned Options() const;
  void SetOptions(unsigned options);
  THttpLogger* Logger() const { return m_logger; }
  void SetLogger(THttpLogger* logger) { m_logger = logger; }  // not owned
  QByteArray SocksServer() const { return m_socksServer; }
  void SetSocksServer(const QByteArray& v) { m_socksServer = v; }
  QByteArray SocksLevel() const { return m_socksLevel; }
  void SetSocksLevel(const QByteArray& v) { m_socksLevel = v; }
  QByteArray SocksPort() const { return m_socksPort; }
  void SetSocksPort(const QByteArray& v) { m_socksPort = v; }
  QByteArray SocksUsercode() const { return m_socksUsercode; }
  void SetSocksUsercode(const QByteArray& v) { m_socksUsercode = v; }
  QByteArray SocksPassword() const { return m_socksPassword; }
  void SetSocksPassword(const QByteArray& v) { m_socksPassword = v; }
  platform::TSocksAuthentication SocksAuthentication() const { return m_socksAuthentication; }
  void SetSocksAuthentication(platform::TSocksAuthentication v) { m_socksAuthentication = v; }

  // The body goes to RcvdStream (not owned; may be null); uploads come from
  // SendStream (not owned).
  platform::TStream* RcvdStream() const { return m_rcvdStream; }
  void SetRcvdStream(platform::TStream* s) { m_rcvdStream = s; }
  platform::TStream* SendStream() const { return m_sendStream; }
  void SetSendStream(platform::TStream* s) { m_sendStream = s; }

  // The decoder's registry of content codings.
  THttpContentCoding& ContentCoding() { return m_contentCoding; }

  // ---- Results ----
  THttpCliState State() const { return m_state; }
  THttpRequest RequestType() const { return m_requestType; }
  int StatusCode() const { return m_statusCode; }
  QByteArray ReasonPhrase() const { return m_reasonPhrase; }
  QByteArray ResponseVer() const { return m_responseVer; }
  std::int64_t ContentLength() const { return m_contentLength; }  // -1: none received
  QByteArray ContentType() const { return m_contentType; }
  // The response's Content-Range value (the last one when repeated); empty: none.
  QByteArray ContentRange() const { return m_contentRange; }
  QByteArray TransferEncoding() const { return m_transferEncoding; }
  QByteArray ContentEncoding() const { return m_contentEncoding; }
  std::int64_t RcvdCount() const { return m_rcvdCount; }
  const QList<QByteArray>& RcvdHeader() const { return m_rcvdHeader; }
  QByteArray Location() const { return m_location; }
  QByteArray DocName() const { return m_docName; }
  THttpResponseProgress ResponseProgress() const { return m_responseProgress; }
  // The current response carries a Location that is going to be followed.
  bool LocationChangePending() const { return m_relocation != TRelocation::None; }
  QByteArray Path() const { return m_path; }  // of the request line
  bool Connected() const { return m_connected; }
  TNTLMState AuthNTLMState() const { return m_authNTLMState; }
  TNTLMState ProxyAuthNTLMState() const { return m_proxyAuthNTLMState; }
  TBasicState AuthBasicState() const { return m_authBasicState; }
  TBasicState ProxyAuthBasicState() const { return m_proxyAuthBasicState; }
  platform::TWSocket* Socket() const { return m_socket.get(); }

  // ---- Operations ----
  // Blocking GET / HEAD: return when the request has ended (OnRequestDone has
  // fired); throw EHttpException when it ends with StatusCode 400 or more
  // other than 401 and 407, and for the misuse of StartRequest.
  void Get();
  void Head();
  // Asynchronous GET / HEAD: completion is OnRequestDone.
  void GetAsync();
  void HeadAsync();
  // ReasonPhrase is emptied when a request starts. A request that ends without a
  // status line gets a reason of its own: "No response: ..." when nothing of a
  // response arrived, "No HTTP status line in the response" otherwise.
  //
  // Ends the running request at once: StatusCode 404, "Connection aborted on
  // request", ErrCode 3, OnRequestDone after Abort returns. While ready it
  // fires OnRequestDone (200 "OK", ErrCode 0) before it returns.
  void Abort();
  // Starts a request of any kind; throws when busy (1) or, for an upload kind,
  // without SendStream (2).
  void StartRequest(THttpRequest kind);
  // StartRequest and wait as Get does.
  void RunRequest(THttpRequest kind);

  // ---- Events ----
  std::function<void(THttpCli*)> OnStateChange;
  std::function<void(THttpCli*)> OnSessionConnected;
  std::function<void(THttpCli*)> OnSessionClosed;
  std::function<void(THttpCli*)> OnRequestHeaderBegin;
  std::function<void(THttpCli*, const QByteArray& method, QList<QByteArray>& headers)> OnBeforeHeaderSend;
  std::function<void(THttpCli*, QByteArray& line)> OnCommand;
  std::function<void(THttpCli*)> OnRequestHeaderEnd;
  std::function<void(THttpCli*)> OnSendBegin;
  std::function<void(THttpCli*, const char* data, std::int64_t len)> OnSendData;
  std::function<void(THttpCli*)> OnSendEnd;
  std::function<void(THttpCli*)> OnHeaderBegin;
  std::function<void(THttpCli*)> OnHeaderData;  // RcvdHeader().last() is the line
  std::function<void(THttpCli*)> OnHeaderEnd;
  std::function<void(THttpCli*, const QByteArray& data, bool& accept)> OnCookie;
  std::function<void(THttpCli*)> OnDocBegin;
  // A block of the body, already written to RcvdStream and counted in RcvdCount.
  std::function<void(THttpCli*, const char* data, std::int64_t len)> OnDocData;
  std::function<void(THttpCli*)> OnDocEnd;
  std::function<void(THttpCli*)> OnLocationChange;
  std::function<void(THttpCli*, int count, bool& allowMore)> OnLocationChangeExceeded;
  std::function<void(THttpCli*, THttpRequest rqType, int errCode)> OnRequestDone;
  std::function<void(THttpCli*, int errCode)> OnDataPush;  // a line arrived while no answer was due
  std::function<void(THttpCli*)> OnDataPush2;              // a first line that is no status line
  std::function<void(THttpCli*, int errCode)> OnSocksConnected;
  std::function<void(THttpCli*, int errCode, const QByteArray& msg)> OnSocksError;
  std::function<void(THttpCli*)> OnSocketError;
  // Exist for completeness; never fired (traces go to the Logger).
  std::function<void(THttpCli*, const QByteArray& text)> OnTrace;
  std::function<void(THttpCli*, int state)> OnSocksAuthState;

 private:
  enum class TReceiver { None, HeaderLine, Body };
  // A Location of the current answer on its way to being followed.
  enum class TRelocation {
    None,
    Pending,       // read from the answer; followed once the answer has ended
    AfterClosing,  // counted; the connection is closing, and its close starts the next request
  };
  // What becomes of the connection after the current answer.
  enum class TCloseIntent {
    KeepOpen,     // it may carry the next request
    AfterAnswer,  // the request's version or the answer says it ends with this answer
    Closing,      // this client has asked it to close: never reused
    Dropping,     // this client is aborting it while setting up another: its close is no event
  };
  enum class TNotice { RequestDone, Ready, Reconnect };

  void AttachSocket();
  void Trace(const QByteArray& text);
  void SetState(THttpCliState state);
  void PostNotice(TNotice notice);
  void WaitForRequest(const std::shared_ptr<bool>& alive);
  void ResetRequest(bool keepLocation);
  void ConnectionStep();
  void CloseSocketAndHandle(int errCode);

  // Socket events.
  void SocketDnsLookupDone(int errCode);
  void SocketSessionConnected(int errCode);
  void SocketDataAvailable(int errCode);
  void SocketDataSent(int errCode);
  void SocketSessionClosed(int errCode);
  void SessionClosedHandler(int errCode);

  void SendRequest(const QByteArray& method, const QByteArray& version);
  void WriteRequestLine(QByteArray line);
  void SendUploadBlock();

  // Response handling.
  void ProcessReceived(int errCode);
  // The body fast path: whether the next read may fill several blocks, and
  // that read with the delivery of its blocks.
  bool CanReceiveBodyBlocks() const;
  void ReceiveBodyBlocks();
  // Whether received bytes go to the response reader now.
  bool ReadingAnswer() const;
  // Reads the receive buffer's bytes as the answer's, keeping what is left.
  void ReadBufferedAnswer();
  // Hands bytes to the reader and acts on what it reports; returns how many it used.
  std::int64_t ReadAnswer(const char* data, std::int64_t len);
  void HandleHeaderEvent(THttpResponseReader::TEvent event);
  void HandleHeaderField(const QByteArray& name, const QByteArray& value);
  void EndOfHeader();
  void StartAnswer();
  void BeginDocument();
  bool DeliverBody(const char* data, std::int64_t len);
  bool Deliver(const char* data, std::int64_t len);
  void EndOfDocument();
  void AfterBody();
  void DropReceiveBuffer() {
    m_rcvCount = 0;
    ++m_receiveDrops;
  }
  void DropConnection();
  // The answer's word on the connection: Connection "close" or "keep-alive",
  // or the version of the status line.
  void SetAnswerClosesConnection(bool closes);
  bool AnswerClosesConnection() const { return m_closeIntent != TCloseIntent::KeepOpen; }
  // Asks the connection to close once the current handler has returned.
  void RequestClose();
  // The connection asked to close has closed.
  void ForgetCloseIntent();
  // Notes the request's failure for the report of its end, which the caller brings about.
  void RecordFailure(int statusCode, const QByteArray& reason, int errCode);
  // Notes the request's failure and ends the connection.
  void FailRequest(int statusCode, const QByteArray& reason, int errCode);
  bool FlushRcvdStream();

  // Relocations.
  void ResolveLocation(const QByteArray& value);
  bool CountRelocation();
  void StartRelocation();
  void RelocationAfterClose();
  void AskTheSameRangeAgain();
  bool RestoreStreams();

  // Whether a request starting now goes on the open connection.
  bool WillReuseConnection() const;
  // The port a URL of this protocol means when it names none.
  QByteArray DefaultPort(const QByteArray& protocol) const;
  bool IsSupportedProtocol(const QByteArray& protocol) const;
  // The request goes to an https server through the HTTP proxy: in a tunnel
  // that a CONNECT opens, with TLS to the server inside it.
  bool UsesTunnel() const;
  // The host and port the connection in use leads to, beyond a proxy.
  QByteArray ConnectionTarget() const;
  // The tunnel layer handed to the socket for each connection, and what it asks of this client.
  std::unique_ptr<platform::TSocketLayer> MakeTunnelLayer();
  void TunnelConnectionUp();
  QByteArray TunnelRequest();
  THttpTunnelLayer::TVerdict TunnelAnswered(const QList<QByteArray>& lines,
                                            const THttpResponseReader& reader);
  // The socket reports the tunnel's end: true when that event was the tunnel's.
  bool TunnelSetupEnded(int errCode);

  // Authentication (HttpAuth.cpp). A 401 or 407 is answered by repeating the
  // request with credentials: Basic costs one more attempt, NTLM two.
  enum class TAuthStep {
    None,     // nothing to answer with
    Retry,    // another attempt of the request is due
    Refused,  // the credentials were refused or the challenge is unusable
  };
  // At a request's start: credentials for its first attempt.
  void PrepareAuthentication();
  // On reaching httpReady: true when another attempt has been started.
  bool AuthenticationFollowUp();
  TAuthStep PrepareNTLMAuth();
  TAuthStep PrepareBasicAuth();
  // One step of a scheme, towards the server or the proxy.
  TAuthStep StartAuthNTLM();
  TAuthStep StartProxyAuthNTLM();
  TAuthStep StartAuthBasic();
  TAuthStep StartProxyAuthBasic();
  // The state of one side, as the steps of a scheme advance it.
  struct TAuthSide {
    TNTLMState& ntlm;
    TBasicState& basic;
    TNTLM_Msg2_Info& challenge;
    QByteArray& connection;  // the Connection or Proxy-Connection value
    const char* proxyWord;   // "" or "Proxy " in the texts
  };
  TAuthStep StepNTLM(const TAuthSide& side);
  TAuthStep StepBasic(const TAuthSide& side);
  // What a response says of the proxy credentials just sent.
  void SettleProxyAuthentication(int status);
  // Lines 15 and 16 of the request head.
  void AddAuthorizationLines(QList<QByteArray>& lines);
  void AddServerAuthorizationLine(QList<QByteArray>& lines);
  void AddProxyAuthorizationLine(QList<QByteArray>& lines);
  // After a relocation has been read: server credentials stay with the host
  // and port they were given for.
  void KeepServerCredentialsToTheirHost(const QByteArray& location);
  QByteArray ServerIdentity() const;
  void ApplyKeepAliveRule(QByteArray& connectionValue) const;

  void BandwidthTick();

  // The idle time limit.
  void NoteActivity();
  void StartIdleTimer();
  void IdleTimerFired();
  void IdleTimeOut();

  // Properties.
  QByteArray m_name = QByteArrayLiteral("HttpCli");
  QByteArray m_url;
  QByteArray m_localAddr = QByteArrayLiteral("0.0.0.0");
  QByteArray m_proxy;
  QByteArray m_proxyPort = QByteArrayLiteral("80");
  QByteArray m_sender;
  QByteArray m_agent = QByteArrayLiteral("Mozilla/4.0 (compatible; Vextoro)");
  QByteArray m_accept = QByteArrayLiteral("image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*");
  QByteArray m_acceptLanguage;
  QByteArray m_reference;
  QByteArray m_connection;
  QByteArray m_proxyConnection;
  QByteArray m_username;
  QByteArray m_password;
  QByteArray m_proxyUsername;
  QByteArray m_proxyPassword;
  bool m_noCache = false;
  QDateTime m_modifiedSince;
  QByteArray m_cookie;
  QByteArray m_contentTypePost = QByteArrayLiteral("application/x-www-form-urlencoded");
  QByteArray m_contentRangeBegin;
  QByteArray m_contentRangeEnd;
  QByteArray m_acceptRanges;
  bool m_multiThreaded = false;
  QByteArray m_requestVer = QByteArrayLiteral("1.0");
  bool m_httpsEnabled = false;
  bool m_followRelocation = true;
  int m_locationChangeMaxCount = 5;
  int m_locationChangeCurCount = 0;
  int m_bandwidthLimit = 10000;
  int m_bandwidthSampling = 1000;
  int m_idleTimeoutMs = 60000;
  unsigned m_options = 0;
  THttpLogger* m_logger = nullptr;
  QByteArray m_socksServer;
  QByteArray m_socksLevel;
  QByteArray m_socksPort;
  QByteArray m_socksUsercode;
  QByteArray m_socksPassword;
  platform::TSocksAuthentication m_socksAuthentication =
      platform::TSocksAuthentication::socksNoAuthentication;
  platform::TStream* m_rcvdStream = nullptr;
  platform::TStream* m_sendStream = nullptr;
  THttpContentCoding m_contentCoding;

  // Results.
  THttpCliState m_state = THttpCliState::httpReady;
  THttpRequest m_requestType = THttpRequest::httpABORT;
  int m_statusCode = 0;
  QByteArray m_reasonPhrase;
  QByteArray m_responseVer;
  std::int64_t m_contentLength = -1;
  QByteArray m_contentType;
  QByteArray m_contentRange;
  QByteArray m_transferEncoding;
  QByteArray m_contentEncoding;
  std::int64_t m_rcvdCount = 0;
  QList<QByteArray> m_rcvdHeader;
  QByteArray m_location;
  QByteArray m_docName;
  THttpResponseProgress m_responseProgress = THttpResponseProgress::hrpNone;

  // Working fields of the request.
  QByteArray m_hostName;
  QByteArray m_port;
  QByteArray m_targetHost;
  QByteArray m_targetPort;
  QByteArray m_protocol;
  QByteArray m_path;
  QByteArray m_currUser;
  QByteArray m_currPassword;
  QByteArray m_currConnection;
  QByteArray m_currProxyConnection;
  QByteArray m_curHost;
  QByteArray m_curPort;
  QByteArray m_curProtocol;
  QByteArray m_curTarget;
  bool m_tunnelUp = false;     // the proxy has opened the tunnel of this connection
  int m_tunnelCloseError = 0;  // with which the proxy's connection ended before the tunnel opened
  bool m_connected = false;
  TCloseIntent m_closeIntent = TCloseIntent::KeepOpen;
  QByteArray m_dnsResult;
  int m_requestDoneError = 0;
  QByteArray m_requestBuffer;
  QList<QByteArray> m_authChallenges;
  TNTLMState m_authNTLMState = TNTLMState::ntlmIdle;
  TNTLMState m_proxyAuthNTLMState = TNTLMState::ntlmIdle;
  TBasicState m_authBasicState = TBasicState::basicIdle;
  TBasicState m_proxyAuthBasicState = TBasicState::basicIdle;
  THttpAuthType m_serverAuthType = THttpAuthType::authNone;
  THttpAuthType m_proxyAuthType = THttpAuthType::authNone;
  TNTLM_Msg2_Info m_serverChallenge;
  TNTLM_Msg2_Info m_proxyChallenge;
  QByteArray m_credentialsIdentity;  // host and port the server credentials are for
  // The byte range the last attempt asked for, asked again by the next one.
  QByteArray m_attemptRangeBegin;
  QByteArray m_attemptRangeEnd;

  // Receiving.
  char m_rcvBuf[kReceiveBufferSize + 1];
  // Blocks of kReceiveBufferSize that a body read fills after m_rcvBuf, so one
  // system call takes up to kBodyBlocksPerRead blocks; allocated on first use.
  static constexpr int kBodyBlocksPerRead = 32;
  std::unique_ptr<char[]> m_bodyBlocks;
  int m_rcvCount = 0;
  bool m_inReceive = false;
  int m_headerLineCount = 0;
  bool m_chunked = false;  // the body is framed in chunks
  std::int64_t m_bodyDataCount = 0;
  TReceiver m_receiver = TReceiver::None;
  THttpResponseReader m_reader;
  std::uint64_t m_receiveDrops = 0;  // counts drops of the receive buffer
  TRelocation m_relocation = TRelocation::None;
  bool m_headerInProgress = false;
  bool m_docEnded = false;  // the document ended; AfterBody decides what follows
  std::int64_t m_rcvdStreamStartSize = 0;
  bool m_rcvdStreamWritten = false;  // the abandoned response put body bytes in RcvdStream
  int m_closeHandled = 0;            // counts runs of the close handling

  // Sending.
  char m_sendBlock[kSendBlockSize];
  std::int64_t m_sentCount = 0;
  bool m_sending = false;

  // Bandwidth control.
  std::int64_t m_bwCount = 0;
  std::int64_t m_bwMax = 0;
  bool m_bwPaused = false;
  QTimer* m_bwTimer = nullptr;

  QTimer* m_idleTimer = nullptr;
  std::int64_t m_lastActivityMs = 0;

  // Notices carry the serial of the request they were posted for and are
  // dropped when another request has started since.
  std::uint64_t m_serial = 0;
  std::shared_ptr<bool> m_alive;
  std::unique_ptr<platform::TWSocket> m_socket;
  std::unique_ptr<platform::NoticeWindow> m_notices;
};

}  // namespace http
