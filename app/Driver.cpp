// The download driver: one queue entry from its URL to its outcome.
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include "app/TargetFile.h"
#include "app/Unit1.h"
#include "http/HttpProt.h"
#include "http/Url.h"
#include "platform/Dialogs.h"
#include "platform/Gauge.h"
#include "platform/MessageWait.h"
#include "platform/Stream.h"
#include "platform/TrayIcon.h"

namespace app {
namespace {

// The reason THttpCli gives a request ended by Abort.
const QByteArray kAbortedReason = QByteArrayLiteral("Connection aborted on request");

bool IsHttpUrl(const QByteArray& decoded) { return decoded.left(7).toUpper() == "HTTP://"; }
bool IsFtpUrl(const QByteArray& decoded) { return decoded.left(6).toUpper() == "FTP://"; }

QByteArray FailedText(int statusCode, const QByteArray& reason) {
  return "Failed: " + QByteArray::number(statusCode) + ' ' + reason;
}

}  // namespace

void TForm1::ConfigureHttpClient(http::THttpCli* client) {
  client->SetLocalAddr("0.0.0.0");
  client->SetProxyPort("80");
  client->SetRequestVer("1.0");
  client->SetAccept("image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*");
  client->SetNoCache(false);
  client->SetFollowRelocation(true);
  client->SetLocationChangeMaxCount(5);
  client->SetOptions(0);
  client->SetMultiThreaded(false);
  client->SetSocksLevel("5");
  client->SetSocksAuthentication(platform::TSocksAuthentication::socksNoAuthentication);
  client->SetContentTypePost("application/x-www-form-urlencoded");
  client->SetBandwidthLimit(10000);
  client->SetBandwidthSampling(1000);
}

void TForm1::CreateHttpClients() {
  HTTP = new http::THttpCli(this);
  HTTP->SetName("HTTP");
  CheckHTTP = new http::THttpCli(this);
  CheckHTTP->SetName("CheckHTTP");
  for (http::THttpCli* client : {HTTP, CheckHTTP}) ConfigureHttpClient(client);
  HTTP->OnHeaderEnd = [this](http::THttpCli* c) { HTTPHeaderEnd(c); };
  HTTP->OnDocData = [this](http::THttpCli* c, const char* block, std::int64_t len) {
    HTTPDocData(c, block, len);
  };
  HTTP->OnRequestDone = [this](http::THttpCli* c, http::THttpRequest kind, int err) {
    HTTPRequestDone(c, kind, err);
  };
  CheckHTTP->OnRequestDone = [this](http::THttpCli* c, http::THttpRequest kind, int err) {
    CheckHTTPRequestDone(c, kind, err);
  };
}

void TForm1::RecordText(const QByteArray& status) {
  RecordOutcome(CurrentDownload.Url, status, QByteArray());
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
  if (IsHttpUrl(decoded)) return DownloadHttp(decoded);
  if (IsFtpUrl(decoded)) {
    RecordText("FTP downloads are not available yet.");
    return FinishItem();
  }
  RecordText("Invalid URL. Only support for HTTP and FTP.");
  FinishItem();
}

void TForm1::FinishItem() {
  CurrentDownload.InProgress = false;
  DownloadTimer->stop();
  CurrentDownload.ElapsedSeconds = 0;
  DLGauge->SetProgress(0);
  CurrentDownload.Url.clear();
  HTTP->SetURL(QByteArray());
  if (CurrentDownload.QueueRunning) AdvanceQueue(true);
}

void TForm1::DownloadHttp(const QByteArray& decoded) {
  // H1: the proxy settings as they stand now, for both clients.
  const bool useProxy = HTTPProxyChkBx->isChecked();
  for (http::THttpCli* client : {HTTP, CheckHTTP}) {
    client->SetProxy(useProxy ? HTTPProxyHostEdit->text().toUtf8() : QByteArray());
    client->SetProxyPort(useProxy ? HTTPProxyPortEdit->text().toUtf8() : QByteArray());
    client->SetProxyUsername(useProxy ? HTTPProxyUserEdit->text().toUtf8() : QByteArray());
    client->SetProxyPassword(useProxy ? HTTPProxyPassEdit->text().toUtf8() : QByteArray());
  }

  // H2
  const QByteArray afterScheme = decoded.mid(7);
  if (!afterScheme.contains('/') || afterScheme.endsWith('/')) {
    RecordText("URL contains no file!");
    return FinishItem();
  }
  // H3
  HTTP->SetURL(CurrentDownload.Url);

  // H4: the target file.
  const QByteArray name = FileNameFromURL(decoded);
  QString targetPath;
  if (AutoStartChkBx->isChecked()) {
    targetPath = QFile::decodeName(name);
    if (!m_deps.dialogs->SaveFile(m_saveAsInitialDir, targetPath) || m_cancelRequested) {
      if (m_cancelRequested) return EndCancelledBeforeTransfer();
      RecordText("Download cancelled...");
      ResetTrayHint();
      return FinishItem();
    }
  } else {
    const QString problem = TargetNameProblem(name);
    if (!problem.isEmpty()) {
      RecordText(problem.toUtf8());
      ResetTrayHint();
      return FinishItem();
    }
    targetPath = JoinTargetPath(DefaultSaveEdit->text(), name);
  }
  CurrentDownload.LocalPath = QFile::encodeName(targetPath);

  // H5: resume decision (D).
  const QFileInfo existing(targetPath);
  if (existing.exists()) {
    if (!ResumeChkBx->isChecked()) {
      HTTP->SetContentRangeBegin(QByteArray());
      HTTP->SetContentRangeEnd(QByteArray());
    } else {
      CurrentDownload.Resuming = true;
      CheckHTTP->SetURL(QByteArray());
      const std::int64_t remoteSize = RemoteFileSize(CurrentDownload.Url);
      if (m_cancelRequested) return EndCancelledBeforeTransfer();
      const std::int64_t localSize = QFileInfo(targetPath).size();
      HTTP->SetContentRangeBegin(QByteArray::number(localSize));
      HTTP->SetContentRangeEnd(QByteArray());
      CurrentDownload.ResumeOffset = localSize;
      if (!(remoteSize > localSize)) {
        RecordText("Could not resume, file on disk equal or larger than source file.");
        ResetTrayHint();
        return FinishItem();
      }
    }
  }

  // H6: the target stream.
  m_target = std::make_unique<platform::TFileStream>();
  const bool opened =
      m_target->Open(targetPath, CurrentDownload.Resuming ? platform::TFileStream::Mode::OpenReadWrite
                                                          : platform::TFileStream::Mode::Create) &&
      (!CurrentDownload.Resuming || m_target->Seek(m_target->Size()));
  if (!opened) {
    RecordText("Failed: cannot open the local file (" + m_target->ErrorText().toUtf8() + ")");
    m_target.reset();
    ResetTrayHint();
    return FinishItem();
  }
  HTTP->SetRcvdStream(m_target.get());

  // H7, H8
  DownloadTimer->start();
  m_runProgramAfterClose = false;
  m_transferSucceeded = false;
  m_httpOutcomeRecorded = false;
  m_httpErrCode = 0;
  m_httpAborted = false;
  m_httpRequestActive = true;
  try {
    HTTP->Get();
  } catch (const http::EHttpException&) {
    // The status of 400 and above: the request-done handler has recorded the same text.
    RecordText(FailedText(HTTP->StatusCode(), HTTP->ReasonPhrase()));
    ResetTrayHint();
  } catch (const std::exception& e) {
    RecordText(QByteArray("Failed: ") + e.what());
    ResetTrayHint();
  }
  if (!m_httpOutcomeRecorded) {
    // A request that ended while it was being started leaves its notice to the
    // event loop; handle it now so it is counted against this item.
    platform::ProcessAllPending();
  }
  // Its notice, should it still come, is dropped by the client once the next
  // request starts, or finds no request active here.
  if (!m_httpOutcomeRecorded) RecordHttpOutcome();
  m_httpRequestActive = false;
  FinalStep();
}

void TForm1::EndCancelledBeforeTransfer() {
  // Stop or a queue edit arrived while the item was being prepared: it ends as an
  // aborted transfer would, keeping its file and its place at the head.
  m_cancelRequested = false;
  RecordText(FailedText(404, kAbortedReason));
  ResetTrayHint();
  EndItem(false);
}

void TForm1::RecordHttpOutcome() {
  m_httpOutcomeRecorded = true;
  const int status = HTTP->StatusCode();
  const std::int64_t length = HTTP->ContentLength();
  const std::int64_t received = HTTP->RcvdCount();
  if (m_httpErrCode == http::httperrStreamWrite) {
    RecordText("Failed: cannot write the local file (" + m_target->ErrorText().toUtf8() + ")");
  } else if ((status == 200 || status == 206) && length >= 0 && received < length) {
    RecordText("Failed: " + QByteArray::number(status) + " incomplete download, received " +
               QByteArray::number(received) + " of " + QByteArray::number(length) + " bytes");
  } else if (status == 200 || status == 206) {
    RecordOutcome(CurrentDownload.Url,
                  status == 200 ? QByteArray("200 - Downloaded successfully")
                                : QByteArray("206 - Resumed successfully"),
                  CurrentDownload.LocalPath);
    m_transferSucceeded = true;
    m_runProgramAfterClose = RunProgChkBx->isChecked();
  } else {
    RecordText(FailedText(status, HTTP->ReasonPhrase()));
  }
  ResetTrayHint();
}

void TForm1::FinalStep() {
  HTTP->SetRcvdStream(nullptr);
  const bool closed = m_target->Close();
  const QString closeError = m_target->ErrorText();
  m_target.reset();
  if (!closed && m_transferSucceeded) {
    // The file could not be completed on disk after all.
    RecordText("Failed: cannot write the local file (" + closeError.toUtf8() + ")");
    m_runProgramAfterClose = false;
  }

  // F: removal and deletion by the first digit of the status.
  const QByteArray status = QByteArray::number(HTTP->StatusCode());
  bool removeHead = true;
  bool deleteFile = false;
  // Only an abort of ours keeps the entry: a server may send the same reason, and
  // keeping its entry would retry it without end.
  if (status.startsWith('4') && HTTP->ReasonPhrase() == kAbortedReason && m_httpAborted) {
    removeHead = false;
  } else if (status.startsWith('4') || status.startsWith('5') || status.startsWith('0')) {
    deleteFile = true;
  }
  if (deleteFile) QFile::remove(QFile::decodeName(CurrentDownload.LocalPath));

  if (m_runProgramAfterClose) {
    m_runProgramAfterClose = false;
    RunExternalProgram(ExtProgEdit->text(), ArgsEdit->text(), QFile::decodeName(CurrentDownload.LocalPath));
  }
  EndItem(removeHead);
}

void TForm1::EndItem(bool removeHead) {
  CurrentDownload.InProgress = false;
  DownloadTimer->stop();
  CurrentDownload.ElapsedSeconds = 0;
  DLGauge->SetProgress(0);
  ClearStatusLabels();
  CurrentDownload.Url.clear();
  HTTP->SetURL(QByteArray());
  if (CurrentDownload.QueueRunning) AdvanceQueue(removeHead);
}

std::int64_t TForm1::RemoteFileSize(const QByteArray& url) {
  m_checkDone = false;
  m_sizeCheckActive = true;
  std::int64_t size = 0;
  try {
    CheckHTTP->SetURL(url);
    CheckHTTP->HeadAsync();
    const std::int64_t deadline = platform::TickCountMs() + m_sizeCheckTimeoutMs;
    while (!m_checkDone && !m_cancelRequested && platform::TickCountMs() <= deadline) {
      platform::WaitForMessage(100);
      platform::ProcessAllPending();
    }
    if (m_checkDone) {
      size = CheckHTTP->ContentLength();
    } else {
      // Timed out or cancelled. The abort's notice comes later; it is ignored while
      // no check waits, and the client drops it once the next check has started.
      CheckHTTP->Abort();
    }
  } catch (const std::exception&) {
    size = 0;
  }
  m_sizeCheckActive = false;
  return size;
}

void TForm1::CheckHTTPRequestDone(http::THttpCli*, http::THttpRequest, int) {
  if (m_sizeCheckActive) m_checkDone = true;
}

void TForm1::HTTPHeaderEnd(http::THttpCli* client) {
  if (CurrentDownload.Resuming && client->StatusCode() == 200 && m_target) {
    // The server ignored the byte range and sends the whole document: start the
    // file anew instead of appending the document behind the partial one.
    m_target->SetSize(0);
    m_target->Seek(0);
    CurrentDownload.Resuming = false;
  }
  const std::int64_t length = client->ContentLength();
  if (length > 0) {
    const std::int64_t total = length + (CurrentDownload.Resuming ? CurrentDownload.ResumeOffset : 0);
    DLGauge->SetMaxValue(total);
    CurrentDownload.ExpectedSize = total;
  }
}

void TForm1::HTTPDocData(http::THttpCli* client, const char*, std::int64_t) {
  DLGauge->SetProgress(client->RcvdCount() + (CurrentDownload.Resuming ? CurrentDownload.ResumeOffset : 0));
}

void TForm1::HTTPRequestDone(http::THttpCli*, http::THttpRequest, int errCode) {
  if (!m_httpRequestActive || m_httpOutcomeRecorded) return;
  m_httpErrCode = errCode;
  RecordHttpOutcome();
}

}  // namespace app
