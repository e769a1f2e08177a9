#pragma once

#include <QByteArray>

#include <cstdint>

#include "app/download/ItemOutcome.h"
#include "http/HttpProt.h"

// The download driver's rules for an HTTP item, as pure functions: which answer
// may be written into the target file, what text the outcome gets, and what
// becomes of the file.
namespace app {

// The reason THttpCli gives a request ended by Abort.
inline constexpr const char* kAbortedReason = "Connection aborted on request";

// "Failed: " + status + " " + reason.
QByteArray FailedText(int status, const QByteArray& reason);

// What the HTTP client and the driver know when a download request has ended.
struct HttpRequestResult {
  int status = 0;
  QByteArray reason;
  std::int64_t contentLength = -1;
  std::int64_t received = 0;  // body bytes of the last document
  http::THttpResponseProgress progress = http::THttpResponseProgress::hrpNone;
  int errCode = 0;  // OnRequestDone's
  bool chunked = false;
  int idleTimeoutMs = 0;
  QByteArray writeError;     // why the local file could not be written (errCode httperrStreamWrite)
  bool abortedByUs = false;  // Stop or a queue edit aborted the request
  QByteArray rejected;       // a failure the driver found in the answer itself
  // The size the size check found, when a whole document answered a resume:
  // a body without a length must have it to count as whole (-1: no such check).
  std::int64_t expectedSize = -1;
};

ItemOutcome DecideHttpOutcome(const HttpRequestResult& result);

// Why a size check that answered with `status` and `reason` gave no size to
// resume from (`contentLength` -1: none reported), or empty when it gave one.
// Status 0 is a check that could not be made; `reason` then says why.
QByteArray SizeCheckProblem(int status, const QByteArray& reason, std::int64_t contentLength);
// A size check that got no answer within `timeoutMs`.
QByteArray SizeCheckTimedOutText(int timeoutMs);

// Why an answer must not be written into the target, or empty when it may. A 206
// is taken only as the rest of the file being resumed: from exactly `offset`, up
// to the end of the `remoteSize` bytes the size check found.
QByteArray PartialAnswerProblem(int status, bool resuming, std::int64_t offset, std::int64_t remoteSize,
                                const QByteArray& contentRange, std::int64_t contentLength);

enum class TargetFileAction {
  Keep,
  Delete,
  RestoreResumedPart,  // cut back to the bytes that were on disk before the request
};

// The target at the end of an item. Only what the request created or wrote is
// ever removed: a file that existed and received nothing stays as it was (a
// whole document for it is written beside it, not into it); a resumed file
// keeps its earlier bytes; a success, an abort of ours and a document cut
// short keep what arrived.
struct TargetFileFacts {
  bool existedBefore = false;
  bool written = false;  // a 200 or 206 document was being written into it
  // ... and the bytes that were on disk before it are still there, up to the
  // resume offset: it was appended behind them.
  bool resumedPartIntact = false;
};
TargetFileAction TargetFileActionFor(const HttpRequestResult& result, const ItemOutcome& outcome,
                                     const TargetFileFacts& facts);

}  // namespace app
