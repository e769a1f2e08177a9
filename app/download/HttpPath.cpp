// The HTTP path of the download driver: the two HTTP clients, the transfer into
// the target file, its outcome and what becomes of the file.
#include "app/download/HttpPath.h"

#include <unistd.h>

#include <algorithm>

#include "app/download/ReplacementFile.h"
#include "app/download/RequestExtras.h"
#include "app/download/TargetFile.h"
#include "app/download/segmented/SegmentState.h"
#include "app/download/segmented/SegmentedHttpPath.h"
#include "http/HttpHeaderParser.h"
#include "http/HttpProt.h"
#include "platform/MessageWait.h"
#include "platform/Stream.h"

namespace app {

using Kind = DriverProgress::Kind;

HttpPath::HttpPath(DownloadDriver& driver)
    : m_driver(driver),
      m_item(driver.CurrentDownload),
      m_client(driver.HTTP),
      m_checkClient(driver.CheckHTTP) {
  for (http::THttpCli* client : {m_client, m_checkClient}) Configure(client);
  m_client->OnHeaderEnd = [this](http::THttpCli* c) { HeaderEnd(c); };
  m_client->OnDocBegin = [this](http::THttpCli* c) { DocBegin(c); };
  m_client->OnDocData = [this](http::THttpCli* c, const char* block, std::int64_t len) {
    DocData(c, block, len);
  };
  m_client->OnRequestDone = [this](http::THttpCli* c, http::THttpRequest kind, int err) {
    RequestDone(c, kind, err);
  };
  m_checkClient->OnRequestDone = [this](http::THttpCli* c, http::THttpRequest kind, int err) {
    CheckRequestDone(c, kind, err);
  };
  m_segmented = std::make_unique<SegmentedHttpPath>(
      m_driver, [this](http::THttpCli* client) { PrepareClient(client, m_driver.Settings().Proxies()); });
}

bool HttpPath::Active() const { return m_requestActive || m_segmented->Active(); }

std::int64_t HttpPath::Received() const {
  return m_segmented->Active() ? m_segmented->Received() : m_client->RcvdCount();
}

void HttpPath::SetSegmentMinPartSize(std::int64_t bytes) { m_segmented->SetMinPartSize(bytes); }

void HttpPath::PrepareClient(http::THttpCli* client, const ProxySettings& proxies) const {
  Configure(client);
  const DriverSettings& settings = m_driver.Settings();
  client->SetIdleTimeoutMs(settings.IdleTimeoutSeconds() * 1000);
  client->SetHttpsEnabled(settings.HttpsEnabled());
  ApplyProxySettings(client, proxies);
  client->SetAgent(m_client->Agent());
  ApplyRequestExtras(client, m_item.Extras, m_item.Url);
}

HttpPath::~HttpPath() = default;

void HttpPath::Configure(http::THttpCli* client) {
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

void HttpPath::ApplyProxySettings(http::THttpCli* client, const ProxySettings& proxies) {
  const bool useProxy = proxies.httpOn;
  client->SetProxy(useProxy ? proxies.httpHost.toUtf8() : QByteArray());
  client->SetProxyPort(useProxy ? proxies.httpPort.toUtf8() : QByteArray());
  client->SetProxyUsername(useProxy ? proxies.httpUser.toUtf8() : QByteArray());
  client->SetProxyPassword(useProxy ? proxies.httpPassword.toUtf8() : QByteArray());

  // The SOCKS proxy carries every connection: with the HTTP proxy on as well,
  // the connection to that proxy goes through it.
  const bool socks = proxies.socksOn;
  const QByteArray user = socks ? proxies.socksUser.toUtf8() : QByteArray();
  client->SetSocksServer(socks ? proxies.socksHost.trimmed().toUtf8() : QByteArray());
  client->SetSocksPort(socks ? proxies.socksPort.toUtf8() : QByteArray());
  client->SetSocksLevel(socks ? proxies.socksLevel.toLatin1() : QByteArray());
  client->SetSocksUsercode(user);
  client->SetSocksPassword(socks ? proxies.socksPassword.toUtf8() : QByteArray());
  client->SetSocksAuthentication(user.isEmpty() ? platform::TSocksAuthentication::socksNoAuthentication
                                                : platform::TSocksAuthentication::socksAuthenticateUsercode);
}

void HttpPath::PrepareItem() {
  m_client->SetContentRangeBegin(QByteArray());
  m_client->SetContentRangeEnd(QByteArray());
  m_client->SetURL(QByteArray());
  // No item's Referer or cookies stay on a client for a request of another.
  for (http::THttpCli* client : {m_client, m_checkClient}) ApplyRequestExtras(client, {}, QByteArray());
}

void HttpPath::Run(const QByteArray& decoded) {
  // The proxy settings and the idle limit as they stand now, for both clients.
  const DriverSettings& settings = m_driver.Settings();
  const int idleTimeoutMs = settings.IdleTimeoutSeconds() * 1000;
  const bool httpsEnabled = settings.HttpsEnabled();
  const ProxySettings proxies = settings.Proxies();
  for (http::THttpCli* client : {m_client, m_checkClient}) {
    client->SetIdleTimeoutMs(idleTimeoutMs);
    client->SetHttpsEnabled(httpsEnabled);
    ApplyProxySettings(client, proxies);
    ApplyRequestExtras(client, m_item.Extras, m_item.Url);
  }
  m_removeStateAtSuccess = false;

  m_client->SetURL(m_item.Url);

  if (!m_driver.ChooseTarget(FileNameFromURL(decoded))) return;
  const QByteArray targetPath = m_item.LocalPath;

  bool fetchWhole = false;
  if (RunSegmented(targetPath, fetchWhole)) return;

  // Resume or fetch whole.
  const bool existed = LocalFileSize(targetPath) >= 0;
  if (existed) {
    if (!settings.ResumeEnabled() || fetchWhole) {
      m_client->SetContentRangeBegin(QByteArray());
      m_client->SetContentRangeEnd(QByteArray());
    } else {
      m_item.Resuming = true;
      m_checkClient->SetURL(QByteArray());
      const std::int64_t remoteSize = RemoteFileSize(m_item.Url);
      if (m_driver.CancelRequested()) return m_driver.EndCancelledBeforeTransfer();
      const std::int64_t localSize = std::max<std::int64_t>(0, LocalFileSize(targetPath));
      m_client->SetContentRangeBegin(QByteArray::number(localSize));
      m_client->SetContentRangeEnd(QByteArray());
      m_item.ResumeOffset = localSize;
      m_remoteSize = remoteSize;
      if (!m_sizeCheckProblem.isEmpty()) {
        m_driver.RecordSizeCheckFailure(m_sizeCheckProblem);
        m_driver.Progress(Kind::Idle);
        return m_driver.FinishItem();
      }
      if (!(remoteSize > localSize)) {
        m_driver.Record("Could not resume, file on disk equal or larger than source file.");
        m_driver.Progress(Kind::Idle);
        return m_driver.FinishItem();
      }
    }
  }

  // The target stream. An existing file is opened as it is and changes only
  // by a 206 that continues it, or when a whole document for it has arrived
  // beside it (TakeTarget); a missing one is created now, so that a name the
  // file system refuses ends the item before any request. The client gets a
  // stream only then: other answers' bodies go nowhere.
  m_target = std::make_unique<platform::TFileStream>();
  if (!m_target->Open(targetPath, existed ? platform::TFileStream::Mode::OpenReadWrite
                                          : platform::TFileStream::Mode::CreateNew)) {
    m_driver.Record("Failed: cannot open the local file (" + m_target->ErrorText().toUtf8() + ")");
    m_target.reset();
    m_driver.Progress(Kind::Idle);
    return m_driver.FinishItem();
  }
  m_targetFacts = TargetFileFacts{existed, false, false};
  m_documentTaken = false;
  m_wholeSizeExpected = -1;
  m_documentSkipped = false;
  m_rejected.clear();
  m_client->SetRcvdStream(nullptr);

  // The transfer starts: the elapsed time counts from here.
  m_driver.Progress(Kind::TransferStarted);
  m_runProgramAfterClose = false;
  m_transferSucceeded = false;
  m_outcomeRecorded = false;
  m_errCode = 0;
  m_aborted = false;
  m_requestActive = true;
  try {
    m_client->Get();
  } catch (const http::EHttpException&) {
    // A status of 400 and above: the request-done handler records the outcome.
  } catch (const std::exception& e) {
    m_driver.Record(QByteArray("Failed: ") + e.what());
    m_driver.Progress(Kind::Idle);
  }
  if (!m_outcomeRecorded) {
    // A request that ended while it was being started leaves its notice to the
    // event loop; handle it now so it is counted against this item.
    platform::ProcessAllPending();
  }
  // Its notice, should it still come, is dropped by the client once the next
  // request starts, or finds no request active here.
  if (!m_outcomeRecorded) RecordOutcome();
  m_requestActive = false;
  FinalStep();
}

bool HttpPath::RunSegmented(const QByteArray& targetPath, bool& fetchWhole) {
  const DriverSettings& settings = m_driver.Settings();
  const int connections = std::clamp(settings.Connections(), 1, SegmentPlan::kMaxConnections);
  const bool targetExists = LocalFileSize(targetPath) >= 0;
  const SavedParts saved = FindSavedParts(targetPath, targetExists);
  if (saved.present) {
    m_removeStateAtSuccess = true;
    fetchWhole = true;
    if (!settings.ResumeEnabled()) return false;
  } else if (connections < 2 || targetExists) {
    return false;
  }
  m_checkClient->SetURL(QByteArray());
  const std::int64_t size = RemoteFileSize(m_item.Url);
  if (m_driver.CancelRequested()) {
    m_driver.EndCancelledBeforeTransfer();
    return true;
  }
  if (!m_sizeCheckProblem.isEmpty()) {
    // Without a size a new item goes the one-request way, which needs none;
    // parts on disk cannot be continued without knowing the document is the same.
    if (!saved.present) return false;
    m_driver.RecordSizeCheckFailure(m_sizeCheckProblem);
    m_driver.Progress(Kind::Idle);
    m_driver.FinishItem();
    return true;
  }
  const QByteArray validator = DocumentValidator(m_checkClient->RcvdHeader());
  if (saved.present) {
    if (!saved.state || !SavedPartsFit(*saved.state, size, m_item.Url, validator)) return false;
    return m_segmented->Run(size, validator, connections, saved.state) == SegmentedHttpPath::Result::Ended;
  }
  if (size <= 0) return false;
  return m_segmented->Run(size, validator, connections, std::nullopt) == SegmentedHttpPath::Result::Ended;
}

bool HttpPath::Interrupt() {
  if (m_segmented->Active()) {
    m_segmented->Interrupt();
    return false;
  }
  // A request that has just ended is left as it ended: an abort of the idle
  // client would overwrite its status with a success.
  if (m_client->State() == http::THttpCliState::httpReady) return false;
  m_aborted = true;
  m_client->Abort();
  return false;
}

HttpRequestResult HttpPath::CurrentResult() const {
  HttpRequestResult r;
  r.status = m_client->StatusCode();
  r.reason = m_client->ReasonPhrase();
  r.contentLength = m_client->ContentLength();
  r.received = m_client->RcvdCount();
  r.progress = m_client->ResponseProgress();
  r.errCode = m_errCode;
  r.chunked = http::TransferFraming(m_client->TransferEncoding()) == http::TTransferFraming::tfChunked;
  r.idleTimeoutMs = m_client->IdleTimeoutMs();
  if (m_replacementStream) {
    r.writeError = m_replacementStream->ErrorText().toUtf8();
  } else if (m_target) {
    r.writeError = m_target->ErrorText().toUtf8();
  }
  r.expectedSize = m_wholeSizeExpected;
  r.abortedByUs = m_aborted;
  r.rejected = m_rejected;
  return r;
}

QByteArray HttpPath::TargetProblem() const {
  return PartialAnswerProblem(m_client->StatusCode(), m_item.Resuming, m_item.ResumeOffset, m_remoteSize,
                              m_client->ContentRange(), m_client->ContentLength());
}

bool HttpPath::TakeTarget() {
  m_documentTaken = true;
  if (m_client->StatusCode() == 206) {
    m_targetFacts.written = true;
    m_targetFacts.resumedPartIntact = true;
    if (!m_target->Seek(m_item.ResumeOffset)) {
      m_rejected = "Failed: cannot write the local file (" + m_target->ErrorText().toUtf8() + ")";
      return false;
    }
    m_client->SetRcvdStream(m_target.get());
    return true;
  }
  if (m_targetFacts.existedBefore && IsRegularFile(m_item.LocalPath)) {
    // A whole document for a file on disk, asked for afresh or answering a
    // resume: it goes beside the file and replaces it only once complete, so
    // that no failed attempt costs a byte of what is there.
    if (m_item.Resuming) m_wholeSizeExpected = m_remoteSize;
    m_item.Resuming = false;
    m_replacement = std::make_unique<ReplacementFile>();
    m_replacementStream = std::make_unique<platform::TFileStream>();
    if (!m_replacement->Create(m_item.LocalPath)) {
      m_rejected =
          "Failed: cannot create a file beside the local file (" + m_replacement->ErrorText().toUtf8() + ")";
      return false;
    }
    if (!m_replacementStream->Open(m_replacement->Path(), platform::TFileStream::Mode::OpenReadWrite)) {
      m_rejected = "Failed: cannot create a file beside the local file (" +
                   m_replacementStream->ErrorText().toUtf8() + ")";
      return false;
    }
    m_client->SetRcvdStream(m_replacementStream.get());
    return true;
  }
  m_targetFacts.written = true;
  if (!m_target->SetSize(0) || !m_target->Seek(0)) {
    m_targetFacts.written = false;
    m_rejected = "Failed: cannot write the local file (" + m_target->ErrorText().toUtf8() + ")";
    return false;
  }
  m_client->SetRcvdStream(m_target.get());
  return true;
}

void HttpPath::RecordOutcome() {
  m_outcomeRecorded = true;
  const int status = m_client->StatusCode();
  if (m_rejected.isEmpty() && (status == 200 || status == 206) && m_target && !m_documentTaken &&
      m_client->ResponseProgress() == http::THttpResponseProgress::hrpComplete) {
    // A document without a body never passed DocBegin.
    if (m_documentSkipped) {
      m_rejected = FailedText(status, m_client->ReasonPhrase()) + " (its relocation was not followed)";
    } else {
      m_rejected = TargetProblem();
      if (m_rejected.isEmpty()) TakeTarget();
    }
  }
  const ItemOutcome outcome = DecideHttpOutcome(CurrentResult());
  m_driver.Record(outcome.text, outcome.success ? m_item.LocalPath : QByteArray());
  if (outcome.success) {
    m_transferSucceeded = true;
    m_runProgramAfterClose = m_driver.Settings().RunProgramEnabled();
  }
  m_driver.Progress(Kind::Idle);
}

void HttpPath::FinalStep() {
  m_client->SetRcvdStream(nullptr);
  const HttpRequestResult result = CurrentResult();
  const ItemOutcome outcome = DecideHttpOutcome(result);
  const TargetFileAction action = TargetFileActionFor(result, outcome, m_targetFacts);
  // Cut back while the file is still open: only the request's own bytes go.
  if (action == TargetFileAction::RestoreResumedPart) m_target->SetSize(m_item.ResumeOffset);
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
    m_driver.Record("Failed: cannot write the local file (" + closeError.toUtf8() + ")");
    m_runProgramAfterClose = false;
  } else if (m_transferSucceeded && m_removeStateAtSuccess) {
    QString reason;
    RemoveSegmentState(m_item.LocalPath, reason);
  }
  if (action == TargetFileAction::Delete) ::unlink(m_item.LocalPath.constData());

  if (m_runProgramAfterClose) {
    m_runProgramAfterClose = false;
    m_driver.RunProgramOn(m_item.LocalPath);
  }
  m_driver.EndItem(outcome.removeHead);
}

std::int64_t HttpPath::RemoteFileSize(const QByteArray& url) {
  m_checkDone = false;
  m_sizeCheckActive = true;
  m_sizeCheckProblem.clear();
  std::int64_t size = 0;
  try {
    m_checkClient->SetURL(url);
    m_checkClient->HeadAsync();
    const std::int64_t deadline = platform::TickCountMs() + m_sizeCheckTimeoutMs;
    while (!m_checkDone && !m_driver.CancelRequested() && platform::TickCountMs() <= deadline) {
      platform::WaitForMessage(100);
      platform::ProcessAllPending();
    }
    if (m_checkDone) {
      size = m_checkClient->ContentLength();
      m_sizeCheckProblem = SizeCheckProblem(m_checkClient->StatusCode(), m_checkClient->ReasonPhrase(), size);
      if (!m_sizeCheckProblem.isEmpty()) size = 0;
    } else {
      // Timed out or cancelled. The abort's notice comes later; it is ignored while
      // no check waits, and the client drops it once the next check has started.
      m_checkClient->Abort();
      m_sizeCheckProblem = SizeCheckTimedOutText(m_sizeCheckTimeoutMs);
    }
  } catch (const std::exception& e) {
    size = 0;
    m_sizeCheckProblem = SizeCheckProblem(0, e.what(), -1);
  }
  m_sizeCheckActive = false;
  return size;
}

void HttpPath::CheckRequestDone(http::THttpCli*, http::THttpRequest, int) {
  if (m_sizeCheckActive) m_checkDone = true;
}

void HttpPath::HeaderEnd(http::THttpCli* client) {
  m_documentSkipped = false;
  const std::int64_t length = client->ContentLength();
  if (length > 0) {
    const bool appended = m_item.Resuming && client->StatusCode() == 206;
    const std::int64_t total = length + (appended ? m_item.ResumeOffset : 0);
    m_item.ExpectedSize = total;
    m_driver.Progress(Kind::SizeKnown, total);
  } else {
    m_driver.Progress(Kind::SizeUnknown);  // no length: nothing to fill a bar against
  }
}

void HttpPath::DocBegin(http::THttpCli* client) {
  if (!m_requestActive || !m_target || m_documentTaken) return;
  const int status = client->StatusCode();
  // Only the document asked for goes into the file: not an error page, not a
  // relocation's body, not a partial answer that does not continue the file.
  if (status != 200 && status != 206) return;
  if (client->LocationChangePending()) {
    m_documentSkipped = true;
    return;
  }
  m_rejected = TargetProblem();
  if (m_rejected.isEmpty() && TakeTarget()) return;
  client->Abort();
}

void HttpPath::DocData(http::THttpCli* client, const char*, std::int64_t) {
  if (!m_documentTaken) return;
  m_driver.Progress(Kind::Received, client->RcvdCount() + (m_item.Resuming ? m_item.ResumeOffset : 0));
}

void HttpPath::RequestDone(http::THttpCli*, http::THttpRequest, int errCode) {
  if (!m_requestActive || m_outcomeRecorded) return;
  m_errCode = errCode;
  RecordOutcome();
}

}  // namespace app
