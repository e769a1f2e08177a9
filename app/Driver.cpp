// The download driver's shared part: one queue entry from its URL to the path
// of its scheme, the target file, and the end of every item.
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include "app/FtpOutcome.h"
#include "app/HistoryModel.h"
#include "app/HttpOutcome.h"
#include "app/IdleTimeout.h"
#include "app/TargetFile.h"
#include "app/Unit1.h"
#include "http/HttpProt.h"
#include "http/Url.h"
#include "platform/Dialogs.h"
#include "platform/Gauge.h"
#include "platform/SettingsStore.h"
#include "platform/TrayIcon.h"

namespace app {

int TForm1::IdleTimeoutSeconds() const {
  return ParseIdleTimeoutSeconds(m_deps.settings->ReadString(QLatin1String(kIdleTimeoutSetting),
                                                             QString::number(kDefaultIdleTimeoutSeconds)));
}

void TForm1::RecordText(const QByteArray& status) {
  RecordOutcome(CurrentDownload.Url, status, QByteArray());
}

void TForm1::RecordSizeCheckFailure(const QByteArray& text) {
  // A failed size check touches no file: while the file of a complete earlier
  // download is still at this item's target, its row keeps saying so. Once that
  // file is gone, the failure is what the user needs to see.
  const int row = m_history->FirstRowOf(CurrentDownload.Url);
  if (row >= 0) {
    const QByteArray recordedFile = m_history->Rows().at(row).subItems.value(1);
    if (!recordedFile.isEmpty() && recordedFile == CurrentDownload.LocalPath &&
        LocalFileSize(recordedFile) >= 0)
      return;
  }
  RecordText(text);
}

void TForm1::ResetTrayHint() { m_tray->SetHint(IdleTrayHint()); }

void TForm1::StartDownload() {
  const QByteArray decoded = http::PercentDecode(CurrentDownload.Url);
  CurrentDownload.Resuming = false;
  CurrentDownload.InProgress = true;
  CurrentDownload.LocalPath.clear();
  CurrentDownload.ElapsedSeconds = 0;
  CurrentDownload.ExpectedSize = 0;
  m_cancelRequested = false;
  m_itemScheme = DownloadScheme::Unsupported;
  HTTP->SetContentRangeBegin(QByteArray());
  HTTP->SetContentRangeEnd(QByteArray());
  HTTP->SetURL(QByteArray());

  if (CurrentDownload.Url.isEmpty()) return FinishItem();
  const QString directory = DefaultSaveEdit->text();
  const bool askForTarget = AutoStartChkBx->isChecked();
  if (directory.isEmpty() && !askForTarget) {
    RecordText("No default download directory!");
    return FinishItem();
  }
  if (!QFileInfo(directory).isDir() && !askForTarget) {
    RecordText("Default download directory does not exist!");
    return FinishItem();
  }
  const DownloadScheme scheme = SchemeOfUrl(decoded, HttpsChkBx->isChecked());
  if (scheme == DownloadScheme::Unsupported) {
    RecordText("Invalid URL. Only support for HTTP and FTP.");
    return FinishItem();
  }
  const QByteArray afterScheme = decoded.mid(SchemePrefixLength(scheme));
  if (!afterScheme.contains('/') || afterScheme.endsWith('/')) {
    RecordText("URL contains no file!");
    return FinishItem();
  }
  if (const QByteArray problem = ProxySettingsProblem(scheme); !problem.isEmpty()) {
    RecordText(problem);
    return FinishItem();
  }
  m_itemScheme = scheme;
  if (IsHttpScheme(scheme)) return DownloadHttp(decoded);
  DownloadFtp(decoded);
}

bool TForm1::ChooseTarget(const QByteArray& decoded) { return ChooseTargetNamed(FileNameFromURL(decoded)); }

bool TForm1::ChooseTargetNamed(const QByteArray& name) {
  // The name is the URL's bytes as the file system is given them.
  QByteArray targetPath;
  if (AutoStartChkBx->isChecked()) {
    QString chosen = QFile::decodeName(name);
    if (!m_deps.dialogs->SaveFile(m_saveAsInitialDir, chosen) || m_cancelRequested) {
      if (m_cancelRequested) {
        EndCancelledBeforeTransfer();
        return false;
      }
      RecordText("Download cancelled...");
      ResetTrayHint();
      FinishItem();
      return false;
    }
    targetPath = QFile::encodeName(chosen);
    // The next Save As opens where this one ended.
    m_saveAsInitialDir = QFileInfo(chosen).absolutePath() + QLatin1Char('/');
  } else {
    const QString problem = TargetNameProblem(name);
    if (!problem.isEmpty()) {
      RecordText(problem.toUtf8());
      ResetTrayHint();
      FinishItem();
      return false;
    }
    targetPath = JoinTargetPath(DefaultSaveEdit->text(), name);
  }
  // A link would lead the download, and the size sent for a resume, to some
  // other file: it is refused before anything is measured or sent.
  if (IsSymbolicLink(targetPath)) {
    RecordText(kSymbolicLinkTargetText);
    ResetTrayHint();
    FinishItem();
    return false;
  }
  CurrentDownload.LocalPath = targetPath;
  return true;
}

void TForm1::EndCancelledBeforeTransfer() {
  // Stop or a queue edit arrived while the item was being prepared: it ends as an
  // interrupted transfer of its scheme would, keeping its file and its place at the head.
  m_cancelRequested = false;
  RecordText(m_itemScheme == DownloadScheme::Ftp ? QByteArray(kFtpCancelledText)
                                                 : FailedText(404, kAbortedReason));
  ResetTrayHint();
  EndItem(false);
}

void TForm1::FinishItem() { EndItem(true); }

void TForm1::ResetItemState() {
  CurrentDownload.InProgress = false;
  DownloadTimer->stop();
  CurrentDownload.ElapsedSeconds = 0;
  DLGauge->SetBusy(false);
  DLGauge->SetProgress(0);
  ClearStatusLabels();
  CurrentDownload.Url.clear();
  HTTP->SetURL(QByteArray());
}

void TForm1::EndItem(bool removeHead) {
  ResetItemState();
  if (CurrentDownload.QueueRunning) AdvanceQueue(removeHead);
}

}  // namespace app
