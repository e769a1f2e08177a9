// Multi-step operations of TCustomFtpCli: the sequencer and the start
// routine of every operation that runs on the control connection alone.
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <utility>

#include "ftp/FtpCli.h"
#include "ftp/FtpSrvT.h"
#include "ftp/FtpText.h"

namespace ftp {
namespace {

using S = TFtpStep;

// The order in which the sequencer takes the steps of a set.
constexpr TFtpStep kStepOrder[] = {
    S::stepOpen,   S::stepPbsz,  S::stepProt,    S::stepCcc,  S::stepUser, S::stepPass,  S::stepAcct,
    S::stepCwd,    S::stepCDup,  S::stepTypeSet, S::stepPort, S::stepRest, S::stepGet,   S::stepPut,
    S::stepAppend, S::stepDir,   S::stepLs,      S::stepSyst, S::stepMkd,  S::stepRmd,   S::stepRenFrom,
    S::stepRenTo,  S::stepSize,  S::stepDele,    S::stepPwd,  S::stepAbor, S::stepQuote, S::stepQuit,
    S::stepMlsd,   S::stepModeZ, S::stepOpts};

// Open, User, Pass, Acct, Cwd before the given steps and Quit after them.
TFtpSteps Around(std::initializer_list<TFtpStep> middle) {
  // The sequencer always runs steps in kStepOrder order, not in the order they are added here.
  // Open, User, Pass, Acct and Cwd therefore always come before the middle steps, and Quit comes
  // after the transfer steps.
  TFtpSteps steps{S::stepOpen, S::stepUser, S::stepPass, S::stepAcct, S::stepCwd, S::stepQuit};
  for (TFtpStep s : middle) steps.Add(s);
  return steps;
}

}  // namespace

// ---- The sequencer ----

void TCustomFtpCli::StartSequence(TFtpRequest rqType, TFtpSteps steps) {
  // A sequence that would open a second connection is refused before CheckIdle, so the state of
  // the running connection is left as it is.
  if (m_connected && steps.Contains(S::stepOpen)) {
    ReportError("FTP component already connected");
    return;
  }
  if (!CheckIdle()) return;
  // Keeps the reply that came before this sequence. m_savedCode -1 means no QUIT reply has been
  // saved yet.
  m_savedResponse = m_lastResponse;
  m_savedCode = -1;
  m_requestType = rqType;
  m_requestResult = 0;
  m_steps = steps;
  m_restRefused = false;
  m_currentStep = S::stepNone;
  m_sequenceCode = 0;
  m_highLevel = true;
  m_lastResponse.clear();
  m_errorMessage.clear();
  m_nextStep = false;
  // The first step starts at once. Each later step runs when RunNextStep is called again.
  RunNextStep();
}

void TCustomFtpCli::RunNextStep() {
  // Runs once per finished step. m_requestResult is the outcome of the step just ended, and 0 lets
  // the sequence go on.
  Log(loProtSpecDump, "! HighLevelAsync " + QByteArray::number(m_requestResult));
  if (m_state == TFtpState::ftpStateAborting) {
    Log(loProtSpecInfo, "! Abort detected");
    m_steps.Clear();
    m_sequenceCode = 426;
    m_errorMessage = "426 Operation aborted.";
    m_requestResult = 426;
  }
  m_nextStep = true;
  // A failed step drops the remaining steps but keeps Quit, unless Quit itself just failed. A
  // failed CWD therefore still disconnects, and the failure code is kept in m_sequenceCode.
  if (m_requestResult != 0) {
    m_sequenceCode = m_requestResult;
    const bool quit = m_steps.Contains(S::stepQuit) && m_currentStep != S::stepQuit;
    m_steps.Clear();
    if (quit) m_steps.Add(S::stepQuit);
  }
  for (TFtpStep step : kStepOrder) {
    if (!m_steps.Contains(step)) continue;
    // A skipped step is removed as well, so the loop goes on to the next step in kStepOrder
    // without sending a command.
    m_steps.Remove(step);
    // Skip rules: PASS only after a 331 to USER; ACCT only when PASS asked
    // for it (a 230 to USER has logged in already); CWD only with a
    // directory; QUIT only while the connection is still there.
    if (step == S::stepPass && m_currentStep == S::stepUser && m_statusCode != 331) continue;
    // m_currentStep only changes when a step really runs. After a 230 to USER both PASS and ACCT
    // are skipped because the current step is still User. ACCT runs after PASS only when PASS got
    // 332.
    if (step == S::stepAcct && (m_currentStep == S::stepUser || m_currentStep == S::stepPass) &&
        !(m_currentStep == S::stepPass && m_statusCode == 332)) {
      continue;
    }
    if (step == S::stepCwd && m_hostDirName.isEmpty()) continue;
    if (step == S::stepQuit && !m_connected) continue;
    // A download resumes only when the step just before it was REST and REST got 350. Otherwise
    // m_resumeAt is reset to 0 and the file is taken from the start.
    if (step == S::stepGet && !(m_currentStep == S::stepRest && m_statusCode == 350 && m_resumeAt >= 0)) {
      m_resumeAt = 0;
    }
    if (step == S::stepQuit) {
      // Saves the reply before QUIT so that the final result can report the answer of the real
      // work, not "221".
      m_savedResponse = m_lastResponse;
      m_savedCode = m_statusCode;
    }
    m_currentStep = step;
    m_usageError.clear();
    // Tells the step routines that they run inside the sequencer. Usage errors are collected in
    // m_usageError, and an FtpException thrown by a step is caught here.
    m_inStepStart = true;
    try {
      StartStep(step);
    } catch (const FtpException&) {
      // Reported through m_usageError.
    }
    m_inStepStart = false;
    if (!m_usageError.isEmpty()) FailUsage(std::exchange(m_usageError, QByteArray()));
    // Only one step is started per call. The next call comes when this step ends.
    return;
  }
  Log(loProtSpecDump, "! HighLevelAsync done");
  m_steps.Clear();
  m_nextStep = false;
  m_doneFlag = false;
  // No steps are left. The request ends with the first failing code, or 0 when every step
  // succeeded.
  FinishRequest(m_sequenceCode);
}

void TCustomFtpCli::FailUsage(const QByteArray& msg) {
  // A step that could not start ends the operation: nothing took place.
  m_steps.Clear();
  m_nextStep = false;
  // Code 500 marks a step that never sent its command, as opposed to a reply from the server.
  SetFailure(500, msg);
  m_doneFlag = false;
  FinishRequest(500);
}

void TCustomFtpCli::StartStep(TFtpStep step) {
  switch (step) {
    case S::stepOpen:
      OpenAsync();
      break;
    case S::stepUser:
      UserAsync();
      break;
    case S::stepPass:
      PassAsync();
      break;
    case S::stepAcct:
      AcctAsync();
      break;
    case S::stepCwd:
      CwdAsync();
      break;
    case S::stepCDup:
      CDupAsync();
      break;
    case S::stepTypeSet:
      TypeSetAsync();
      break;
    case S::stepPort:
      PortAsync();
      break;
    case S::stepRest:
      RestAsync();
      break;
    case S::stepGet:
      SendRetrAsync();
      break;
    case S::stepPut:
      SendStorAsync();
      break;
    case S::stepAppend:
      SendAppeAsync();
      break;
    case S::stepDir:
      SendListAsync();
      break;
    case S::stepLs:
      SendNlstAsync();
      break;
    case S::stepMlsd:
      SendMlsdAsync();
      break;
    case S::stepSyst:
      SystAsync();
      break;
    case S::stepMkd:
      MkdAsync();
      break;
    case S::stepRmd:
      RmdAsync();
      break;
    case S::stepRenFrom:
      RenFromAsync();
      break;
    case S::stepRenTo:
      RenToAsync();
      break;
    case S::stepSize:
      SizeAsync();
      break;
    case S::stepDele:
      DeleAsync();
      break;
    case S::stepPwd:
      PwdAsync();
      break;
    case S::stepAbor:
      AbortXferAsync();
      break;
    case S::stepQuote:
      QuoteAsync();
      break;
    case S::stepQuit:
      QuitAsync();
      break;
    case S::stepModeZ:
      ModeZAsync();
      break;
    case S::stepOpts:
      OptsAsync();
      break;
    case S::stepPbsz:
      PbszAsync();
      break;
    case S::stepProt:
      ProtAsync();
      break;
    case S::stepCcc:
      CccAsync();
      break;
    default:
      break;
  }
}

// ---- Single steps ----

void TCustomFtpCli::UserAsync() {
  if (m_userName.isEmpty()) {
    ReportError("UserName empty");
    return;
  }
  // In proxy mode the USER argument also carries the host and port, built by ProxyUserArgument.
  // Otherwise it is the plain user name.
  const QByteArray argument = m_connectionType == TFtpConnectionType::ftpProxy
                                  ? ProxyUserArgument(m_userName, m_hostName, m_port)
                                  : m_userName;
  // 331 asks for a password and 230 means logged in at once. The sequencer's skip rule for PASS
  // depends on which of the two comes back.
  BeginCommand(TFtpRequest::ftpUserAsync, S::stepUser, "USER " + argument, {331, 230});
}

void TCustomFtpCli::PassAsync() {
  if (m_passWord.isEmpty()) {
    ReportError("Password empty");
    return;
  }
  BeginCommand(TFtpRequest::ftpPassAsync, S::stepPass, "PASS " + m_passWord, {230, 332});
}

void TCustomFtpCli::AcctAsync() {
  if (m_account.isEmpty()) {
    ReportError("Account empty!");
    return;
  }
  BeginCommand(TFtpRequest::ftpAccountAsync, S::stepAcct, "ACCT " + m_account, {230, 202});
}

void TCustomFtpCli::CwdAsync() {
  if (m_hostDirName.isEmpty()) {
    ReportError("HostDirName empty");
    return;
  }
  BeginCommand(TFtpRequest::ftpCwdAsync, S::stepCwd, "CWD " + m_hostDirName, {200, 250, 257});
}

void TCustomFtpCli::CDupAsync() { BeginCommand(TFtpRequest::ftpCDupAsync, S::stepCDup, "CDUP", {250, 257}); }

void TCustomFtpCli::PwdAsync() { BeginCommand(TFtpRequest::ftpPwdAsync, S::stepPwd, "PWD", {250, 257}); }

void TCustomFtpCli::TypeSetAsync() {
  BeginCommand(TFtpRequest::ftpTypeSetAsync, S::stepTypeSet, QByteArray("TYPE ") + m_type, {200});
}

void TCustomFtpCli::TypeBinaryAsync() {
  SetBinary(true);
  TypeSetAsync();
}

void TCustomFtpCli::TypeAsciiAsync() {
  SetBinary(false);
  TypeSetAsync();
}

void TCustomFtpCli::SystAsync() { BeginCommand(TFtpRequest::ftpSystAsync, S::stepSyst, "SYST", {215}); }

void TCustomFtpCli::SizeAsync() {
  if (!CheckReadyAndConnected()) return;
  // Cleared before the command, so a SIZE that fails leaves 0 rather than a size from an earlier
  // request.
  m_sizeResult = 0;
  BeginCommand(TFtpRequest::ftpSizeAsync, S::stepSize, "SIZE " + m_hostFileName, {213});
}

void TCustomFtpCli::MkdAsync() {
  BeginCommand(TFtpRequest::ftpMkdAsync, S::stepMkd, "MKD " + m_hostFileName, {200, 250, 257});
}

void TCustomFtpCli::RmdAsync() {
  BeginCommand(TFtpRequest::ftpRmdAsync, S::stepRmd, "RMD " + m_hostFileName, {200, 250, 257});
}

void TCustomFtpCli::DeleAsync() {
  BeginCommand(TFtpRequest::ftpDeleAsync, S::stepDele, "DELE " + m_hostFileName, {200, 250, 257});
}

void TCustomFtpCli::RenFromAsync() {
  BeginCommand(TFtpRequest::ftpRenFromAsync, S::stepRenFrom, "RNFR " + m_hostFileName, {350});
}

void TCustomFtpCli::RenToAsync() {
  // The new name is taken from m_localFileName; the old name went with RNFR in m_hostFileName.
  BeginCommand(TFtpRequest::ftpRenToAsync, S::stepRenTo, "RNTO " + m_localFileName, {200, 250, 257});
}

void TCustomFtpCli::QuoteAsync() {
  // Sends m_localFileName as the raw command line. The empty code list is passed on to
  // BeginCommand as it is.
  BeginCommand(TFtpRequest::ftpQuoteAsync, S::stepQuote, m_localFileName, {});
}

void TCustomFtpCli::AbortXferAsync() {
  BeginCommand(TFtpRequest::ftpAbortXferAsync, S::stepAbor, "ABOR", {});
}

void TCustomFtpCli::RestAsync() {
  if (!CheckReadyAndConnected()) return;
  // For anything but uploads, and unless ftpNoAutoResumeAt is set, the resume offset is the size
  // of the local file. A 1000-byte local file gives "REST 1000", and a missing or non-regular file
  // gives 0. Uploads keep the caller's m_resumeAt.
  if (m_requestType != TFtpRequest::ftpRestPutAsync && m_requestType != TFtpRequest::ftpRestartPutAsync &&
      !(m_options & ftpNoAutoResumeAt)) {
    const QFileInfo local(QFile::decodeName(m_localFileName));
    m_resumeAt = !m_localFileName.isEmpty() && local.isFile() ? local.size() : 0;
  }
  if (m_resumeAt > 0) {
    // A download goes on only from an offset the server took (350): data from
    // any other place would be appended where it does not belong.
    const QByteArray cmd = "REST " + QByteArray::number(static_cast<qlonglong>(m_resumeAt));
    if (m_requestType == TFtpRequest::ftpRestGetAsync || m_requestType == TFtpRequest::ftpRestartGetAsync) {
      BeginCommand(TFtpRequest::ftpRestAsync, S::stepRest, cmd, {350});
    } else {
      // Uploads pass an empty code list. A download passes only 350, so RETR cannot follow a
      // refused offset.
      BeginCommand(TFtpRequest::ftpRestAsync, S::stepRest, cmd, {});
    }
    return;
  }
  // Nothing to skip: no command, straight on to the next step.
  if (!m_highLevel) m_requestType = TFtpRequest::ftpRestAsync;
  // Acts as though REST had been answered, so the Get skip rule and the sequencer see stepRest as
  // the last step. FinishRequest(0) then continues the sequence.
  m_currentStep = S::stepRest;
  m_doneFlag = false;
  m_replyHandler = TReplyHandler::CheckReply;
  m_closeAfterReply = false;
  FinishRequest(0);
}

void TCustomFtpCli::QuitAsync() {
  // The local file is closed before QUIT, so no transfer file stays open after the session ends.
  CloseLocalFile();
  // Each QUIT gets its own serial. A timer left from an earlier QUIT sees a different value and
  // does nothing.
  const std::uint64_t quit = ++m_quitSerial;
  if (!BeginCommand(TFtpRequest::ftpQuitAsync, S::stepQuit, "QUIT", {221}, true)) return;
  // A reply or close that already ended the request during BeginCommand needs no timer.
  if (m_doneFlag) return;
  // A server that never answers QUIT does not hold the client: the
  // connection is closed after a short wait, which ends the request.
  QTimer::singleShot(kQuitReplyWaitMs, this, [this, quit] {
    // Closes only when this same QUIT is still waiting for its reply. Closing the control
    // connection then ends the request.
    if (quit != m_quitSerial || m_doneFlag || m_currentStep != S::stepQuit ||
        m_state != TFtpState::ftpStateWaitingReply) {
      return;
    }
    Display("! No reply to QUIT");
    m_control->Close();
  });
}

void TCustomFtpCli::FeatAsync() {
  if (!CheckReadyAndConnected()) return;
  // Cleared before sending, so the flags afterwards describe only this server's FEAT reply.
  m_features = 0;
  BeginCommand(TFtpRequest::ftpFeatAsync, S::stepFeat, "FEAT", {211});
}

void TCustomFtpCli::MlstAsync() {
  if (!CheckReadyAndConnected()) return;
  m_mlstFactLine.clear();
  BeginCommand(TFtpRequest::ftpMlstAsync, S::stepMlst, "MLST " + m_hostFileName, {250});
}

void TCustomFtpCli::MdtmAsync() {
  BeginCommand(TFtpRequest::ftpMdtmAsync, S::stepMdtm, "MDTM " + m_hostFileName, {213});
}

void TCustomFtpCli::MdtmyyAsync() {
  // Refuses times that HasModificationTime rejects, so no time word is built from a null or
  // too-early value.
  if (!HasModificationTime(m_remoteFileTime)) {
    ReportError("Modification date empty");
    return;
  }
  // Gives, for example, "MDTM 20240305070809+0 name": the time in UTC with a zero offset, followed
  // by the file name.
  BeginCommand(TFtpRequest::ftpMdtmyyAsync, S::stepMdtmyy,
               "MDTM " + FormatFtpTime(m_remoteFileTime) + "+0 " + m_hostFileName, {213, 253});
}

void TCustomFtpCli::MfmtAsync() {
  if (!HasModificationTime(m_remoteFileTime)) {
    ReportError("Modification date empty");
    return;
  }
  BeginCommand(TFtpRequest::ftpMfmtAsync, S::stepMfmt,
               "MFMT " + FormatFtpTime(m_remoteFileTime) + " " + m_hostFileName, {213});
}

void TCustomFtpCli::Md5Async() {
  BeginCommand(TFtpRequest::ftpMd5Async, S::stepMd5, "MD5 " + m_hostFileName, {251});
}

void TCustomFtpCli::ModeZAsync() { BeginCommand(TFtpRequest::ftpModeZAsync, S::stepModeZ, "MODE Z", {200}); }

void TCustomFtpCli::OptsAsync() {
  BeginCommand(TFtpRequest::ftpOptsAsync, S::stepOpts, "OPTS MODE Z LEVEL 8", {200});
}

void TCustomFtpCli::RefuseSecure(const char* what) {
  // These four steps only report an error and send nothing, so the sequencer gets the outcome of
  // ReportError.
  ReportError(QByteArray(what) + ": secure connections are not supported");
}

void TCustomFtpCli::AuthAsync() { RefuseSecure("AUTH"); }
void TCustomFtpCli::ProtAsync() { RefuseSecure("PROT"); }
void TCustomFtpCli::PbszAsync() { RefuseSecure("PBSZ"); }
void TCustomFtpCli::CccAsync() { RefuseSecure("CCC"); }

// ---- Sequences ----

void TCustomFtpCli::ConnectAsync() {
  // No Quit step is included, so the connection stays open after login for later requests.
  StartSequence(TFtpRequest::ftpConnectAsync, {S::stepOpen, S::stepUser, S::stepPass, S::stepAcct});
}

void TCustomFtpCli::ReceiveAsync() {
  StartSequence(TFtpRequest::ftpReceiveAsync, Around({S::stepTypeSet, S::stepPort, S::stepGet}));
}

void TCustomFtpCli::RestartGetAsync() {
  StartSequence(TFtpRequest::ftpRestartGetAsync,
                Around({S::stepTypeSet, S::stepPort, S::stepRest, S::stepGet}));
}

void TCustomFtpCli::FileSizeAsync() { StartSequence(TFtpRequest::ftpSizeAsync, Around({S::stepSize})); }

void TCustomFtpCli::TypedFileSizeAsync() {
  StartSequence(TFtpRequest::ftpSizeAsync, Around({S::stepTypeSet, S::stepSize}));
}

// These sequences have no Open or login steps and expect a connection that is already logged in.
// StartSequence does not check that.
void TCustomFtpCli::DirAsync() { StartSequence(TFtpRequest::ftpDirAsync, {S::stepPort, S::stepDir}); }

void TCustomFtpCli::LsAsync() { StartSequence(TFtpRequest::ftpLsAsync, {S::stepPort, S::stepLs}); }

void TCustomFtpCli::GetAsync() { StartSequence(TFtpRequest::ftpGetAsync, {S::stepPort, S::stepGet}); }

void TCustomFtpCli::PutAsync() { StartSequence(TFtpRequest::ftpPutAsync, {S::stepPort, S::stepPut}); }

void TCustomFtpCli::AppendAsync() {
  StartSequence(TFtpRequest::ftpAppendAsync, {S::stepPort, S::stepAppend});
}

void TCustomFtpCli::MlsdAsync() { StartSequence(TFtpRequest::ftpMlsdAsync, {S::stepPort, S::stepMlsd}); }

void TCustomFtpCli::DirectoryAsync() {
  StartSequence(TFtpRequest::ftpDirectoryAsync, Around({S::stepPort, S::stepDir}));
}

void TCustomFtpCli::ListAsync() {
  StartSequence(TFtpRequest::ftpListAsync, Around({S::stepPort, S::stepLs}));
}

void TCustomFtpCli::SystemAsync() {
  // Logs in and reads SYST without CWD, because Around is not used here.
  StartSequence(TFtpRequest::ftpSystemAsync,
                {S::stepOpen, S::stepUser, S::stepPass, S::stepAcct, S::stepSyst, S::stepQuit});
}

void TCustomFtpCli::RenameAsync() {
  StartSequence(TFtpRequest::ftpRenameAsync, Around({S::stepRenFrom, S::stepRenTo}));
}

void TCustomFtpCli::RenAsync() { StartSequence(TFtpRequest::ftpRenAsync, {S::stepRenFrom, S::stepRenTo}); }

void TCustomFtpCli::DeleteAsync() { StartSequence(TFtpRequest::ftpDeleteAsync, Around({S::stepDele})); }

void TCustomFtpCli::MkdirAsync() { StartSequence(TFtpRequest::ftpMkdirAsync, Around({S::stepMkd})); }

void TCustomFtpCli::RmdirAsync() { StartSequence(TFtpRequest::ftpRmdirAsync, Around({S::stepRmd})); }

void TCustomFtpCli::DoQuoteAsync() { StartSequence(TFtpRequest::ftpDoQuoteAsync, Around({S::stepQuote})); }

void TCustomFtpCli::TransmitAsync() {
  StartSequence(TFtpRequest::ftpTransmitAsync, Around({S::stepTypeSet, S::stepPort, S::stepPut}));
}

void TCustomFtpCli::AppendFileAsync() {
  StartSequence(TFtpRequest::ftpTransmitAsync, Around({S::stepTypeSet, S::stepPort, S::stepAppend}));
}

void TCustomFtpCli::RestGetAsync() {
  // Port comes before Rest in kStepOrder, so REST goes out after the data port is set and directly
  // before RETR, which the resume rule needs.
  StartSequence(TFtpRequest::ftpRestGetAsync, {S::stepPort, S::stepRest, S::stepGet});
}

void TCustomFtpCli::RestPutAsync() {
  StartSequence(TFtpRequest::ftpRestPutAsync, {S::stepPort, S::stepRest, S::stepPut});
}

void TCustomFtpCli::RestartPutAsync() {
  StartSequence(TFtpRequest::ftpRestartPutAsync,
                Around({S::stepTypeSet, S::stepPort, S::stepRest, S::stepPut}));
}

void TCustomFtpCli::AuthSequenceAsync() {
  // The steps run in kStepOrder order. A step missing from that table is never started by
  // RunNextStep.
  StartSequence(TFtpRequest::ftpAuthAsync, {S::stepOpen, S::stepAuth, S::stepQuit});
}

}  // namespace ftp
