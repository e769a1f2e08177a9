// The FTP path of the download driver: the FTP client, the size query, the
// transfer by Receive or RestartGet, and its outcome.
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "app/FtpEntryCheck.h"
#include "app/FtpOutcome.h"
#include "app/FtpUrl.h"
#include "app/IdleTimeout.h"
#include "app/ReplacementFile.h"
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

void TForm1::DownloadFtp(const QByteArray&) {
  // The proxy and the time limit as they stand now.
  ResetFtpClient();
  ApplyFtpProxySettings();
  // A proxy or SOCKS connection needs passive mode; a direct item takes the
  // setting's mode, whatever the item before it used.
  FTP->SetPassive(FTPProxyChkBx->isChecked() || SocksProxyChkBx->isChecked() || FTPPassiveChkBx->isChecked());
  FTP->SetTimeout(IdleTimeoutSeconds());

  // What the URL tells the client, split before decoding. The remote file
  // is also the local name: an "&" in it is part of the name, not the end of it.
  const FtpUrlParts parts = SplitFTPURL(CurrentDownload.Url, FtpAnonymousPassword());
  if (parts.hostFileName.isEmpty()) {
    RecordText("URL contains no file!");
    ResetTrayHint();
    return FinishItem();
  }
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

  if (!ChooseTargetNamed(parts.hostFileName)) return;
  const QByteArray targetPath = CurrentDownload.LocalPath;
  FTP->SetLocalFileName(targetPath);

  // The size; without it the file is not fetched. It is asked in image type
  // (servers may refuse SIZE in ASCII type), so it counts the bytes as stored.
  FTP->SetBinary(true);
  const bool sized = RunFtpCall(&ftp::TFtpClient::TypedFileSize);
  FTP->SetBinary(parts.binary);
  if (m_ftpCancelled) return;
  // A reply without a plain number says nothing about the file.
  if (!sized || FTP->SizeResult() < 0) {
    RecordSizeCheckFailure(sized ? FtpSizeNotANumberText(FTP->LastResponse())
                                 : FtpSizeFailureText(FTP->ErrorMessage()));
    ResetTrayHint();
    return FinishItem();
  }
  const std::int64_t remoteSize = FTP->SizeResult();
  // A binary transfer takes no byte past that size.
  FTP->SetAnnouncedSize(parts.binary ? remoteSize : -1);
  if (remoteSize > 0) {
    CurrentDownload.ExpectedSize = remoteSize;
    DLGauge->SetMaxValue(remoteSize);
  } else {
    DLGauge->SetBusy(true);  // an empty or unsized file: nothing to fill a bar against
  }

  // Resumed from the end of an existing file, or fetched whole: beside an
  // existing file, which it replaces only once complete.
  const std::int64_t localSize = LocalFileSize(targetPath);
  CurrentDownload.Resuming = localSize >= 0 && ResumeChkBx->isChecked();
  if (CurrentDownload.Resuming) CurrentDownload.ResumeOffset = localSize;
  DownloadTimer->start();
  std::optional<ItemOutcome> outcome;
  // A text file's part on disk has this system's line ends, so its size is no
  // offset in what the server sends: it comes whole again.
  bool whole = !CurrentDownload.Resuming || !parts.binary;
  if (!whole) {
    outcome = ResumeFtpFile(targetPath, parts.binary, remoteSize, localSize);
    // A server that knows no REST would refuse every resume: the whole file comes instead.
    whole = outcome && !outcome->success && FTP->RestRefused() && ServerLacksRest(FTP->StatusCode());
  }
  if (whole) {
    CurrentDownload.Resuming = false;
    CurrentDownload.ResumeOffset = 0;
    outcome = FetchFtpWholeSafely(targetPath, parts.binary, remoteSize);
  }
  // A transfer that Stop or a queue edit ended has been recorded and handed
  // on by that command.
  if (!outcome) return;
  RecordOutcome(CurrentDownload.Url, outcome->text, outcome->success ? targetPath : QByteArray());
  if (outcome->success && RunProgChkBx->isChecked()) {
    RunExternalProgram(ExtProgEdit->text(), ArgsEdit->text(), QFile::decodeName(targetPath));
  }
  ResetTrayHint();
  EndItem(outcome->removeHead);
}

ItemOutcome TForm1::JudgeFtpTransfer(bool done, bool binary, std::int64_t remoteSize,
                                     const QByteArray& file) {
  FtpTransferResult result;
  result.returnedTrue = done;
  result.lastResponse = FTP->LastResponse();
  result.binary = binary;
  result.remoteSize = remoteSize;
  result.localSize = LocalFileSize(file);
  return DecideFtpOutcome(result);
}

std::optional<ItemOutcome> TForm1::FetchNewFtpFile(const QByteArray& targetPath, bool binary,
                                                   std::int64_t remoteSize) {
  const bool existed = LocalFileSize(targetPath) >= 0;
  const bool done = RunFtpCall(&ftp::TFtpClient::Receive);
  if (m_ftpCancelled) return std::nullopt;
  const ItemOutcome outcome = JudgeFtpTransfer(done, binary, remoteSize, targetPath);
  // The client makes the file before the server has answered RETR; when
  // nothing arrived in it, no empty file is left behind.
  if (!outcome.success && !existed && LocalFileSize(targetPath) == 0) ::unlink(targetPath.constData());
  return outcome;
}

std::optional<ItemOutcome> TForm1::ResumeFtpFile(const QByteArray& targetPath, bool binary,
                                                 std::int64_t remoteSize, std::int64_t partSize) {
  const bool done = RunFtpCall(&ftp::TFtpClient::RestartGet);
  if (m_ftpCancelled) return std::nullopt;
  if (!done && FTP->RestRefused()) {
    // Nothing was asked for, so nothing was written.
    ItemOutcome refused;
    refused.text = FtpRestRefusedText(FTP->LastResponse());
    return refused;
  }
  if (!done && FTP->RequestResult() == ftp::kFtpTooMuchData) {
    // More than the rest of the file came: the server did not send from the
    // offset, and what it sent does not belong behind the part.
    const int fd = ::open(targetPath.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      (void)::ftruncate(fd, partSize);
      ::close(fd);
    }
  }
  return JudgeFtpTransfer(done, binary, remoteSize, targetPath);
}

std::optional<ItemOutcome> TForm1::FetchFtpWholeSafely(const QByteArray& targetPath, bool binary,
                                                       std::int64_t remoteSize) {
  // Only a regular file on disk has bytes to keep and can be renamed over: a
  // new file, or a device, is written straight.
  if (!IsRegularFile(targetPath)) return FetchNewFtpFile(targetPath, binary, remoteSize);
  ReplacementFile replacement;
  if (!replacement.Create(targetPath)) {
    ItemOutcome failed;
    failed.text =
        "Error! cannot create a file beside the local file (" + replacement.ErrorText().toUtf8() + ")";
    return failed;
  }
  FTP->SetLocalFileName(replacement.Path());
  const bool done = RunFtpCall(&ftp::TFtpClient::Receive);
  FTP->SetLocalFileName(targetPath);
  if (m_ftpCancelled) return std::nullopt;
  ItemOutcome outcome = JudgeFtpTransfer(done, binary, remoteSize, replacement.Path());
  if (outcome.success && !replacement.Commit()) {
    outcome.success = false;
    outcome.text = "Error! cannot replace the local file (" + replacement.ErrorText().toUtf8() + ")";
  }
  return outcome;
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
