// The control connection of TCustomFtpCli: properties, connecting, sending
// commands, reading and judging replies, ending requests, aborting.
#include "ftp/FtpCli.h"

#include <utility>

#include "ftp/FtpDataConnection.h"
#include "ftp/FtpSrvT.h"
#include "ftp/FtpText.h"
#include "platform/NoticeWindow.h"

namespace ftp {
namespace {

bool StartsWithDigit(const QByteArray& line) { return !line.isEmpty() && line[0] >= '0' && line[0] <= '9'; }

QByteArray SocketErrorText(int error) {
  return platform::WSocketErrorDesc(error) + " (Winsock error #" + QByteArray::number(error) + ")";
}

}  // namespace

// Names the kind of exception in the made-up 500 replies of connecting; anything that is neither a
// socket exception nor an FtpException is called plain Exception.
QByteArray ExceptionClassName(const std::exception& e) {
  if (dynamic_cast<const platform::ESocketException*>(&e)) return "ESocketException";
  if (dynamic_cast<const FtpException*>(&e)) return "FtpException";
  return "Exception";
}

TFtpLogger::~TFtpLogger() = default;

TCustomFtpCli::TCustomFtpCli(QObject* parent)
    : TCustomFtpCli(std::make_unique<platform::TWSocket>(), std::make_unique<platform::TWSocket>(), parent) {}

// Takes ownership of both sockets, wraps the data socket in a TFtpDataConnection and makes the
// client's own notice window; Init then wires every event before any request can start.
TCustomFtpCli::TCustomFtpCli(std::unique_ptr<platform::TWSocket> control,
                             std::unique_ptr<platform::TWSocket> data, QObject* parent)
    : QObject(parent),
      m_alive(std::make_shared<bool>(true)),
      m_control(std::move(control)),
      m_data(std::make_unique<TFtpDataConnection>(std::move(data))),
      m_notices(std::make_unique<platform::NoticeWindow>()) {
  Init();
}

// The order matters: the flag goes false, the notice window goes, and the control socket's events
// are detached before it is aborted, so the abort cannot reach the handlers Init installed on this
// half-destroyed client.
TCustomFtpCli::~TCustomFtpCli() {
  *m_alive = false;
  m_notices.reset();
  m_control->DetachEvents();
  m_control->Abort();
  m_data.reset();  // closes the local file and the data connection silently
}

void TCustomFtpCli::Init() {
  using platform::TWSocket;
  m_control->OnDnsLookupDone = [this](TWSocket*, int error) { ControlLookupDone(error); };
  m_control->OnSessionConnected = [this](TWSocket*, int error) { ControlSessionConnected(error); };
  m_control->OnDataAvailable = [this](TWSocket*, int) { ControlDataAvailable(); };
  m_control->OnSessionClosed = [this](TWSocket*, int error) { ControlSessionClosed(error); };
  // The socket aborts the connection after this; the close handling says why.
  m_control->OnBgException = [this](TWSocket*, const std::exception& e, bool&) {
    m_controlException = e.what();
  };

  m_data->OnProgress = [this] { return Progress(); };
  m_data->OnNote = [this](const QByteArray& note) { Display("! " + note); };
  m_data->OnLogNote = [this](const QByteArray& note) { Log(loProtSpecInfo, "! " + note); };
  m_data->OnDisplayLine = [this](QByteArray& line) {
    if (OnDisplayFile) OnDisplayFile(this, line);
  };
  m_data->OnConnected = [this](int error) { DataConnected(error); };
  m_data->OnClosed = [this] { DataClosed(); };
}

// ---- Properties ----

void TCustomFtpCli::SetDataPortRangeStart(unsigned v) {
  // Out-of-range values are refused through ReportError, which throws unless OnError is set;
  // either way the stored value stays as it was.
  if (v > 65535) {
    ReportError("DataPortRangeStart must be in the range 0..65535");
    return;
  }
  m_dataPortRangeStart = v;
}

void TCustomFtpCli::SetDataPortRangeEnd(unsigned v) {
  if (v > 65535) {
    ReportError("DataPortRangeEnd must be in the range 0..65535");
    return;
  }
  m_dataPortRangeEnd = v;
}

// The inverse of SetShareMode's table; 16, and any value not in the table, reads back as
// ftpShareExclusive.
TFtpShareMode TCustomFtpCli::ShareMode() const {
  switch (m_shareBits) {
    case 0:
      return TFtpShareMode::ftpShareCompat;
    case 32:
      return TFtpShareMode::ftpShareDenyWrite;
    case 48:
      return TFtpShareMode::ftpShareDenyRead;
    case 64:
      return TFtpShareMode::ftpShareDenyNone;
    default:
      return TFtpShareMode::ftpShareExclusive;
  }
}

void TCustomFtpCli::SetShareMode(TFtpShareMode v) {
  // Indexed by the enum's value, so this table's order has to match the mapping in ShareMode.
  static const int kBits[] = {0, 16, 32, 48, 64};
  m_shareBits = kBits[static_cast<int>(v)];
}

void TCustomFtpCli::SetConnectionType(TFtpConnectionType v) {
  if (m_connected) {
    ReportError("FTP component connected");
    return;
  }
  using platform::TSocksAuthentication;
  platform::TWSocket* sockets[] = {m_control.get(), m_data->Socket()};
  // A socket that throws stops the loop: m_connectionType and m_passive keep their old values,
  // though the control socket may already hold the new SOCKS settings.
  try {
    for (platform::TWSocket* socket : sockets) {
      switch (v) {
        case TFtpConnectionType::ftpDirect:
        case TFtpConnectionType::ftpProxy:
          socket->SetSocksAuthentication(TSocksAuthentication::socksNoAuthentication);
          break;
        case TFtpConnectionType::ftpSocks4:
        case TFtpConnectionType::ftpSocks4A:
        case TFtpConnectionType::ftpSocks5:
          socket->SetSocksLevel(v == TFtpConnectionType::ftpSocks4    ? "4"
                                : v == TFtpConnectionType::ftpSocks4A ? "4A"
                                                                      : "5");
          socket->SetSocksAuthentication(TSocksAuthentication::socksAuthenticateUsercode);
          break;
      }
    }
  } catch (const std::exception& e) {
    ReportError(e.what());
    return;
  }
  // Every proxy or SOCKS type forces passive mode; returning to ftpDirect leaves m_passive as it
  // was, so it stays true.
  if (v != TFtpConnectionType::ftpDirect) m_passive = true;
  m_connectionType = v;
}

QByteArray TCustomFtpCli::SocksServer() const { return m_control->SocksServer(); }
// Each SOCKS setter writes both sockets so the data connection goes through the same proxy as the
// control connection; the getters read the control socket only.
void TCustomFtpCli::SetSocksServer(const QByteArray& v) {
  m_control->SetSocksServer(v);
  m_data->Socket()->SetSocksServer(v);
}
QByteArray TCustomFtpCli::SocksPort() const { return m_control->SocksPort(); }
void TCustomFtpCli::SetSocksPort(const QByteArray& v) {
  m_control->SetSocksPort(v);
  m_data->Socket()->SetSocksPort(v);
}
QByteArray TCustomFtpCli::SocksUserCode() const { return m_control->SocksUsercode(); }
void TCustomFtpCli::SetSocksUserCode(const QByteArray& v) {
  m_control->SetSocksUsercode(v);
  m_data->Socket()->SetSocksUsercode(v);
}
QByteArray TCustomFtpCli::SocksPassword() const { return m_control->SocksPassword(); }
void TCustomFtpCli::SetSocksPassword(const QByteArray& v) {
  m_control->SetSocksPassword(v);
  m_data->Socket()->SetSocksPassword(v);
}

std::int64_t TCustomFtpCli::ByteCount() const { return m_data->ByteCount(); }

platform::TWSocket* TCustomFtpCli::DataSocket() const { return m_data->Socket(); }

// ---- Bookkeeping ----

void TCustomFtpCli::SetState(TFtpState state) {
  // OnStateChange fires only on an actual change, so repeated SetState calls with the same state
  // are silent.
  if (m_state == state) return;
  m_state = state;
  if (OnStateChange) OnStateChange(this);
}

void TCustomFtpCli::Display(const QByteArray& text) {
  if (!OnDisplay) return;
  QByteArray msg = text;
  OnDisplay(this, msg);
}

bool TCustomFtpCli::LogEnabled(unsigned level) const { return m_logger && (m_logger->LogOptions() & level); }

void TCustomFtpCli::Log(unsigned level, const QByteArray& text) {
  if (LogEnabled(level)) m_logger->Log(text);
}

// Keeps the first failure's text: a later reply does not overwrite an error message already set.
void TCustomFtpCli::SetErrorMessageIfEmpty() {
  if (m_errorMessage.isEmpty()) m_errorMessage = m_lastResponse;
}

// Stands in for a server reply after a local failure: text and code become last response, status
// and result, and the error message only when none is set yet; SetFailure always overwrites it.
void TCustomFtpCli::MakeUpReply(int code, const QByteArray& text) {
  m_lastResponse = text;
  m_statusCode = code;
  m_requestResult = code;
  SetErrorMessageIfEmpty();
}

void TCustomFtpCli::SetFailure(int code, const QByteArray& text) {
  m_lastResponse = text;
  m_errorMessage = text;
  m_statusCode = code;
  m_requestResult = code;
}

void TCustomFtpCli::PostNotice(TNotice notice, int code) {
  // The serial taken now lets a queued SendData notice from an earlier transfer be dropped when it
  // runs after a new transfer began; RequestDone notices always run.
  const std::uint64_t transfer = m_transferSerial;
  m_notices->Post([this, notice, code, transfer] {
    if (notice == TNotice::SendData && transfer != m_transferSerial) return;
    RunNotice(notice, code);
  });
}

// An exception from an event handler goes to OnBgException; the client aborts unless that handler
// clears canClose.
void TCustomFtpCli::RunNotice(TNotice notice, int code) {
  try {
    switch (notice) {
      case TNotice::RequestDone:
        if (OnRequestDone) OnRequestDone(this, m_requestType, code & 0xFFFF);
        break;
      case TNotice::SendData:
        // Sending starts only while the request is still open and the upload has begun; otherwise
        // the notice does nothing.
        if (!m_doneFlag && m_uploadStarted) m_data->StartSending();
        break;
    }
  } catch (const std::exception& e) {
    bool canClose = true;
    if (OnBgException) OnBgException(this, e, canClose);
    if (canClose) Abort();
  }
}

bool TCustomFtpCli::CheckIdle() {
  // The idle states are Ready, StepReady and PassiveReady; any other state refuses the call
  // through ReportError.
  if (m_state == TFtpState::ftpStateReady || m_state == TFtpState::ftpStateStepReady ||
      m_state == TFtpState::ftpStatePassiveReady) {
    return true;
  }
  ReportError("FTP component not ready");
  return false;
}

bool TCustomFtpCli::CheckReadyAndConnected() {
  if (!CheckIdle()) return false;
  if (!m_connected) {
    ReportError("FTP component not connected");
    return false;
  }
  return true;
}

void TCustomFtpCli::ReportError(const QByteArray& msg) {
  // A refusal of a call made while a request runs leaves that request alone.
  const bool running = !m_doneFlag || m_highLevel;
  // Outside a running request, or while a step is being started, the step list, current step and
  // both messages are cleared so no stale step continues; a refusal during a running request
  // touches none of them.
  if (!running || m_inStepStart) {
    m_steps.Clear();
    m_currentStep = TFtpStep::stepNone;
    m_lastResponse.clear();
    m_errorMessage.clear();
    m_nextStep = false;
  }
  if (m_inStepStart) m_usageError = msg;
  if (OnError) {
    QByteArray text = msg;
    OnError(this, text);
    return;
  }
  // With no OnError handler the refusal reaches the caller as an FtpException.
  throw FtpException(msg.toStdString());
}

void TCustomFtpCli::FinishRequest(int errCode) {
  if (m_doneFlag) return;
  m_doneFlag = true;
  if (errCode != 0 && m_highLevel && m_currentStep == TFtpStep::stepQuit &&
      m_state != TFtpState::ftpStateAborting) {
    // The work of the operation is over before QUIT: a goodbye answered
    // otherwise, by a reset or not at all changes nothing of its outcome.
    Display("! QUIT not answered in order; the operation's result stands");
    errCode = 0;
    m_requestResult = 0;
    m_errorMessage.clear();
    m_nextStep = true;
  }
  // A successful step of an operation moves on to the next step instead of ending the request;
  // Aborting and PassiveReady are kept rather than replaced by StepReady.
  if (errCode == 0 && m_nextStep) {
    if (m_state != TFtpState::ftpStateAborting && m_state != TFtpState::ftpStatePassiveReady) {
      SetState(TFtpState::ftpStateStepReady);
    }
    RunNextStep();
    return;
  }
  SetState(TFtpState::ftpStateReady);
  // A PORT request alone leaves its listening socket for the data step that follows.
  const bool keepListening =
      errCode == 0 && m_requestType == TFtpRequest::ftpPortAsync && m_data->IsListening();
  // Otherwise an open data connection is closed, and the local file is always closed, so neither
  // outlives the request.
  if (!keepListening && m_data->Socket()->State() != platform::TSocketState::wsClosed) m_data->Close();
  CloseLocalFile();
  // A high-level operation that saved a reply earlier reports that reply and code instead of its
  // last step's.
  if (m_highLevel && m_savedCode >= 0) {
    m_lastResponse = m_savedResponse;
    m_statusCode = m_savedCode;
  }
  m_highLevel = false;
  m_nextStep = false;
  // Posted rather than called, so OnRequestDone runs later from the notice window, after the
  // current handler has returned.
  PostNotice(TNotice::RequestDone, errCode);
}

// ---- Connecting ----

void TCustomFtpCli::OpenAsync() {
  // Each open resets the per-session state: reply reader, result, socket error, DNS result,
  // features, MLST facts and compression.
  if (!CheckIdle()) return;
  if (m_connected) {
    ReportError("FTP component already connected");
    return;
  }
  if (!m_highLevel) m_requestType = TFtpRequest::ftpOpenAsync;
  m_doneFlag = false;
  m_reader.Clear();
  m_requestResult = 0;
  m_lastSocketError = 0;
  m_dnsResult.clear();
  m_features = 0;
  m_mlstFacts.clear();
  // A new session starts in stream mode.
  m_compressed = false;
  SetState(TFtpState::ftpStateResolving);
  const QByteArray host = m_connectionType == TFtpConnectionType::ftpProxy ? m_proxyServer : m_hostName;
  try {
    // The lookup goes to the proxy server in ftpProxy mode and to the FTP host otherwise; a
    // throwing lookup ends the request with a made-up 500.
    m_control->DnsLookup(host);
  } catch (const std::exception& e) {
    MakeUpReply(500, "500 " + ExceptionClassName(e) + ": " + e.what());
    FinishRequest(500);
  }
}

void TCustomFtpCli::ControlLookupDone(int error) {
  if (m_state != TFtpState::ftpStateResolving) return;
  if (error != 0) {
    m_lastSocketError = error;
    MakeUpReply(500, "500 " + SocketErrorText(error));
    FinishRequest(500);
    return;
  }
  m_dnsResult = m_control->DnsResult();
  m_control->SetAddr(m_dnsResult);
  m_control->SetLocalAddr(m_localAddr);
  m_control->SetProto("tcp");
  // The proxy port is used only when set: ftpProxy with an empty proxy port connects to the proxy
  // server at m_port.
  const bool proxy = m_connectionType == TFtpConnectionType::ftpProxy && !m_proxyPort.isEmpty();
  m_control->SetPort(proxy ? m_proxyPort : m_port);
  SetState(TFtpState::ftpStateWaitingWelcome);
  try {
    m_control->Connect();
  } catch (const std::exception& e) {
    m_lastSocketError = m_control->LastError();
    MakeUpReply(500, "500 " + ExceptionClassName(e) + ": " + e.what());
    FinishRequest(500);
  }
}

// Success only marks the connection up; the request ends when the welcome reply arrives. A failed
// connect ends it with a made-up 500 and closes the socket.
void TCustomFtpCli::ControlSessionConnected(int error) {
  if (m_state != TFtpState::ftpStateWaitingWelcome) return;
  if (error == 0) {
    m_connected = true;
    return;
  }
  m_lastSocketError = error;
  MakeUpReply(500, "500 " + SocketErrorText(error));
  m_nextStep = false;
  FinishRequest(500);
  m_control->Close();
  SetState(TFtpState::ftpStateReady);
}

// Decides the outcome of a closed control connection. A transfer whose final reply came waits for
// its data connection. Otherwise a local write failure (550) wins, then a socket error (500), then
// a due reply that never came (500, naming any recorded socket exception). The result then ends
// the request.
void TCustomFtpCli::ControlSessionClosed(int error) {
  // A connection that never came up has already ended its request.
  if (!m_connected && m_doneFlag) return;
  // Bumping the session count tells a ControlDataAvailable loop below this call that its session
  // is gone, so it stops reading lines.
  ++m_controlSession;
  const TFtpState was = m_state;
  const QByteArray exception = std::exchange(m_controlException, QByteArray());
  // The final reply of a transfer has come and its data connection still
  // delivers: the data connection's end decides, whatever the control
  // connection does meanwhile, so the request stays open until then.
  const bool transferEnding =
      !m_doneFlag && m_state == TFtpState::ftpStateWaitingReply && m_finalReplySeen &&
      (m_replyHandler == TReplyHandler::DownloadFinal || m_replyHandler == TReplyHandler::UploadFinal);
  if (transferEnding) {
    if (error != 0) m_lastSocketError = error;
    m_connected = false;
    if (OnSessionClosed) OnSessionClosed(this, error);
    return;
  }
  if (m_connected) {
    m_connected = false;
    if (m_state != TFtpState::ftpStateAborting) SetState(TFtpState::ftpStateClosed);
    if (OnSessionClosed) OnSessionClosed(this, error);
  }
  if (m_state != TFtpState::ftpStateAborting) SetState(TFtpState::ftpStateStepReady);
  const bool inTransfer =
      m_replyHandler == TReplyHandler::DownloadFirst || m_replyHandler == TReplyHandler::DownloadFinal ||
      m_replyHandler == TReplyHandler::UploadFirst || m_replyHandler == TReplyHandler::UploadFinal;
  const TFtpDataFailure local = inTransfer ? m_data->Failure() : TFtpDataFailure{};
  if (local.code == 550 && !m_doneFlag && m_state != TFtpState::ftpStateAborting) {
    // A server that hangs up after our side failed to write hides the real cause.
    CloseLocalFile();
    m_data->Close();
    if (error != 0) m_lastSocketError = error;
    MakeUpReply(550, local.text);
  } else if (error != 0) {
    m_lastSocketError = error;
    MakeUpReply(500, "500 Control connection closed. " + SocketErrorText(error));
  } else if (!m_doneFlag && m_state != TFtpState::ftpStateAborting && !m_closeAfterReply &&
             m_requestResult == 0 &&
             (was == TFtpState::ftpStateWaitingWelcome || was == TFtpState::ftpStateWaitingReply)) {
    // The reply that was due never came: that is no success.
    MakeUpReply(500, exception.isEmpty() ? QByteArray("500 Control connection closed.")
                                         : "500 Control connection closed: " + exception);
  }
  FinishRequest(m_requestResult);
}

// ---- Sending ----

bool TCustomFtpCli::BeginCommand(TFtpRequest rqType, TFtpStep step, const QByteArray& cmd,
                                 std::initializer_list<int> codes, bool closeAfterReply) {
  // ABOR, STAT and QUIT skip the ready-and-connected check, so they can be sent while another
  // request is running or after the connection is gone.
  if (cmd != "ABOR" && cmd != "STAT" && cmd != "QUIT" && !CheckReadyAndConnected()) return false;
  if (!m_highLevel) m_requestType = rqType;
  m_currentStep = step;
  m_expectedCodes.fill(0);
  int slot = 0;
  // At most size - 1 codes are kept, so the last slot stays 0 and ends CheckReply's scan. Extra
  // codes are dropped, and an empty list leaves slot 0 at 0, meaning any code below 500 succeeds.
  for (int code : codes) {
    if (slot >= static_cast<int>(m_expectedCodes.size()) - 1) break;
    m_expectedCodes[slot++] = code;
  }
  m_fullResponse.clear();
  m_doneFlag = false;
  m_replyHandler = TReplyHandler::CheckReply;
  m_closeAfterReply = closeAfterReply;
  m_errorMessage.clear();
  SetState(TFtpState::ftpStateWaitingReply);
  SendCommand(cmd);
  return true;
}

// The result of BeginCommand is dropped: a refusal shows only through ReportError.
void TCustomFtpCli::StartCommand(TFtpRequest rqType, const QByteArray& cmd, bool closeAfterReply,
                                 std::initializer_list<int> codes) {
  BeginCommand(rqType, TFtpStep::stepNone, cmd, codes, closeAfterReply);
}

bool TCustomFtpCli::RefuseUnsendable(const QByteArray& cmd) {
  if (!HoldsLineBreakOrNul(cmd)) return false;
  // Whatever an argument came from (a URL, a setting, a caller), it never
  // splits a command line: the operation ends before anything is sent.
  Display("! Command refused: an argument holds CR, LF or NUL");
  m_nextStep = false;
  m_closeAfterReply = false;
  SetFailure(500, kUnsendableCommandText);
  FinishRequest(500);
  return true;
}

// OnCommand may rewrite the command, and the line-break check runs after it, so a rewritten
// command is checked too.
void TCustomFtpCli::SendCommand(QByteArray cmd) {
  if (OnCommand) OnCommand(this, cmd);
  if (RefuseUnsendable(cmd)) return;
  Display("> " + CommandForDisplay(cmd));
  if (m_control->State() == platform::TSocketState::wsConnected) {
    m_control->SendStr(cmd + "\r\n");
    return;
  }
  // No connection: the engine answers itself.
  m_statusCode = cmd == "QUIT" ? 200 : 550;
  m_nextStep = false;
  m_closeAfterReply = false;
  m_connected = false;
  m_requestResult = m_statusCode;
  m_lastResponse = QByteArray::number(m_statusCode) + " not connected";
  if (m_statusCode == 550) {
    SetErrorMessageIfEmpty();
    FinishRequest(550);
  } else {
    FinishRequest(0);
  }
}

// ---- Reading replies ----

void TCustomFtpCli::ControlDataAvailable() {
  // Remembers the session so the loop can stop when a handler closes or reopens the connection.
  const std::uint64_t session = m_controlSession;
  if (m_reader.Room() <= 0) {
    FailOnBadReply("Reply line longer than " + QByteArray::number(TFtpReplyReader::kBufferSize - 1) +
                   " bytes");
    return;
  }
  const std::int64_t got = m_control->Receive(m_reader.Space(), m_reader.Room());
  if (got <= 0) return;
  m_reader.Commit(static_cast<int>(got));
  for (;;) {
    QByteArray line;
    // With ftpAcceptLF a bare LF also ends a line.
    const TFtpReplyReader::TResult result = m_reader.NextLine((m_options & ftpAcceptLF) != 0, line);
    if (result == TFtpReplyReader::TResult::None) return;
    if (result == TFtpReplyReader::TResult::TooLong) {
      FailOnBadReply("Reply line longer than " + QByteArray::number(TFtpReplyReader::kBufferSize - 1) +
                     " bytes");
      return;
    }
    m_lastResponse = line;
    if (m_fullResponse.size() < kFullResponseCap) m_fullResponse += line + "\r\n";
    if (OnResponse) OnResponse(this);
    // The same check as after dispatching, since OnResponse may close the session too.
    if (session != m_controlSession) return;
    if (LogEnabled(loProtSpecDump)) Log(loProtSpecDump, ">|" + line + "|\r\n");
    DispatchLine(line);
    // The connection may have closed, or another begun, meanwhile.
    if (session != m_controlSession) return;
  }
}

void TCustomFtpCli::FailOnBadReply(const QByteArray& why) {
  // The reply stream cannot be followed any further: the connection goes.
  m_reader.Clear();
  Display("! " + why);
  // Only a request still open takes the made-up 500; aborting the control socket drops the rest of
  // the stream.
  if (!m_doneFlag) MakeUpReply(500, "500 " + why);
  m_control->Abort();
}

// While waiting for the welcome or a reply, lines without a code are shown, and "NNN-" lines wait
// for the final line. The final line goes to HandleWelcome or the reply handler. FEAT and MLST
// lines are examined before anything else. Other states only show lines.
void TCustomFtpCli::DispatchLine(const QByteArray& line) {
  int code = 0;
  char next = 0;
  switch (m_state) {
    case TFtpState::ftpStateWaitingWelcome:
      Display("< " + line);
      if (!StartsWithDigit(line)) return;
      if (!ParseReplyCode(line, code, next)) {
        FailOnBadReply("Invalid reply code: " + line.left(64));
        return;
      }
      m_statusCode = code;
      if (next == '-') return;
      HandleWelcome();
      return;
    case TFtpState::ftpStateWaitingReply:
      if (m_currentStep == TFtpStep::stepFeat || m_currentStep == TFtpStep::stepMlst)
        ExamineFeatureLine(line);
      if (!StartsWithDigit(line)) {
        Display("< " + line);
        return;
      }
      if (!ParseReplyCode(line, code, next)) {
        FailOnBadReply("Invalid reply code: " + line.left(64));
        return;
      }
      m_statusCode = code;
      if (next == '-') {
        Display("< " + line);
        return;
      }
      CallReplyHandler();
      return;
    default:
      Display("< " + line);
      return;
  }
}

// 220 opens the session. Any other code, such as 421, becomes the result and the socket is closed;
// ControlSessionClosed then finds the result set and ends the request with 421.
void TCustomFtpCli::HandleWelcome() {
  if (m_statusCode == 220) {
    SetState(TFtpState::ftpStateConnected);
    if (OnSessionConnected) OnSessionConnected(this, 0);
    FinishRequest(0);
    return;
  }
  SetErrorMessageIfEmpty();
  m_requestResult = m_statusCode;
  m_control->Close();  // the close handling ends the request with the code
}

// FEAT lines add to the feature bits and MLST facts; for MLST only a space-indented line after a
// "250-" opening line is kept as the fact line.
void TCustomFtpCli::ExamineFeatureLine(const QByteArray& line) {
  if (m_currentStep == TFtpStep::stepFeat) {
    m_features |= FeatureFromLine(line, m_mlstFacts);
  } else if (line.startsWith(' ') && m_statusCode == 250) {
    m_mlstFactLine = line.trimmed();
  }
}

void TCustomFtpCli::CallReplyHandler() {
  switch (m_replyHandler) {
    case TReplyHandler::None:
      ReportError("Program error: FNext is nil");
      return;
    case TReplyHandler::CheckReply:
      CheckReply();
      return;
    case TReplyHandler::DownloadFirst:
      DownloadFirstReply();
      return;
    case TReplyHandler::DownloadFinal:
      DownloadFinalReply();
      return;
    case TReplyHandler::UploadFirst:
      UploadFirstReply();
      return;
    case TReplyHandler::UploadFinal:
      UploadFinalReply();
      return;
  }
}

// Judges a final reply: success when the code is in the expected list, or below 500 when the list
// is empty. It then stores the step's parsed result and either ends the request or, for a closing
// command, closes the connection.
void TCustomFtpCli::CheckReply() {
  Display("< " + m_lastResponse);
  int code = 0;
  char next = 0;
  if (!StartsWithDigit(m_lastResponse) || !ParseReplyCode(m_lastResponse, code, next)) return;
  m_statusCode = code;
  if (next == '-') return;

  bool success = false;
  // Example: expected {227} and reply 200 fails with result 200; with no expected codes, 200
  // succeeds and 550 fails.
  if (m_expectedCodes[0] != 0) {
    for (int expected : m_expectedCodes) {
      if (expected == 0) break;
      if (expected == code) {
        success = true;
        break;
      }
    }
  } else {
    success = code < 500;
  }
  if (m_currentStep == TFtpStep::stepRest) m_restRefused = !success;
  if (success) {
    m_requestResult = 0;
  } else {
    m_requestResult = code;
    SetErrorMessageIfEmpty();
  }
  // A 227 or 229 reply in passive mode is kept whole, and PassiveReady survives FinishRequest's
  // move to the next step.
  if (UsesPassive() && (code == 227 || code == 229)) {
    SetState(TFtpState::ftpStatePassiveReady);
    m_passiveReply = m_lastResponse;
  }
  // MODE Z answered with 200 turns compression on until the next OpenAsync resets it.
  if (m_currentStep == TFtpStep::stepModeZ && code == 200) m_compressed = true;
  if (m_requestResult == 0) {
    switch (m_currentStep) {
      case TFtpStep::stepSize:
        m_sizeResult = ParseSizeReply(m_lastResponse);
        break;
      case TFtpStep::stepCwd:
      case TFtpStep::stepMkd:
      case TFtpStep::stepPwd:
      case TFtpStep::stepCDup:
        m_dirResult = ParseQuotedDirectory(m_lastResponse);
        break;
      case TFtpStep::stepMdtm:
        ParseMdtmReply(m_lastResponse, m_remoteFileTime);
        break;
      case TFtpStep::stepMd5:
        ParseMd5Reply(m_lastResponse, m_md5FileName, m_md5Result);
        break;
      default:
        break;
    }
  }
  if (m_closeAfterReply) {
    // QUIT: nothing more is read of this session; the close handling ends the request.
    m_reader.Clear();
    m_control->Close();
    return;
  }
  FinishRequest(m_requestResult);
}

// ---- Aborting ----

void TCustomFtpCli::Abort() {
  // Ends whatever runs at once: a running request fails with 426, both connections and the local
  // file are closed, and the client is left Ready and disconnected.
  Log(loProtSpecInfo, "! Aborting");
  const bool running = !m_doneFlag || m_highLevel;
  // Aborting is set before the sockets close, so close handling that runs meanwhile leaves the
  // state alone and skips the missing-reply and local-failure outcomes.
  SetState(TFtpState::ftpStateAborting);
  CloseLocalFile();
  if (running) SetFailure(426, "426 Operation aborted.");
  m_control->Abort();
  m_data->Abort();
  // A request whose connection was not open yet (a host lookup) ends here.
  if (!m_doneFlag) FinishRequest(426);
  m_connected = false;
  SetState(TFtpState::ftpStateReady);
}

}  // namespace ftp
