/*
 * Builds the history texts for FTP failures and judges a finished transfer into an ItemOutcome.
 * The checks run in order: cancelled, then a failed call, then a size mismatch, then success.
 */
#include "app/download/FtpOutcome.h"

#include <algorithm>

namespace app {
namespace {

// The cast to qlonglong picks the 64-bit overload of QByteArray::number.
QByteArray Number(std::int64_t n) { return QByteArray::number(static_cast<qlonglong>(n)); }

}  // namespace

QByteArray FtpSizeFailureText(const QByteArray& errorMessage) {
  return "Could not get filesize from FTP server. (" + errorMessage + ")";
}

QByteArray FtpSizeNotANumberText(const QByteArray& reply) {
  return FtpSizeFailureText("the reply \"" + reply + "\" holds no file size");
}

QByteArray FtpRestRefusedText(const QByteArray& reply) {
  return "Error! the server did not agree to resume the file (" + reply + ")";
}

bool ServerLacksRest(int restReplyCode) {
  return restReplyCode == 500 || restReplyCode == 502 || restReplyCode == 504;
}

ItemOutcome DecideFtpOutcome(const FtpTransferResult& r) {
  ItemOutcome out;
  if (r.cancelled) {
    out.removeHead = false;
    return out;
  }
  if (!r.returnedTrue) {
    // Every failed call is reported with the client's last reply as its text.
    out.text = "Error! " + r.lastResponse;
    return out;
  }
  // A remoteSize of -1, meaning SIZE gave no number, skips the comparison. A missing local file
  // (-1) is shown as 0, for example "0 of 1000 bytes", and a local 600 against a remote 1000 reads
  // as incomplete.
  if (r.binary && r.remoteSize >= 0 && r.localSize != r.remoteSize) {
    // The server said the transfer was complete, but the file disagrees with the size it reported.
    out.text = r.localSize < r.remoteSize
                   ? "Error! incomplete download, the local file has " +
                         Number(std::max<std::int64_t>(0, r.localSize)) + " of " + Number(r.remoteSize) +
                         " bytes"
                   : "Error! the local file has " + Number(r.localSize) + " bytes, more than the " +
                         Number(r.remoteSize) + " the server reported";
    return out;
  }
  out.text = "Downloaded successfully";
  out.success = true;
  return out;
}

}  // namespace app
