/*
 * Turns what the HTTP client reports at the end of a request into an item's outcome text and
 * success, into the messages for a failed size check or an unusable 206, and into what becomes of
 * the target file. DecideHttpOutcome checks in a fixed order: a rejection the driver found, a
 * local write failure, an abort of ours, any status but 200 or 206, and then how far the response
 * got. CutCause adds a network cause to the text of a document cut short. The functions keep no
 * state.
 */
#include "app/download/HttpOutcome.h"

#include "http/HttpHeaderParser.h"
#include "platform/net/WSocket.h"

namespace app {
namespace {

QByteArray Number(std::int64_t n) { return QByteArray::number(static_cast<qlonglong>(n)); }

// What ended a document early, when something other than a plain close did.
QByteArray CutCause(const HttpRequestResult& r) {
  // An idle timeout is named by its limit. An abort, or an error code of zero or below, adds no
  // cause, so the text then says only how much arrived.
  if (r.errCode == http::httperrIdleTimeout) {
    return "no data for " + http::SecondsText(r.idleTimeoutMs);
  }
  if (r.errCode > 0 && r.errCode != http::httperrAborted) {
    return platform::WSocketErrorDesc(r.errCode) + " (Error #" + QByteArray::number(r.errCode) + ")";
  }
  return QByteArray();
}

}  // namespace

QByteArray FailedText(int status, const QByteArray& reason) {
  return "Failed: " + QByteArray::number(status) + ' ' + reason;
}

ItemOutcome DecideHttpOutcome(const HttpRequestResult& r) {
  ItemOutcome out;
  // A rejection comes first, even before a write error, because the driver already wrote its full
  // text.
  if (!r.rejected.isEmpty()) {
    out.text = r.rejected;
    return out;
  }
  if (r.errCode == http::httperrStreamWrite) {
    out.text = "Failed: cannot write the local file (" + r.writeError + ")";
    return out;
  }
  if (r.abortedByUs && r.status == 404 && r.reason == QByteArray(kAbortedReason)) {
    // Only an abort of ours keeps the entry: a server sending the same reason
    // would otherwise be retried without end.
    out.text = FailedText(r.status, r.reason);
    out.removeHead = false;
    return out;
  }
  if (r.status != 200 && r.status != 206) {
    out.text = FailedText(r.status, r.reason);
    return out;
  }
  const QByteArray prefix = "Failed: " + QByteArray::number(r.status) + " incomplete download, ";
  const QByteArray cause = CutCause(r);
  switch (r.progress) {
    case http::THttpResponseProgress::hrpComplete:
      // Traced: the size check found 1000 and a 200 with neither Content-Length nor chunked
      // framing ends after 600 bytes, giving "received 600 of 1000 bytes"; after 1200 bytes it
      // reports the mismatch instead. With a length or chunked framing this check does not apply.
      if (r.status == 200 && r.expectedSize >= 0 && r.contentLength < 0 && !r.chunked &&
          r.received != r.expectedSize) {
        // Ended by a close alone, the body is whole only at the size found before.
        out.text =
            r.received < r.expectedSize
                ? prefix + "received " + Number(r.received) + " of " + Number(r.expectedSize) + " bytes"
                : "Failed: 200 the document has " + Number(r.received) + " bytes, not the " +
                      Number(r.expectedSize) + " the size check found";
        return out;
      }
      out.success = true;
      out.text = r.status == 200 ? QByteArray("200 - Downloaded successfully")
                                 : QByteArray("206 - Resumed successfully");
      return out;
    // A response that never finished its header gets the same text as one that never started.
    case http::THttpResponseProgress::hrpNone:
    case http::THttpResponseProgress::hrpHeader:
      out.text = prefix + "the response header was cut short" +
                 (cause.isEmpty() ? QByteArray() : " (" + cause + ")");
      return out;
    case http::THttpResponseProgress::hrpBody:
      break;
  }
  // Traced: a chunked body that stops without an error code reads "... incomplete download, the
  // body ended before its last chunk, received 500 bytes"; " of N" is added only for a
  // Content-Length without chunked framing.
  QByteArray why = cause;
  if (why.isEmpty() && r.chunked) why = "the body ended before its last chunk";
  out.text = prefix + (why.isEmpty() ? QByteArray() : why + ", ") + "received " + Number(r.received);
  if (r.contentLength >= 0 && !r.chunked) out.text += " of " + Number(r.contentLength);
  out.text += " bytes";
  return out;
}

QByteArray SizeCheckProblem(int status, const QByteArray& reason, std::int64_t contentLength) {
  // Checked in order: status 0, then any status outside 2xx such as 404, then a 2xx that reported
  // no length.
  if (status == 0) return "Could not resume, the size check failed (" + reason + ")";
  if (status / 100 != 2)
    return "Could not resume, the size check failed: " + QByteArray::number(status) + ' ' + reason;
  if (contentLength < 0)
    return QByteArrayLiteral("Could not resume, the server did not report the file size.");
  return QByteArray();
}

QByteArray SizeCheckTimedOutText(int timeoutMs) {
  return "Could not resume, the size check got no answer within " + http::SecondsText(timeoutMs) + '.';
}

QByteArray PartialAnswerProblem(int status, bool resuming, std::int64_t offset, std::int64_t remoteSize,
                                const QByteArray& contentRange, std::int64_t contentLength) {
  if (status != 206) return QByteArray();
  if (!resuming) return QByteArrayLiteral("Failed: 206 partial content that was not asked for");
  // Traced: offset 400 and remoteSize 1000 give "bytes 400-999/1000". A Content-Range whose total
  // is unknown (total below zero) is still accepted.
  const QByteArray wanted =
      "bytes " + Number(offset) + '-' + Number(remoteSize - 1) + '/' + Number(remoteSize);
  http::TContentRange range;
  if (!http::ParseByteContentRange(contentRange, range) || range.first != offset ||
      range.last != remoteSize - 1 || (range.total >= 0 && range.total != remoteSize)) {
    const QByteArray got = contentRange.isEmpty() ? QByteArray("no Content-Range") : '"' + contentRange + '"';
    return "Failed: 206 wrong range, asked for " + wanted + ", got " + got;
  }
  // For 400-999 the Content-Length, when given, must be 600.
  if (contentLength >= 0 && contentLength != range.last - range.first + 1) {
    return "Failed: 206 Content-Length " + Number(contentLength) + " does not fit the range " + wanted;
  }
  return QByteArray();
}

TargetFileAction TargetFileActionFor(const HttpRequestResult& result, const ItemOutcome& outcome,
                                     const TargetFileFacts& facts) {
  if (outcome.success || !outcome.removeHead) return TargetFileAction::Keep;  // done, or kept for a resume
  // Nothing was written: a file that was there stays untouched, and one this item created goes.
  if (!facts.written) return facts.existedBefore ? TargetFileAction::Keep : TargetFileAction::Delete;
  // A document was being written: a 2xx cut short keeps what arrived, where a
  // resume can use it; a broken one goes, and a resumed file loses only its new part.
  const QByteArray status = QByteArray::number(result.status);
  // The status is judged by its first digit, so 0 (no answer) counts as broken along with 4xx and
  // 5xx. A 206 cut by a timeout stays as it is, while a 206 whose local write failed is cut back
  // to the resume offset.
  const bool broken = result.errCode == http::httperrStreamWrite || status.startsWith('4') ||
                      status.startsWith('5') || status.startsWith('0');
  if (!broken) return TargetFileAction::Keep;
  return facts.resumedPartIntact ? TargetFileAction::RestoreResumedPart : TargetFileAction::Delete;
}

}  // namespace app
