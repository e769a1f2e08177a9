// The FTP path of the download driver: the FTP client, the size query, the
// transfer by Receive or RestartGet, and its outcome.
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QTimer>

#include <unistd.h>

#include "app/FtpEntryCheck.h"
#include "app/FtpOutcome.h"
#include "app/FtpUrl.h"
#include "app/IdleTimeout.h"
#include "app/TargetFile.h"
#include "app/Unit1.h"
#include "ftp/FtpCli.h"
#include "platform/Gauge.h"
#include "platform/MessageWait.h"
#include "platform/SettingsStore.h"

namespace app {

void TForm1::CreateFtpClient() {
  FTP = new ftp::TFtpClient(this);
  FTP->setObjectName(QStringLiteral("FTP"));
  FTP->SetTimeout(kDefaultIdleTimeoutSeconds);  // set from "IdleTimeout" for every item
  FTP->SetMultiThreaded(false);
  FTP->SetPort("ftp");
  FTP->SetDataPortRangeStart(0);
  FTP->SetDataPortRangeEnd(0);
  FTP->SetLocalAddr("0.0.0.0");
  FTP->SetDisplayFileFlag(false);
  FTP->SetBinary(true);
  FTP->SetShareMode(ftp::TFtpShareMode::ftpShareExclusive);
  FTP->SetOptions(ftp::ftpAcceptLF);
  FTP->SetConnectionType(ftp::TFtpConnectionType::ftpDirect);
  FTP->SetBandwidthLimit(10000);
  FTP->SetBandwidthSampling(1000);
  FTP->OnProgress = [this](ftp::TCustomFtpCli* client, std::int64_t count, bool& abort) {
    FTPProgress(client, count, abort);
  };
}

QByteArray TForm1::FtpAnonymousPassword() const {
  return m_deps.settings
      ->ReadString(QLatin1String(kFtpAnonymousPasswordSetting), QLatin1String(kDefaultFtpAnonymousPassword))
      .toUtf8();
}

void TForm1::ResetFtpClient() {
  // A failed operation leaves its control connection open, and the next
  // operation would fail at once on it: every operation starts from a closed,
  // idle client.
  if (FTP->Connected() || FTP->State() != ftp::TFtpState::ftpStateReady) FTP->TCustomFtpCli::Abort();
}

bool TForm1::RunFtpCall(bool (ftp::TFtpClient::*call)()) {
  ResetFtpClient();
  m_ftpCancelled = false;
  m_ftpCallActive = true;
  const bool ok = (FTP->*call)();
  m_ftpCallActive = false;
  return ok;
}

void TForm1::DownloadFtp(const QByteArray& decoded) {
  // The proxy and the time limit as they stand now.
  ResetFtpClient();
  const bool useProxy = FTPProxyChkBx->isChecked();
  FTP->SetConnectionType(useProxy ? ftp::TFtpConnectionType::ftpProxy : ftp::TFtpConnectionType::ftpDirect);
  FTP->SetProxyServer(useProxy ? FTPProxyHostEdit->text().toUtf8() : QByteArray());
  FTP->SetProxyPort(useProxy ? FTPProxyPortEdit->text().toUtf8() : QByteArray());
  FTP->SetTimeout(IdleTimeoutSeconds());

  // What the URL tells the client.
  const FtpUrlParts parts = SplitFTPURL(decoded, FtpAnonymousPassword());
  const QByteArray problem = FtpEntryProblem(parts, FTP->ProxyServer());
  if (!problem.isEmpty()) {
    RecordText(problem);
    ResetTrayHint();
    return FinishItem();
  }
  FTP->SetBinary(parts.binary);
  FTP->SetHostDirName(parts.hostDirName);
  FTP->SetHostFileName(parts.hostFileName);
  FTP->SetHostName(parts.hostName);
  FTP->SetLocalFileName(QByteArray());
  FTP->SetPassWord(parts.passWord);
  FTP->SetPort(parts.port);
  FTP->SetUserName(parts.userName);

  if (!ChooseTarget(decoded)) return;
  const QByteArray targetPath = CurrentDownload.LocalPath;
  FTP->SetLocalFileName(targetPath);

  // The size; without it the file is not fetched. It is asked in image type
  // (servers may refuse SIZE in ASCII type), so it counts the bytes as stored.
  FTP->SetBinary(true);
  const bool sized = RunFtpCall(&ftp::TFtpClient::TypedFileSize);
  FTP->SetBinary(parts.binary);
  if (m_ftpCancelled) return;
  if (!sized) {
    RecordText(FtpSizeFailureText(FTP->ErrorMessage()));
    ResetTrayHint();
    return FinishItem();
  }
  const std::int64_t remoteSize = FTP->SizeResult();
  if (remoteSize > 0) {
    CurrentDownload.ExpectedSize = remoteSize;
    DLGauge->SetMaxValue(remoteSize);
  }

  // Resumed from the end of an existing file, or fetched whole.
  const std::int64_t localSize = LocalFileSize(targetPath);
  CurrentDownload.Resuming = localSize >= 0 && ResumeChkBx->isChecked();
  if (CurrentDownload.Resuming) CurrentDownload.ResumeOffset = localSize;
  DownloadTimer->start();
  const bool done =
      RunFtpCall(CurrentDownload.Resuming ? &ftp::TFtpClient::RestartGet : &ftp::TFtpClient::Receive);

  // A transfer that Stop or a queue edit ended has been recorded and handed
  // on by that command: the interrupted call's result means nothing then.
  if (m_ftpCancelled) return;
  FtpTransferResult result;
  result.returnedTrue = done;
  result.lastResponse = FTP->LastResponse();
  result.binary = parts.binary;
  result.remoteSize = remoteSize;
  result.localSize = LocalFileSize(targetPath);
  const ItemOutcome outcome = DecideFtpOutcome(result);
  // The client makes a new file before the server has answered RETR; when
  // nothing arrived in it, no empty file is left behind.
  if (!outcome.success && localSize < 0 && result.localSize == 0) ::unlink(targetPath.constData());
  RecordOutcome(CurrentDownload.Url, outcome.text, outcome.success ? targetPath : QByteArray());
  if (outcome.success && RunProgChkBx->isChecked()) {
    RunExternalProgram(ExtProgEdit->text(), ArgsEdit->text(), QFile::decodeName(targetPath));
  }
  ResetTrayHint();
  EndItem(outcome.removeHead);
}

void TForm1::InterruptFtpCall() {
  // The interrupted call returns once this handler is over; the flag tells it
  // that the item has been ended here, whatever the call then reports.
  m_ftpCancelled = true;
  FTP->Abort();
  RecordText(kFtpCancelledText);
  ResetTrayHint();
  ResetItemState();
}

void TForm1::FTPProgress(ftp::TCustomFtpCli*, std::int64_t count, bool&) { DLGauge->SetProgress(count); }

}  // namespace app
