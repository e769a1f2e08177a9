// The HTTP path of the download driver: the two HTTP clients, the transfer into
// the target file, its outcome and what becomes of the file.
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QTimer>

#include <unistd.h>

#include <algorithm>

#include "app/HttpOutcome.h"
#include "app/ReplacementFile.h"
#include "app/TargetFile.h"
#include "app/Unit1.h"
#include "http/HttpHeaderParser.h"
#include "http/HttpProt.h"
#include "platform/Gauge.h"
#include "platform/MessageWait.h"
#include "platform/Stream.h"

namespace app {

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
  HTTP->OnDocBegin = [this](http::THttpCli* c) { HTTPDocBegin(c); };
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

void TForm1::DownloadHttp(const QByteArray& decoded) {
  // H1: the proxy settings and the idle limit as they stand now, for both clients.
  const int idleTimeoutMs = IdleTimeoutSeconds() * 1000;
  for (http::THttpCli* client : {HTTP, CheckHTTP}) {
    client->SetIdleTimeoutMs(idleTimeoutMs);
    client->SetHttpsEnabled(HttpsChkBx->isChecked());
    ApplyProxySettings(client);
  }

  // H3
  HTTP->SetURL(CurrentDownload.Url);

  // H4
  if (!ChooseTarget(decoded)) return;
  const QByteArray targetPath = CurrentDownload.LocalPath;

  // H5: resume decision (D).
  const bool existed = LocalFileSize(targetPath) >= 0;
  if (existed) {
    if (!ResumeChkBx->isChecked()) {
      HTTP->SetContentRangeBegin(QByteArray());
      HTTP->SetContentRangeEnd(QByteArray());
    } else {
      CurrentDownload.Resuming = true;
      CheckHTTP->SetURL(QByteArray());
      const std::int64_t remoteSize = RemoteFileSize(CurrentDownload.Url);
      if (m_cancelRequested) return EndCancelledBeforeTransfer();
      const std::int64_t localSize = std::max<std::int64_t>(0, LocalFileSize(targetPath));
      HTTP->SetContentRangeBegin(QByteArray::number(localSize));
      HTTP->SetContentRangeEnd(QByteArray());
      CurrentDownload.ResumeOffset = localSize;
      m_remoteSize = remoteSize;
      if (!m_sizeCheckProblem.isEmpty()) {
        RecordSizeCheckFailure(m_sizeCheckProblem);
        ResetTrayHint();
        return FinishItem();
      }
      if (!(remoteSize > localSize)) {
        RecordText("Could not resume, file on disk equal or larger than source file.");
        ResetTrayHint();
        return FinishItem();
      }
    }
  }

  // H6: the target stream. An existing file is opened as it is and changes only
  // by a 206 that continues it, or when a whole document for it has arrived
  // beside it (TakeTarget); a missing one is created now, so that a name the
  // file system refuses ends the item before any request. The client gets a
  // stream only then: other answers' bodies go nowhere.
  m_target = std::make_unique<platform::TFileStream>();
  if (!m_target->Open(targetPath, existed ? platform::TFileStream::Mode::OpenReadWrite
                                          : platform::TFileStream::Mode::CreateNew)) {
    RecordText("Failed: cannot open the local file (" + m_target->ErrorText().toUtf8() + ")");
    m_target.reset();
    ResetTrayHint();
    return FinishItem();
  }
  m_targetFacts = TargetFileFacts{existed, false, false};
  m_documentTaken = false;
  m_wholeSizeExpected = -1;
  m_documentSkipped = false;
  m_httpRejected.clear();
  HTTP->SetRcvdStream(nullptr);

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
    // A status of 400 and above: the request-done handler records the outcome.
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

HttpRequestResult TForm1::CurrentHttpResult() const {
  HttpRequestResult r;
  r.status = HTTP->StatusCode();
  r.reason = HTTP->ReasonPhrase();
  r.contentLength = HTTP->ContentLength();
  r.received = HTTP->RcvdCount();
  r.progress = HTTP->ResponseProgress();
  r.errCode = m_httpErrCode;
  r.chunked = http::TransferFraming(HTTP->TransferEncoding()) == http::TTransferFraming::tfChunked;
  r.idleTimeoutMs = HTTP->IdleTimeoutMs();
  if (m_replacementStream) {
    r.writeError = m_replacementStream->ErrorText().toUtf8();
  } else if (m_target) {
    r.writeError = m_target->ErrorText().toUtf8();
  }
  r.expectedSize = m_wholeSizeExpected;
  r.abortedByUs = m_httpAborted;
  r.rejected = m_httpRejected;
  return r;
}

QByteArray TForm1::TargetProblem() const {
  return PartialAnswerProblem(HTTP->StatusCode(), CurrentDownload.Resuming, CurrentDownload.ResumeOffset,
                              m_remoteSize, http::HeaderFieldValue(HTTP->RcvdHeader(), "content-range"),
                              HTTP->ContentLength());
}

bool TForm1::TakeTarget() {
  m_documentTaken = true;
  if (HTTP->StatusCode() == 206) {
    m_targetFacts.written = true;
    m_targetFacts.resumedPartIntact = true;
    if (!m_target->Seek(CurrentDownload.ResumeOffset)) {
      m_httpRejected = "Failed: cannot write the local file (" + m_target->ErrorText().toUtf8() + ")";
      return false;
    }
    HTTP->SetRcvdStream(m_target.get());
    return true;
  }
  if (m_targetFacts.existedBefore && IsRegularFile(CurrentDownload.LocalPath)) {
    // A whole document for a file on disk, asked for afresh or answering a
    // resume: it goes beside the file and replaces it only once complete, so
    // that no failed attempt costs a byte of what is there.
    if (CurrentDownload.Resuming) m_wholeSizeExpected = m_remoteSize;
    CurrentDownload.Resuming = false;
    m_replacement = std::make_unique<ReplacementFile>();
    m_replacementStream = std::make_unique<platform::TFileStream>();
    if (!m_replacement->Create(CurrentDownload.LocalPath)) {
      m_httpRejected =
          "Failed: cannot create a file beside the local file (" + m_replacement->ErrorText().toUtf8() + ")";
      return false;
    }
    if (!m_replacementStream->Open(m_replacement->Path(), platform::TFileStream::Mode::OpenReadWrite)) {
      m_httpRejected = "Failed: cannot create a file beside the local file (" +
                       m_replacementStream->ErrorText().toUtf8() + ")";
      return false;
    }
    HTTP->SetRcvdStream(m_replacementStream.get());
    return true;
  }
  m_targetFacts.written = true;
  if (!m_target->SetSize(0) || !m_target->Seek(0)) {
    m_targetFacts.written = false;
    m_httpRejected = "Failed: cannot write the local file (" + m_target->ErrorText().toUtf8() + ")";
    return false;
  }
  HTTP->SetRcvdStream(m_target.get());
  return true;
}

void TForm1::RecordHttpOutcome() {
  m_httpOutcomeRecorded = true;
  const int status = HTTP->StatusCode();
  if (m_httpRejected.isEmpty() && (status == 200 || status == 206) && m_target && !m_documentTaken &&
      HTTP->ResponseProgress() == http::THttpResponseProgress::hrpComplete) {
    // A document without a body never passed HTTPDocBegin.
    if (m_documentSkipped) {
      m_httpRejected = FailedText(status, HTTP->ReasonPhrase()) + " (its relocation was not followed)";
    } else {
      m_httpRejected = TargetProblem();
      if (m_httpRejected.isEmpty()) TakeTarget();
    }
  }
  const ItemOutcome outcome = DecideHttpOutcome(CurrentHttpResult());
  RecordOutcome(CurrentDownload.Url, outcome.text,
                outcome.success ? CurrentDownload.LocalPath : QByteArray());
  if (outcome.success) {
    m_transferSucceeded = true;
    m_runProgramAfterClose = RunProgChkBx->isChecked();
  }
  ResetTrayHint();
}

void TForm1::FinalStep() {
  HTTP->SetRcvdStream(nullptr);
  const HttpRequestResult result = CurrentHttpResult();
  const ItemOutcome outcome = DecideHttpOutcome(result);
  const TargetFileAction action = TargetFileActionFor(result, outcome, m_targetFacts);
  // Cut back while the file is still open: only the request's own bytes go.
  if (action == TargetFileAction::RestoreResumedPart) m_target->SetSize(CurrentDownload.ResumeOffset);
  bool closed = m_target->Close();
  QString closeError = m_target->ErrorText();
  if (m_replacementStream) {
    // A complete whole document now takes the place of the file on disk;
    // anything less goes, and the file stays as it was.
    const bool written = m_replacementStream->Close();
    if (m_transferSucceeded) {
      if (!written) {
        closed = false;
        closeError = m_replacementStream->ErrorText();
      } else if (!m_replacement->Commit()) {
        closed = false;
        closeError = m_replacement->ErrorText();
      }
    }
  }
  m_replacementStream.reset();
  m_replacement.reset();
  m_target.reset();
  if (!closed && m_transferSucceeded) {
    // The file could not be completed on disk after all.
    RecordText("Failed: cannot write the local file (" + closeError.toUtf8() + ")");
    m_runProgramAfterClose = false;
  }
  if (action == TargetFileAction::Delete) ::unlink(CurrentDownload.LocalPath.constData());

  if (m_runProgramAfterClose) {
    m_runProgramAfterClose = false;
    RunExternalProgram(ExtProgEdit->text(), ArgsEdit->text(), QFile::decodeName(CurrentDownload.LocalPath));
  }
  EndItem(outcome.removeHead);
}

std::int64_t TForm1::RemoteFileSize(const QByteArray& url) {
  m_checkDone = false;
  m_sizeCheckActive = true;
  m_sizeCheckProblem.clear();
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
      m_sizeCheckProblem = SizeCheckProblem(CheckHTTP->StatusCode(), CheckHTTP->ReasonPhrase(), size);
      if (!m_sizeCheckProblem.isEmpty()) size = 0;
    } else {
      // Timed out or cancelled. The abort's notice comes later; it is ignored while
      // no check waits, and the client drops it once the next check has started.
      CheckHTTP->Abort();
      m_sizeCheckProblem = SizeCheckTimedOutText(m_sizeCheckTimeoutMs);
    }
  } catch (const std::exception& e) {
    size = 0;
    m_sizeCheckProblem = SizeCheckProblem(0, e.what(), -1);
  }
  m_sizeCheckActive = false;
  return size;
}

void TForm1::CheckHTTPRequestDone(http::THttpCli*, http::THttpRequest, int) {
  if (m_sizeCheckActive) m_checkDone = true;
}

void TForm1::HTTPHeaderEnd(http::THttpCli* client) {
  m_documentSkipped = false;
  const std::int64_t length = client->ContentLength();
  if (length > 0) {
    const bool appended = CurrentDownload.Resuming && client->StatusCode() == 206;
    const std::int64_t total = length + (appended ? CurrentDownload.ResumeOffset : 0);
    DLGauge->SetMaxValue(total);
    CurrentDownload.ExpectedSize = total;
  } else {
    DLGauge->SetBusy(true);  // no length: nothing to fill a bar against
  }
}

void TForm1::HTTPDocBegin(http::THttpCli* client) {
  if (!m_httpRequestActive || !m_target || m_documentTaken) return;
  const int status = client->StatusCode();
  // Only the document asked for goes into the file: not an error page, not a
  // relocation's body, not a partial answer that does not continue the file.
  if (status != 200 && status != 206) return;
  if (client->LocationChangePending()) {
    m_documentSkipped = true;
    return;
  }
  m_httpRejected = TargetProblem();
  if (m_httpRejected.isEmpty() && TakeTarget()) return;
  client->Abort();
}

void TForm1::HTTPDocData(http::THttpCli* client, const char*, std::int64_t) {
  if (!m_documentTaken) return;
  DLGauge->SetProgress(client->RcvdCount() + (CurrentDownload.Resuming ? CurrentDownload.ResumeOffset : 0));
}

void TForm1::HTTPRequestDone(http::THttpCli*, http::THttpRequest, int errCode) {
  if (!m_httpRequestActive || m_httpOutcomeRecorded) return;
  m_httpErrCode = errCode;
  RecordHttpOutcome();
}

}  // namespace app
