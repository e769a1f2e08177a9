// Transfers of TCustomFtpCli: the port step, the data steps and the replies
// that frame a transfer. The data side itself is TFtpDataConnection.
#include <QFile>

#include <cerrno>

#include "ftp/FtpCli.h"
#include "ftp/FtpDataConnection.h"
#include "ftp/FtpText.h"
#include "platform/net/AddressList.h"

namespace ftp {
namespace {

using S = TFtpStep;
using TDirection = TFtpDataConnection::TDirection;

// A positive preliminary reply, one that opens a transfer, is any code from 150 to 159, or 125.
bool IsPositivePreliminary(int code) { return code / 10 == 15 || code == 125; }

}  // namespace

// ---- Port step ----

bool TCustomFtpCli::UsesSocks() const {
  return m_connectionType == TFtpConnectionType::ftpSocks4 ||
         m_connectionType == TFtpConnectionType::ftpSocks4A ||
         m_connectionType == TFtpConnectionType::ftpSocks5;
}

// Uses the peer's address as the control socket reports it. With a SOCKS connection type, or when
// the peer name can't be read, it uses the control connection's configured address instead.
QByteArray TCustomFtpCli::DataServerAddress() const {
  QByteArray peer;
  int peerPort = 0;
  if (UsesSocks() || !m_control->GetPeerName(peer, peerPort)) return m_control->Addr();
  return peer;
}

bool TCustomFtpCli::ControlUsesIpv6() const {
  // An IPv4 peer of an IPv6 socket shows as "::ffff:a.b.c.d" and stays with PASV and PORT.
  const platform::TAddress server = platform::NumericAddress(DataServerAddress());
  return server.family == AF_INET6 && !server.text.startsWith("::ffff:");
}

// A SOCKS connection type forces passive mode even when m_passive is false.
bool TCustomFtpCli::UsesPassive() const { return m_passive || UsesSocks(); }

void TCustomFtpCli::PortAsync() {
  // The data socket is only touched once the client may start a request.
  if (!CheckReadyAndConnected()) return;
  // The data side is prepared for upload only when the queued steps hold STOR or APPE and none of
  // RETR, LIST or MLSD.
  const bool upload = (m_steps.Contains(S::stepPut) || m_steps.Contains(S::stepAppend)) &&
                      !m_steps.Contains(S::stepGet) && !m_steps.Contains(S::stepDir) &&
                      !m_steps.Contains(S::stepMlsd);
  m_data->PreparePort(upload ? TDirection::Upload : TDirection::Download);
  QByteArray cmd;
  if (UsesPassive()) {
    if (!m_passive) Display("! No active mode with a SOCKS connection type: using PASV");
    cmd = ControlUsesIpv6() ? "EPSV" : "PASV";
  } else {
    // Only the server of the control connection may connect to the data port,
    // which listens on the address the control connection uses and no other.
    QByteArray peer;
    int peerPort = 0;
    m_control->GetPeerName(peer, peerPort);
    QByteArray local;
    int localPort = 0;
    m_control->GetSockName(local, localPort);
    int port = 0;
    // A nonzero start or end selects a port range. When both are zero, the system picks the port.
    if (m_dataPortRangeStart != 0 || m_dataPortRangeEnd != 0) {
      if (m_dataPortRangeEnd < m_dataPortRangeStart) {
        ReportError("DataPortRangeEnd must be greater than DataPortRangeStart");
        return;
      }
      // m_nextActivePort persists across transfers. When it lies outside the range, it restarts at
      // the range start.
      if (m_nextActivePort < m_dataPortRangeStart || m_nextActivePort > m_dataPortRangeEnd) {
        m_nextActivePort = m_dataPortRangeStart;
      }
      // first marks where the search began, so that a full cycle can be detected. With range
      // 5000..5002 and 5001 next, busy ports lead to 5002, then 5000, and the search stops with an
      // error on reaching 5001 again.
      const unsigned first = m_nextActivePort;
      for (;;) {
        try {
          m_data->Listen(local, QByteArray::number(m_nextActivePort), peer);
          break;
        } catch (const platform::ESocketException&) {
          const int error = m_data->Socket()->LastError();
          // Only an address-in-use error moves on to the next port. Any other bind failure ends
          // the request.
          if (error != EADDRINUSE) {
            ReportError("Data connection winsock.bind failed, error #" + QByteArray::number(error));
            return;
          }
          m_nextActivePort =
              m_nextActivePort >= m_dataPortRangeEnd ? m_dataPortRangeStart : m_nextActivePort + 1;
          if (m_nextActivePort == first) {
            ReportError("All ports in DataPortRange are in use");
            return;
          }
        }
      }
      port = static_cast<int>(m_nextActivePort);
      // Advances past the bound port, wrapping at the range end, so the next transfer starts with
      // a different port.
      m_nextActivePort = m_nextActivePort >= m_dataPortRangeEnd ? m_dataPortRangeStart : m_nextActivePort + 1;
    } else {
      try {
        m_data->Listen(local, "0", peer);
      } catch (const platform::ESocketException&) {
        ReportError("Data connection winsock.bind failed, error #" +
                    QByteArray::number(m_data->Socket()->LastError()));
        return;
      }
      // Port "0" asks the system for a free port, which is read back here after the listen.
      port = m_data->ListeningPort();
    }
    // An IPv6 control connection gets EPRT with the local address. Otherwise PORT is sent,
    // carrying 127,0,0,1 when the peer is 127.0.0.1.
    cmd = ControlUsesIpv6() ? EprtCommand(local, port) : PortCommand(local, peer == "127.0.0.1", port);
  }
  // 200 answers PORT or EPRT, 227 answers PASV and 229 answers EPSV.
  BeginCommand(TFtpRequest::ftpPortAsync, S::stepPort, cmd, {200, 227, 229});
}

// ---- Data steps ----

void TCustomFtpCli::SendRetrAsync() { StartDataStep(TFtpRequest::ftpGetAsync, S::stepGet); }
void TCustomFtpCli::SendListAsync() { StartDataStep(TFtpRequest::ftpDirAsync, S::stepDir); }
void TCustomFtpCli::SendNlstAsync() { StartDataStep(TFtpRequest::ftpLsAsync, S::stepLs); }
void TCustomFtpCli::SendMlsdAsync() { StartDataStep(TFtpRequest::ftpMlsdAsync, S::stepMlsd); }
void TCustomFtpCli::SendStorAsync() { StartUploadStep(TFtpRequest::ftpPutAsync, S::stepPut); }
void TCustomFtpCli::SendAppeAsync() { StartUploadStep(TFtpRequest::ftpAppendAsync, S::stepAppend); }

QByteArray TCustomFtpCli::DataCommandLine() const {
  // Without a host file name the bare verb is sent, for example "LIST". With one, the name follows
  // a space: "LIST pub".
  return m_hostFileName.isEmpty() ? m_dataCommand : m_dataCommand + ' ' + m_hostFileName;
}

void TCustomFtpCli::StartDataStep(TFtpRequest rqType, TFtpStep step) {
  const QByteArray name = step == S::stepDir    ? "LIST"
                          : step == S::stepLs   ? "NLST"
                          : step == S::stepMlsd ? "MLSD"
                                                : "RETR";
  if (!CheckIdle()) return;
  if (!m_connected) {
    ReportError(name + ": not connected");
    return;
  }
  if (m_localFileName.isEmpty() && !m_displayFileFlag && !m_downloadSink) {
    ReportError("LocalFileName empty");
    return;
  }
  // In high-level mode, the request type already set for the whole sequence is kept.
  if (!m_highLevel) m_requestType = rqType;
  m_currentStep = step;
  m_dataCommand = name;
  ++m_transferSerial;
  // Both flags are cleared so that values left by a previous transfer neither satisfy EndCheck nor
  // trip the guard in DataConnected.
  m_finalReplySeen = false;
  m_doneFlag = false;
  // Refused before the local file is made, so a refusal leaves it untouched.
  if (RefuseUnsendable(DataCommandLine())) return;
  m_data->SetBandwidth((m_options & ftpBandwidthControl) != 0, m_bandwidthLimit, m_bandwidthSampling);
  m_data->BeginTransfer(TDirection::Download, m_displayFileFlag);
  m_data->SetConvertLineEnds(m_type == 'A' && !m_displayFileFlag);
  // The size limit applies only to a binary RETR whose size was announced, and never in display
  // mode.
  if (step == S::stepGet && m_type == 'I' && m_announcedSize >= 0 && !m_displayFileFlag) {
    m_data->LimitToFileSize(m_announcedSize, m_resumeAt);
  }
  if (m_displayFileFlag) {
    // Display mode sets no sink and opens no local file.
    m_data->SetDownloadSink(nullptr);
  } else {
    m_data->SetDownloadSink(m_downloadSink, m_downloadPipeSink);
  }
  if (!m_displayFileFlag && !m_downloadSink) {
    QByteArray error;
    if (!m_data->OpenDownloadFile(QFile::decodeName(m_localFileName), m_resumeAt, m_compressed, error)) {
      // The resume-position error is already complete text. Other errors get the local file name
      // put in front.
      FailTransfer(550, error == "Unable to set resume position in local file"
                            ? error
                            : "Unable to open local file " + m_localFileName + ": " + error);
      return;
    }
  }
  // A passive download connects before the command goes out. If that fails, ConnectPassiveData has
  // already finished the request.
  if (UsesPassive() && !ConnectPassiveData()) return;
  SetState(TFtpState::ftpStateWaitingReply);
  m_replyHandler = TReplyHandler::DownloadFirst;
  SendCommand(DataCommandLine());
}

void TCustomFtpCli::StartUploadStep(TFtpRequest rqType, TFtpStep step) {
  if (!CheckIdle()) return;
  if (!m_connected) {
    ReportError("STOR/APPE: not connected");
    return;
  }
  if (m_localFileName.isEmpty()) {
    ReportError("LocalFileName empty");
    return;
  }
  if (!m_highLevel) m_requestType = rqType;
  m_currentStep = step;
  m_dataCommand = step == S::stepAppend ? "APPE" : "STOR";
  ++m_transferSerial;
  m_finalReplySeen = false;
  m_uploadStarted = false;
  m_doneFlag = false;
  // This check runs before the application is asked and before the local file is opened.
  if (RefuseUnsendable(m_dataCommand + ' ' + m_hostFileName)) return;
  bool cancel = false;
  // The handler may set cancel to stop the upload before any file is opened. The request then ends
  // with 426.
  if (OnReadyToTransmit) OnReadyToTransmit(this, cancel);
  if (cancel) {
    SetFailure(426, "426 Transmit cancelled by application");
    Display("! " + m_errorMessage);
    m_data->Close();
    FinishRequest(426);
    return;
  }
  m_data->SetBandwidth((m_options & ftpBandwidthControl) != 0, m_bandwidthLimit, m_bandwidthSampling);
  m_data->BeginTransfer(TDirection::Upload, false);
  QByteArray error;
  if (!m_data->OpenUploadFile(QFile::decodeName(m_localFileName), m_resumeAt, m_compressed, error)) {
    FailTransfer(550, error.startsWith("Unable to set") || error.startsWith("Failed to Compress")
                          ? error
                          : "Unable to open local file " + m_localFileName + ": " + error);
    return;
  }
  SetState(TFtpState::ftpStateWaitingReply);
  m_replyHandler = TReplyHandler::UploadFirst;
  // DataConnected sends STOR or APPE once the connection is up, provided m_uploadStarted is still
  // false.
  if (UsesPassive()) {
    // The command goes out once the data connection is up.
    ConnectPassiveData();
    return;
  }
  SendCommand(m_dataCommand + ' ' + m_hostFileName);
}

// Stores the code and text as the last reply and closes both the data socket and the local file.
// It then finishes the request with that code.
void TCustomFtpCli::FailTransfer(int code, const QByteArray& text) {
  m_lastResponse = text;
  m_statusCode = code;
  SetErrorMessageIfEmpty();
  m_data->Close();
  CloseLocalFile();
  m_requestResult = code;
  FinishRequest(code);
}

bool TCustomFtpCli::ConnectPassiveData() {
  TPassiveReply reply;
  // A 229 reply yields only the port.
  if (m_passiveReply.startsWith("229")) {
    // An extended reply names only the port: the address is the control connection's.
    reply.port = ParseExtendedPassiveReply(m_passiveReply);
    reply.address = DataServerAddress();
  }
  // A port of 0, from a 227 reply or an unusable 229, falls back to ParsePassiveReply. Only the
  // first 200 bytes of a bad reply go into the error text.
  if (reply.port == 0 && !ParsePassiveReply(m_passiveReply, reply)) {
    FailTransfer(550, "550 Invalid passive reply: " + m_passiveReply.left(200));
    return false;
  }
  // The server of the control connection is the one that sends the data,
  // whatever address its reply names.
  const QByteArray target = DataServerAddress();
  const QByteArray port = QByteArray::number(reply.port);
  Display(reply.address == target ? "! Passive data connection to " + target + ':' + port
                                  : "! Passive reply names " + reply.address + ':' + port +
                                        "; data connection to the server at " + target + ':' + port);
  try {
    m_data->ConnectPassive(target, reply.port, m_localAddr);
  } catch (const std::exception& e) {
    m_lastSocketError = m_data->Socket()->LastError();
    FailTransfer(550, "550 " + ExceptionClassName(e) + ": " + e.what());
    return false;
  }
  return true;
}

void TCustomFtpCli::DataConnected(int error) {
  // Once the request is done, a late connect result is ignored.
  if (m_doneFlag) return;
  if (error != 0) {
    m_lastSocketError = error;
    // The error text below carries only the number; the display says what it means.
    Display("! Data connection failed: " + platform::WSocketErrorDesc(error));
    FailTransfer(550, "Unable to establish data connection, error #" + QByteArray::number(error));
    return;
  }
  // A passive upload sends its command once connected.
  if (UsesPassive() && m_replyHandler == TReplyHandler::UploadFirst && !m_uploadStarted) {
    SendCommand(m_dataCommand + ' ' + m_hostFileName);
  }
}

void TCustomFtpCli::DataClosed() {
  // A close error is recorded before EndCheck runs, which finishes the transfer if the final reply
  // has also arrived.
  if (m_data->CloseError() != 0) m_lastSocketError = m_data->CloseError();
  EndCheck();
}

// ---- Replies that frame a transfer ----

void TCustomFtpCli::DownloadFirstReply() {
  Display("< " + m_lastResponse);
  // A 125 or 15x reply means data follows. The next reply is then treated as final, and local data
  // handling begins.
  if (IsPositivePreliminary(m_statusCode)) {
    m_replyHandler = TReplyHandler::DownloadFinal;
    m_data->BeginLocalData();
    return;
  }
  // A refused download drops its resume offset.
  m_resumeAt = 0;
  FailFirstReply();
}

void TCustomFtpCli::UploadFirstReply() {
  Display("< " + m_lastResponse);
  if (IsPositivePreliminary(m_statusCode)) {
    m_replyHandler = TReplyHandler::UploadFinal;
    m_uploadStarted = true;
    // The upload's data is sent on the posted SendData notice, and only after the positive
    // preliminary reply.
    PostNotice(TNotice::SendData);
    return;
  }
  FailFirstReply();
}

void TCustomFtpCli::FailFirstReply() {
  SetErrorMessageIfEmpty();
  m_replyHandler = TReplyHandler::None;
  m_data->Close();
  CloseLocalFile();
  m_requestResult = m_statusCode;
  FinishRequest(m_requestResult);
}

void TCustomFtpCli::DownloadFinalReply() {
  Display("< " + m_lastResponse);
  const int code = m_statusCode;
  // A second preliminary reply is not the end of the transfer.
  if (code / 100 == 1) return;
  if (code == 226 || code == 250) {
    m_finalReplySeen = true;
    EndCheck();
    return;
  }
  FailFinalReply("! RETR/LIST/NLST Failed");
}

void TCustomFtpCli::UploadFinalReply() {
  Display("< " + m_lastResponse);
  const int code = m_statusCode;
  // As with downloads, a 1xx reply here is skipped and the final handler stays in place.
  if (code / 100 == 1) return;
  if (code == 226 || code == 250) {
    m_finalReplySeen = true;
    EndCheck();
    return;
  }
  FailFinalReply("! STOR Failed");
}

void TCustomFtpCli::FailFinalReply(const QByteArray& note) {
  const TFtpDataFailure local = m_data->Failure();
  CloseLocalFile();
  m_data->Close();
  Display(note);
  // A local failure with code 550 or kFtpTooMuchData replaces the server's reply text, and the
  // status becomes 550.
  if (local.code == 550 || local.code == kFtpTooMuchData) {
    // The local file's trouble, or the data's excess, is what the user must learn of.
    m_lastResponse = local.text;
    m_statusCode = 550;
  }
  SetErrorMessageIfEmpty();
  m_requestResult = m_statusCode;
  FinishRequest(m_requestResult);
}

void TCustomFtpCli::EndCheck() {
  Log(loProtSpecDump, "! Next3GetAsync");
  // The transfer ends only once a 226 or 250 reply has been seen and the data connection has
  // closed. EndCheck is called from both sides, so whichever comes second finishes the request.
  // m_doneFlag stops any call after that.
  if (m_doneFlag || !m_finalReplySeen || !m_data->Closed()) return;
  Display("! " + m_data->Statistics());
  // The resume offset is cleared on every completed transfer, whether it succeeded or not.
  m_resumeAt = 0;
  const TFtpDataFailure failure = m_data->Failure();
  if (failure.code != 0) {
    // The server may call it complete; the data that arrived says otherwise.
    m_lastResponse = failure.text;
    m_statusCode = failure.code;
    SetErrorMessageIfEmpty();
    m_requestResult = failure.code;
    FinishRequest(failure.code);
    return;
  }
  // A result of 0 marks success.
  m_requestResult = 0;
  FinishRequest(0);
}

void TCustomFtpCli::CloseLocalFile() { m_data->CloseLocalFile(); }

bool TCustomFtpCli::Progress() {
  bool abort = false;
  // The count reported includes the resume offset: 1000 bytes moved after resuming at 4000 are
  // reported as 5000.
  if (OnProgress) OnProgress(this, m_data->ByteCount() + m_resumeAt, abort);
  if (!abort) return true;
  // An abort from OnProgress stops the data side and returns false to the caller.
  Display("! Abort requested");
  m_data->StopOnRequest();
  return false;
}

}  // namespace ftp
