// The download driver's shared part: one queue entry from its URL to the path
// of its scheme, the target file, and the end of every item.
#include "app/download/DownloadDriver.h"

#include <QFile>
#include <QFileInfo>

#include "app/download/FtpOutcome.h"
#include "app/download/FtpPath.h"
#include "app/download/HttpOutcome.h"
#include "app/download/HttpPath.h"
#include "app/download/TargetFile.h"
#include "ftp/FtpCli.h"
#include "http/HttpProt.h"
#include "http/Url.h"

namespace app {

DownloadDriver::DownloadDriver(const DriverSettings& settings, QObject* parent)
    : QObject(parent), m_settings(settings) {
  HTTP = new http::THttpCli(this);
  HTTP->SetName("HTTP");
  CheckHTTP = new http::THttpCli(this);
  CheckHTTP->SetName("CheckHTTP");
  FTP = new ftp::TFtpClient(this);
  FTP->setObjectName(QStringLiteral("FTP"));
  m_http = std::make_unique<HttpPath>(*this);
  m_ftp = std::make_unique<FtpPath>(*this);
}

DownloadDriver::~DownloadDriver() {
  // The clients call into the paths and write into their streams: they go first.
  delete HTTP;
  delete CheckHTTP;
  delete FTP;
}

void DownloadDriver::SetUserAgent(const QByteArray& agent) {
  HTTP->SetAgent(agent);
  CheckHTTP->SetAgent(agent);
}

std::int64_t DownloadDriver::HttpReceived() const { return m_http->Received(); }

std::int64_t DownloadDriver::RemoteFileSize(const QByteArray& url) { return m_http->RemoteFileSize(url); }

void DownloadDriver::SetSizeCheckTimeoutMs(int ms) { m_http->SetSizeCheckTimeoutMs(ms); }

void DownloadDriver::SetSegmentMinPartSize(std::int64_t bytes) {
  m_http->SetSegmentMinPartSize(bytes);
  m_ftp->SetSegmentMinPartSize(bytes);
}

void DownloadDriver::Progress(DriverProgress::Kind kind, std::int64_t value) {
  if (OnProgress) OnProgress(DriverProgress{kind, value});
}

void DownloadDriver::Record(const QByteArray& text, const QByteArray& localFile) {
  if (OnOutcome) OnOutcome(CurrentDownload.Url, text, localFile);
}

void DownloadDriver::RecordSizeCheckFailure(const QByteArray& text) {
  // A failed size check touches no file: while the file of a complete earlier
  // download is still at this item's target, its row keeps saying so. Once that
  // file is gone, the failure is what the user needs to see.
  const QByteArray recordedFile = RecordedFileOf ? RecordedFileOf(CurrentDownload.Url) : QByteArray();
  if (!recordedFile.isEmpty() && recordedFile == CurrentDownload.LocalPath &&
      LocalFileSize(recordedFile) >= 0)
    return;
  Record(text);
}

void DownloadDriver::RunProgramOn(const QByteArray& file) {
  if (OnRunProgram)
    OnRunProgram(m_settings.ProgramToRun(), m_settings.ProgramArguments(), QFile::decodeName(file));
}

QByteArray DownloadDriver::ProxySettingsProblem(DownloadScheme scheme) const {
  // Without a host the connection would go out directly: said, not done.
  const ProxySettings proxies = m_settings.Proxies();
  if (proxies.socksOn && proxies.socksHost.trimmed().isEmpty())
    return "SOCKS proxy is on, but no SOCKS proxy host is set!";
  if (IsHttpScheme(scheme) && proxies.httpOn && proxies.httpHost.trimmed().isEmpty())
    return "HTTP proxy is on, but no HTTP proxy host is set!";
  return QByteArray();
}

void DownloadDriver::StartDownload() {
  const QByteArray decoded = http::PercentDecode(CurrentDownload.Url);
  CurrentDownload.Resuming = false;
  CurrentDownload.InProgress = true;
  CurrentDownload.LocalPath.clear();
  CurrentDownload.ElapsedSeconds = 0;
  CurrentDownload.ExpectedSize = 0;
  m_cancelRequested = false;
  m_itemScheme = DownloadScheme::Unsupported;
  m_http->PrepareItem();

  if (CurrentDownload.Url.isEmpty()) return FinishItem();
  const QString directory = m_settings.DownloadDirectory();
  const bool askForTarget = m_settings.AskForTarget();
  if (directory.isEmpty() && !askForTarget) {
    Record("No default download directory!");
    return FinishItem();
  }
  if (!QFileInfo(directory).isDir() && !askForTarget) {
    Record("Default download directory does not exist!");
    return FinishItem();
  }
  const DownloadScheme scheme = SchemeOfUrl(decoded, m_settings.HttpsEnabled());
  if (scheme == DownloadScheme::Unsupported) {
    Record("Invalid URL. Only support for HTTP and FTP.");
    return FinishItem();
  }
  const QByteArray afterScheme = decoded.mid(SchemePrefixLength(scheme));
  if (!afterScheme.contains('/') || afterScheme.endsWith('/')) {
    Record("URL contains no file!");
    return FinishItem();
  }
  if (const QByteArray problem = ProxySettingsProblem(scheme); !problem.isEmpty()) {
    Record(problem);
    return FinishItem();
  }
  m_itemScheme = scheme;
  TransferPath& path = IsHttpScheme(scheme) ? static_cast<TransferPath&>(*m_http) : *m_ftp;
  path.Run(decoded);
}

bool DownloadDriver::ChooseTarget(const QByteArray& nameFromUrl) {
  // The name is the URL's bytes as the file system is given them, or the one
  // suggested with the entry.
  const QByteArray name = TargetNameFor(CurrentDownload.Extras, nameFromUrl);
  QByteArray targetPath;
  if (m_settings.AskForTarget()) {
    QString chosen = QFile::decodeName(name);
    const bool accepted = OnAskTarget && OnAskTarget(chosen);
    if (!accepted || m_cancelRequested) {
      if (m_cancelRequested) {
        EndCancelledBeforeTransfer();
        return false;
      }
      Record("Download cancelled...");
      Progress(DriverProgress::Kind::Idle);
      FinishItem();
      return false;
    }
    targetPath = QFile::encodeName(chosen);
    if (OnTargetChosen) OnTargetChosen(chosen);
  } else {
    const QString problem = TargetNameProblem(name);
    if (!problem.isEmpty()) {
      Record(problem.toUtf8());
      Progress(DriverProgress::Kind::Idle);
      FinishItem();
      return false;
    }
    targetPath = JoinTargetPath(m_settings.DownloadDirectory(), name);
  }
  // A link would lead the download, and the size sent for a resume, to some
  // other file: it is refused before anything is measured or sent.
  if (IsSymbolicLink(targetPath)) {
    Record(kSymbolicLinkTargetText);
    Progress(DriverProgress::Kind::Idle);
    FinishItem();
    return false;
  }
  CurrentDownload.LocalPath = targetPath;
  return true;
}

void DownloadDriver::EndCancelledBeforeTransfer() {
  // Stop or a queue edit arrived while the item was being prepared: it ends as an
  // interrupted transfer of its scheme would, keeping its file and its place at the head.
  m_cancelRequested = false;
  Record(m_itemScheme == DownloadScheme::Ftp ? QByteArray(kFtpCancelledText)
                                             : FailedText(404, kAbortedReason));
  Progress(DriverProgress::Kind::Idle);
  EndItem(false);
}

bool DownloadDriver::InterruptCurrentItem() {
  for (TransferPath* path :
       {static_cast<TransferPath*>(m_ftp.get()), static_cast<TransferPath*>(m_http.get())})
    if (path->Active()) return path->Interrupt();
  // Before the transfer has begun the client has nothing to abort (an abort of
  // an idle client would report a success): the driver sees the request at its
  // next step and ends the item as an interrupted transfer.
  if (CurrentDownload.InProgress) m_cancelRequested = true;
  return false;
}

void DownloadDriver::ClearUrl() {
  CurrentDownload.Url.clear();
  CurrentDownload.Extras = RequestExtras();
  HTTP->SetURL(QByteArray());
}

void DownloadDriver::FinishItem() { EndItem(true); }

void DownloadDriver::ResetItemState() {
  CurrentDownload.InProgress = false;
  CurrentDownload.ElapsedSeconds = 0;
  Progress(DriverProgress::Kind::Cleared);
  ClearUrl();
}

void DownloadDriver::EndItem(bool removeHead) {
  ResetItemState();
  if (OnFinished) OnFinished(removeHead);
}

}  // namespace app
