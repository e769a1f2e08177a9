#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include "ftp/DownloadSink.h"
#include "ftp/FtpReply.h"
#include "platform/net/WSocket.h"

namespace platform {
class NoticeWindow;
}  // namespace platform

namespace ftp {

class TFtpDataConnection;

// The code of a download that failed because the server sent more than the
// size it had announced.
inline constexpr int kFtpTooMuchData = 552;

enum class TFtpState {
  ftpStateClosed,          // control connection just closed
  ftpStateReady,           // no request running
  ftpStateStepReady,       // between two steps, or after the control connection closed
  ftpStateResolving,       // host name lookup running
  ftpStateConnected,       // welcome received
  ftpStateAborting,        // Abort in progress
  ftpStateWaitingWelcome,  // connect issued, waiting for the welcome
  ftpStateWaitingReply,    // command sent, waiting for its reply
  ftpStatePassiveReady     // 227 reply to PASV received
};

// Option flags; Options() is a set of them.
enum TFtpOption : unsigned {
  ftpAcceptLF = 1u << 0,          // a lone LF ends a reply line
  ftpNoAutoResumeAt = 1u << 1,    // REST takes ResumeAt as set, not from the local file's size
  ftpWaitUsingSleep = 1u << 2,    // the blocking wait yields instead of waiting for events
  ftpBandwidthControl = 1u << 3,  // throttle the data connection to BandwidthLimit
};

// Sharing requested for the local file. Linux has no mandatory sharing: the
// value is kept (as its sharing bits) and reported, and the file is opened
// the same way for every mode.
enum class TFtpShareMode {
  ftpShareCompat,
  ftpShareExclusive,
  ftpShareDenyWrite,
  ftpShareDenyRead,
  ftpShareDenyNone
};

enum class TFtpConnectionType { ftpDirect, ftpProxy, ftpSocks4, ftpSocks4A, ftpSocks5 };

enum class TFtpRequest {
  ftpNone,
  ftpOpenAsync,
  ftpUserAsync,
  ftpPassAsync,
  ftpCwdAsync,
  ftpConnectAsync,
  ftpReceiveAsync,
  ftpDirAsync,
  ftpLsAsync,
  ftpPortAsync,
  ftpGetAsync,
  ftpDirectoryAsync,
  ftpListAsync,
  ftpSystemAsync,
  ftpSystAsync,
  ftpQuitAsync,
  ftpAbortXferAsync,
  ftpSizeAsync,
  ftpPutAsync,
  ftpAppendAsync,
  ftpFileSizeAsync,
  ftpRqAbort,
  ftpMkdAsync,
  ftpRmdAsync,
  ftpRenameAsync,
  ftpDeleAsync,
  ftpRenAsync,
  ftpRenToAsync,
  ftpRenFromAsync,
  ftpDeleteAsync,
  ftpMkdirAsync,
  ftpRmdirAsync,
  ftpPwdAsync,
  ftpQuoteAsync,
  ftpCDupAsync,
  ftpDoQuoteAsync,
  ftpTransmitAsync,
  ftpTypeSetAsync,
  ftpRestAsync,
  ftpRestGetAsync,
  ftpRestartGetAsync,
  ftpRestPutAsync,
  ftpRestartPutAsync,
  ftpMlsdAsync,
  ftpFeatAsync,
  ftpMlstAsync,
  ftpMdtmAsync,
  ftpMdtmyyAsync,
  ftpAuthAsync,
  ftpMfmtAsync,
  ftpMd5Async,
  ftpAccountAsync,
  ftpProtAsync,
  ftpPbszAsync,
  ftpModeZAsync,
  ftpOptsAsync,
  ftpCccAsync
};

// The steps of multi-step operations, one per kind of command.
enum class TFtpStep {
  stepNone,
  stepOpen,
  stepUser,
  stepPass,
  stepAcct,
  stepCwd,
  stepTypeSet,
  stepPort,
  stepRest,
  stepGet,
  stepSize,
  stepQuit,
  stepMkd,
  stepRmd,
  stepRenFrom,
  stepRenTo,
  stepDir,
  stepSyst,
  stepDele,
  stepPwd,
  stepQuote,
  stepPut,
  stepCDup,
  stepLs,
  stepAppend,
  stepAbor,
  stepMlsd,
  stepFeat,
  stepMlst,
  stepMdtm,
  stepMdtmyy,
  stepAuth,
  stepMfmt,
  stepMd5,
  stepProt,
  stepPbsz,
  stepModeZ,
  stepOpts,
  stepCcc
};

// A set of steps.
class TFtpSteps {
 public:
  TFtpSteps() = default;
  TFtpSteps(std::initializer_list<TFtpStep> steps) {
    for (TFtpStep s : steps) Add(s);
  }
  bool Contains(TFtpStep s) const { return (m_bits >> static_cast<int>(s)) & 1u; }
  void Add(TFtpStep s) { m_bits |= std::uint64_t{1} << static_cast<int>(s); }
  void Remove(TFtpStep s) { m_bits &= ~(std::uint64_t{1} << static_cast<int>(s)); }
  bool Empty() const { return m_bits == 0; }
  void Clear() { m_bits = 0; }

 private:
  std::uint64_t m_bits = 0;
};

// Raised for misuse (a request on a busy client, a missing setting), by
// ReportError when OnError is not assigned.
class FtpException : public std::runtime_error {
  using runtime_error::runtime_error;
};

// The name of an exception's class as failure texts show it
// ("ESocketException", "FtpException", "Exception").
QByteArray ExceptionClassName(const std::exception& e);

// Levels of the protocol log.
enum TFtpLogOption : unsigned {
  loProtSpecInfo = 1u << 0,  // notes such as "! Aborting"
  loProtSpecDump = 1u << 1,  // every reply line and the sequencer's notes
};

// Receives the client's protocol log lines.
class TFtpLogger {
 public:
  virtual ~TFtpLogger();
  virtual unsigned LogOptions() const = 0;
  virtual void Log(const QByteArray& line) = 0;
};

// The failure of a command whose argument holds CR, LF or NUL: it is never sent.
inline constexpr const char* kUnsendableCommandText = "500 Command refused: an argument holds CR, LF or NUL";

// The FTP engine: a control connection that sends one command at a time and
// reads its reply, multi-step operations built from such commands, and a
// data connection (TFtpDataConnection) for transfers. It never blocks: each
// operation starts work and returns; the work goes on in socket events and
// in notices it posts to itself, and a request ends with OnRequestDone,
// always delivered from the event loop.
//
// Results keep two kinds of failure apart: RequestResult, StatusCode and the
// reply texts carry FTP reply codes (the server's, or the engine's own 426,
// 500 and 550 when it makes one up), and LastSocketError the system error
// number of a failed lookup, connection or transfer.
class TCustomFtpCli : public QObject {
  Q_OBJECT
 public:
  static constexpr int kFullResponseCap = 65536;
  // How long QUIT waits for its reply before the connection is closed anyway.
  static constexpr int kQuitReplyWaitMs = 1000;

  explicit TCustomFtpCli(QObject* parent = nullptr);
  // Takes the control and data sockets in place of the client's own.
  TCustomFtpCli(std::unique_ptr<platform::TWSocket> control, std::unique_ptr<platform::TWSocket> data,
                QObject* parent = nullptr);
  // Closes the local file and both connections; nothing of the client runs later.
  ~TCustomFtpCli() override;

  // ---- Properties ----
  bool MultiThreaded() const { return m_multiThreaded; }
  void SetMultiThreaded(bool v) { m_multiThreaded = v; }  // stored only
  QByteArray HostName() const { return m_hostName; }
  void SetHostName(const QByteArray& v) { m_hostName = v; }
  QByteArray Port() const { return m_port; }
  void SetPort(const QByteArray& v) { m_port = v; }
  unsigned DataPortRangeStart() const { return m_dataPortRangeStart; }
  void SetDataPortRangeStart(unsigned v);  // 0..65535, else ReportError
  unsigned DataPortRangeEnd() const { return m_dataPortRangeEnd; }
  void SetDataPortRangeEnd(unsigned v);
  QByteArray LocalAddr() const { return m_localAddr; }
  void SetLocalAddr(const QByteArray& v) { m_localAddr = v; }
  QByteArray UserName() const { return m_userName; }
  void SetUserName(const QByteArray& v) { m_userName = v; }
  QByteArray PassWord() const { return m_passWord; }
  void SetPassWord(const QByteArray& v) { m_passWord = v; }
  QByteArray Account() const { return m_account; }
  void SetAccount(const QByteArray& v) { m_account = v; }
  QByteArray HostDirName() const { return m_hostDirName; }
  void SetHostDirName(const QByteArray& v) { m_hostDirName = v; }
  QByteArray HostFileName() const { return m_hostFileName; }
  void SetHostFileName(const QByteArray& v) { m_hostFileName = v; }
  QByteArray LocalFileName() const { return m_localFileName; }
  void SetLocalFileName(const QByteArray& v) { m_localFileName = v; }
  bool DisplayFileFlag() const { return m_displayFileFlag; }
  void SetDisplayFileFlag(bool v) { m_displayFileFlag = v; }
  bool Binary() const { return m_type == 'I'; }
  void SetBinary(bool v) { m_type = v ? 'I' : 'A'; }
  QByteArray ErrorMessage() const { return m_errorMessage; }
  TFtpShareMode ShareMode() const;
  void SetShareMode(TFtpShareMode v);
  int ShareModeBits() const { return m_shareBits; }
  unsigned Options() const { return m_options; }
  void SetOptions(unsigned v) { m_options = v; }
  TFtpConnectionType ConnectionType() const { return m_connectionType; }
  // Refused (ReportError "FTP component connected") while connected.
  void SetConnectionType(TFtpConnectionType v);
  QByteArray ProxyServer() const { return m_proxyServer; }
  void SetProxyServer(const QByteArray& v) { m_proxyServer = v; }
  QByteArray ProxyPort() const { return m_proxyPort; }
  void SetProxyPort(const QByteArray& v) { m_proxyPort = v; }
  // Forwarded to both sockets; read back from the control socket.
  QByteArray SocksServer() const;
  void SetSocksServer(const QByteArray& v);
  QByteArray SocksPort() const;
  void SetSocksPort(const QByteArray& v);
  QByteArray SocksUserCode() const;
  void SetSocksUserCode(const QByteArray& v);
  QByteArray SocksPassword() const;
  void SetSocksPassword(const QByteArray& v);
  TFtpLogger* Logger() const { return m_logger; }
  void SetLogger(TFtpLogger* logger) { m_logger = logger; }  // not owned
  int BandwidthLimit() const { return m_bandwidthLimit; }
  void SetBandwidthLimit(int v) { m_bandwidthLimit = v; }
  int BandwidthSampling() const { return m_bandwidthSampling; }
  void SetBandwidthSampling(int v) { m_bandwidthSampling = v; }
  // PASV instead of PORT; switched on by the proxy and SOCKS connection types,
  // and the SOCKS types use PASV even when it is switched off again.
  bool Passive() const { return m_passive; }
  void SetPassive(bool v) { m_passive = v; }
  // Offset of the local file at which a download continues (0: a new file).
  std::int64_t ResumeAt() const { return m_resumeAt; }
  void SetResumeAt(std::int64_t v) { m_resumeAt = v; }
  // The size the server gave for the file that RETR fetches next (-1: none).
  // A binary download then takes no byte past it: more data fails the
  // transfer with 552 at once.
  // Downloads hand their bytes to this sink instead of writing LocalFileName
  // (empty: the file). A sink that answers false ends the transfer (426), so a
  // caller that wants only part of a file stops after it. `fromPipe` takes
  // them straight from a pipe where they can go that way (see
  // TFtpDataConnection::SetDownloadSink).
  void SetDownloadSink(TDownloadSink sink, TDownloadPipeSink fromPipe = nullptr) {
    m_downloadSink = std::move(sink);
    m_downloadPipeSink = std::move(fromPipe);
  }
  std::int64_t AnnouncedSize() const { return m_announcedSize; }
  void SetAnnouncedSize(std::int64_t v) { m_announcedSize = v; }
  // The last REST of a download was sent and not answered 350: no data was
  // asked for, so nothing reached the local file.
  bool RestRefused() const { return m_restRefused; }
  // Time sent by MFMT and MDTM with a time; read back by MDTM (UTC; a null
  // value means none).
  QDateTime RemoteFileTime() const { return m_remoteFileTime; }
  void SetRemoteFileTime(const QDateTime& v) { m_remoteFileTime = v; }

  // ---- Results ----
  int StatusCode() const { return m_statusCode; }
  QByteArray LastResponse() const { return m_lastResponse; }
  QByteArray FullResponse() const { return m_fullResponse; }
  int RequestResult() const { return m_requestResult; }
  int LastSocketError() const { return m_lastSocketError; }
  TFtpState State() const { return m_state; }
  bool Connected() const { return m_connected; }
  TFtpRequest RequestType() const { return m_requestType; }
  std::int64_t SizeResult() const { return m_sizeResult; }
  std::int64_t ByteCount() const;
  QByteArray DirResult() const { return m_dirResult; }
  QByteArray Md5FileName() const { return m_md5FileName; }
  QByteArray Md5Result() const { return m_md5Result; }
  unsigned Features() const { return m_features; }  // TFtpFeature flags of the last FEAT
  QByteArray MlstFacts() const { return m_mlstFacts; }
  QByteArray MlstFactLine() const { return m_mlstFactLine; }
  bool CompressedMode() const { return m_compressed; }
  QByteArray DnsResult() const { return m_dnsResult; }
  platform::TWSocket* ControlSocket() const { return m_control.get(); }
  platform::TWSocket* DataSocket() const;

  // ---- The control connection ----
  // True when a request may start; otherwise ReportError "FTP component not ready".
  bool CheckIdle();
  // Starts a simple command: `codes` are its success codes (none: any code
  // below 500). `closeAfterReply` closes the control connection once the
  // reply has been judged (QUIT).
  void StartCommand(TFtpRequest rqType, const QByteArray& cmd, bool closeAfterReply,
                    std::initializer_list<int> codes);
  virtual void SendCommand(QByteArray cmd);
  // Reports a usage error through OnError, or raises FtpException with `msg`.
  void ReportError(const QByteArray& msg);

  // ---- Multi-step operations ----
  void StartSequence(TFtpRequest rqType, TFtpSteps steps);

  // ---- Operations (each starts a request; OnRequestDone ends it) ----
  void OpenAsync();
  void UserAsync();
  void PassAsync();
  void AcctAsync();
  void ConnectAsync();
  void QuitAsync();
  // Ends whatever runs at once: both connections closed, state ready. A
  // request that was running ends with 426 "426 Operation aborted.".
  void Abort();
  void GetAsync();
  void SendRetrAsync();
  void ReceiveAsync();
  void PutAsync();
  void SendStorAsync();
  void TransmitAsync();
  void AppendAsync();
  void SendAppeAsync();
  void AppendFileAsync();
  void SendListAsync();
  void DirAsync();
  void SendNlstAsync();
  void LsAsync();
  void TypeSetAsync();
  void TypeBinaryAsync();
  void TypeAsciiAsync();
  void PwdAsync();
  void CwdAsync();
  void CDupAsync();
  void DirectoryAsync();
  void ListAsync();
  void SystAsync();
  void SystemAsync();
  void SizeAsync();
  void FileSizeAsync();
  // FileSizeAsync with TYPE (Binary) before SIZE: servers that follow RFC 3659
  // answer SIZE only in image type, and the type is ASCII after a login.
  void TypedFileSizeAsync();
  void MkdAsync();
  void MkdirAsync();
  void RmdAsync();
  void RmdirAsync();
  void DeleAsync();
  void DeleteAsync();
  void RenFromAsync();
  void RenToAsync();
  void RenAsync();
  void RenameAsync();
  void QuoteAsync();
  void DoQuoteAsync();
  void AbortXferAsync();
  void RestAsync();
  void RestGetAsync();
  void RestartGetAsync();
  void RestPutAsync();
  void RestartPutAsync();
  void SendMlsdAsync();
  void MlsdAsync();
  void MlstAsync();
  void FeatAsync();
  void MdtmAsync();
  void MdtmyyAsync();
  void AuthAsync();
  void ProtAsync();
  void PbszAsync();
  void CccAsync();
  void AuthSequenceAsync();
  void MfmtAsync();
  void Md5Async();
  void ModeZAsync();
  void OptsAsync();
  void PortAsync();

  // ---- Events ----
  std::function<void(TCustomFtpCli*, QByteArray& msg)> OnDisplay;
  std::function<void(TCustomFtpCli*, QByteArray& msg)> OnDisplayFile;
  std::function<void(TCustomFtpCli*, QByteArray& msg)> OnError;
  std::function<void(TCustomFtpCli*, QByteArray& cmd)> OnCommand;
  std::function<void(TCustomFtpCli*)> OnResponse;
  std::function<void(TCustomFtpCli*, int errCode)> OnSessionConnected;
  std::function<void(TCustomFtpCli*, int errCode)> OnSessionClosed;
  std::function<void(TCustomFtpCli*)> OnStateChange;
  std::function<void(TCustomFtpCli*, TFtpRequest rqType, int errCode)> OnRequestDone;
  // Count is the length the local file has reached (ResumeAt + ByteCount).
  std::function<void(TCustomFtpCli*, std::int64_t count, bool& abort)> OnProgress;
  std::function<void(TCustomFtpCli*, bool& cancel)> OnReadyToTransmit;
  std::function<void(TCustomFtpCli*, const std::exception& e, bool& canClose)> OnBgException;

 protected:
  // Fires OnProgress before each block of a transfer; false when the handler
  // asked to abort (the data connection is then closed).
  virtual bool Progress();
  // A failure the engine makes up: LastResponse and ErrorMessage become
  // `text`, StatusCode and RequestResult `code`.
  void SetFailure(int code, const QByteArray& text);
  // False once the client has been destroyed (checked after running events).
  std::shared_ptr<bool> AliveToken() const { return m_alive; }

 private:
  enum class TReplyHandler { None, CheckReply, DownloadFirst, DownloadFinal, UploadFirst, UploadFinal };
  enum class TNotice { RequestDone, SendData };

  void Init();
  void SetState(TFtpState state);
  void Display(const QByteArray& text);
  bool LogEnabled(unsigned level) const;
  void Log(unsigned level, const QByteArray& text);
  void PostNotice(TNotice notice, int code = 0);
  void RunNotice(TNotice notice, int code);
  void SetErrorMessageIfEmpty();
  // Reply-shaped failure made up by the engine: sets LastResponse (the text),
  // StatusCode and RequestResult to `code` and ErrorMessage when it is empty.
  void MakeUpReply(int code, const QByteArray& text);
  void FinishRequest(int errCode);
  // Ends the request with kUnsendableCommandText when `cmd` holds CR, LF or
  // NUL; true when it did.
  bool RefuseUnsendable(const QByteArray& cmd);

  // Control socket events.
  void ControlLookupDone(int error);
  void ControlSessionConnected(int error);
  void ControlDataAvailable();
  void ControlSessionClosed(int error);
  void DispatchLine(const QByteArray& line);
  void FailOnBadReply(const QByteArray& why);
  void HandleWelcome();
  void ExamineFeatureLine(const QByteArray& line);
  void CallReplyHandler();
  void CheckReply();

  // Sequencer.
  void RunNextStep();
  void StartStep(TFtpStep step);
  // StartCommand for a step of the table; false when it was refused.
  bool BeginCommand(TFtpRequest rqType, TFtpStep step, const QByteArray& cmd,
                    std::initializer_list<int> codes, bool closeAfterReply = false);
  // The checks every operation on an open connection makes first.
  bool CheckReadyAndConnected();
  void FailUsage(const QByteArray& msg);
  void RefuseSecure(const char* what);

  // Transfers.
  // PASV for the data connection: asked for, or a SOCKS type, through whose
  // server nothing can listen for the server's connection.
  bool UsesPassive() const;
  bool UsesSocks() const;
  // The data connection's server, as the control connection reaches it: the
  // peer's address, or the target address through a SOCKS server.
  QByteArray DataServerAddress() const;
  // The control connection runs over IPv6: EPSV and EPRT instead of PASV and PORT.
  bool ControlUsesIpv6() const;
  void StartPortStep();
  void StartDataStep(TFtpRequest rqType, TFtpStep step);
  void StartUploadStep(TFtpRequest rqType, TFtpStep step);
  void FailTransfer(int code, const QByteArray& text);
  bool ConnectPassiveData();
  void DataConnected(int error);
  void DataClosed();
  void DownloadFirstReply();
  void DownloadFinalReply();
  void UploadFirstReply();
  void UploadFinalReply();
  void FailFirstReply();
  void FailFinalReply(const QByteArray& note);
  void EndCheck();
  void CloseLocalFile();
  QByteArray DataCommandLine() const;

  // Properties.
  bool m_multiThreaded = false;
  QByteArray m_hostName;
  QByteArray m_port = QByteArrayLiteral("ftp");
  unsigned m_dataPortRangeStart = 0;
  unsigned m_dataPortRangeEnd = 0;
  QByteArray m_localAddr = QByteArrayLiteral("0.0.0.0");
  QByteArray m_userName;
  QByteArray m_passWord;
  QByteArray m_account;
  QByteArray m_hostDirName;
  QByteArray m_hostFileName;
  QByteArray m_localFileName;
  TDownloadSink m_downloadSink;
  TDownloadPipeSink m_downloadPipeSink;
  bool m_displayFileFlag = false;
  char m_type = 'I';
  QByteArray m_errorMessage;
  int m_shareBits = 16;
  unsigned m_options = ftpAcceptLF;
  TFtpConnectionType m_connectionType = TFtpConnectionType::ftpDirect;
  QByteArray m_proxyServer;
  QByteArray m_proxyPort = QByteArrayLiteral("ftp");
  TFtpLogger* m_logger = nullptr;
  int m_bandwidthLimit = 10000;
  int m_bandwidthSampling = 1000;
  bool m_passive = false;
  std::int64_t m_resumeAt = 0;
  std::int64_t m_announcedSize = -1;
  bool m_restRefused = false;
  QDateTime m_remoteFileTime;

  // Results.
  int m_statusCode = 0;
  QByteArray m_lastResponse;
  QByteArray m_fullResponse;
  int m_requestResult = 0;
  int m_lastSocketError = 0;
  TFtpState m_state = TFtpState::ftpStateReady;
  bool m_connected = false;
  TFtpRequest m_requestType = TFtpRequest::ftpNone;
  std::int64_t m_sizeResult = 0;
  QByteArray m_dirResult;
  QByteArray m_md5FileName;
  QByteArray m_md5Result;
  unsigned m_features = 0;
  QByteArray m_mlstFacts;
  QByteArray m_mlstFactLine;
  QByteArray m_dnsResult;

  // The request in progress.
  TReplyHandler m_replyHandler = TReplyHandler::None;
  bool m_closeAfterReply = false;
  std::array<int, 16> m_expectedCodes{};
  bool m_nextStep = false;  // a finished step hands over to the sequencer
  bool m_doneFlag = true;
  bool m_highLevel = false;
  QByteArray m_savedResponse;
  int m_savedCode = -1;
  TFtpReplyReader m_reader;
  QByteArray m_controlException;  // what a handler threw before the control socket was aborted

  // Sequencer.
  TFtpSteps m_steps;
  TFtpStep m_currentStep = TFtpStep::stepNone;
  int m_sequenceCode = 0;
  QByteArray m_usageError;  // set by ReportError while a step starts
  bool m_inStepStart = false;

  // Transfers.
  QByteArray m_passiveReply;
  unsigned m_nextActivePort = 0;
  QByteArray m_dataCommand;
  bool m_finalReplySeen = false;
  bool m_compressed = false;  // MODE Z accepted on this connection
  bool m_uploadStarted = false;

  std::uint64_t m_controlSession = 0;  // counts control connections and closes
  std::uint64_t m_transferSerial = 0;  // counts data steps; a send-data notice carries it
  std::uint64_t m_quitSerial = 0;      // counts QUIT commands; the wait for a reply carries it
  std::shared_ptr<bool> m_alive;
  std::unique_ptr<platform::TWSocket> m_control;
  std::unique_ptr<TFtpDataConnection> m_data;
  std::unique_ptr<platform::NoticeWindow> m_notices;
};

// The blocking client: each blocking call starts an operation and processes
// the application's events until the engine is idle again, or until Timeout
// seconds pass without progress.
class TFtpClient : public TCustomFtpCli {
  Q_OBJECT
 public:
  explicit TFtpClient(QObject* parent = nullptr);
  TFtpClient(std::unique_ptr<platform::TWSocket> control, std::unique_ptr<platform::TWSocket> data,
             QObject* parent = nullptr);

  // Seconds of inactivity allowed to a blocking call; below 1 no limit.
  int Timeout() const { return m_timeout; }
  void SetTimeout(int seconds) { m_timeout = seconds; }

  // The blocking operations; true when the operation succeeded.
  bool FileSize();
  bool TypedFileSize();  // TypedFileSizeAsync
  bool Receive();
  bool RestartGet();
  bool Abort();

  // Runs any operation of the engine blocking: starts it and waits. An
  // exception while it starts gives false.
  bool RunBlocking(void (TCustomFtpCli::*operation)());
  // Processes events until the engine is idle; false after a failure, a
  // time-out ("426 Timeout") or when the application terminates.
  bool WaitForDone();

 protected:
  bool Progress() override;

 private:
  int m_timeout = 15;
  std::int64_t m_deadline = 0;
};

}  // namespace ftp
