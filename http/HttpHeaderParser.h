#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <cstdint>

// Pure text routines of the HTTP client: reading a status line and header
// fields, and the texts derived for a request.
namespace http {

struct TStatusLine {
  QByteArray version;  // "1.0" or "1.1"
  int code = 0;        // 0 unless the code characters are exactly three digits
  QByteArray reason;
};

// Reads a line starting with "HTTP/1.0" or "HTTP/1.1" (exact case); false for
// any other line. The code is the three characters at the first digit found
// from index 9 on, 0 when they are not digits or a fourth digit follows them; the reason is the text from
// four characters past the code's start (empty when there is none). Without a digit the code position is 9.
bool ParseStatusLine(const QByteArray& line, TStatusLine& status);

// Splits "Name: value": the name before the first colon, lowercased and not
// trimmed; the value after it with leading spaces skipped, except its last
// character. False when the line holds no colon.
bool SplitHeaderField(const QByteArray& line, QByteArray& name, QByteArray& value);

// The trimmed value as a non-negative decimal length, -1 when it is not one
// or does not fit in 63 bits.
std::int64_t ParseContentLength(const QByteArray& value);

// "bytes 100-199/1000" gives "100" and "199": begin is the text from index 6
// up to the first "-", end the text between that "-" and the first "/".
void ParseContentRange(const QByteArray& value, QByteArray& begin, QByteArray& end);

// A "content-range" value read strictly: "bytes first-last/total", total "*"
// when unknown (given as -1). False for anything else, including last < first
// or a total that the range does not fit in.
struct TContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = -1;
};
bool ParseByteContentRange(const QByteArray& value, TContentRange& range);

// The value of the last header line named `name` (lowercase), as SplitHeaderField
// gives it; empty when there is none. The first line (the status line) is skipped.
QByteArray HeaderFieldValue(const QList<QByteArray>& header, const QByteArray& name);

// How a body is framed by its "transfer-encoding" value. Codings are compared
// without regard to case and surrounding blanks; "identity" and empty items
// count for nothing. Chunked framing is the only coding this client can undo.
enum class TTransferFraming { tfNone, tfChunked, tfUnsupported };
TTransferFraming TransferFraming(const QByteArray& value);

// The request target for a request line: the path (or, through a proxy, the
// whole URL) without its "#fragment", with every byte that cannot stand in a
// request line (control bytes, blanks, bytes above 0x7E) percent-encoded.
QByteArray RequestTarget(const QByteArray& path);
// The same encoding without cutting a fragment, for the "Host:" value.
QByteArray EncodeUnsafeBytes(const QByteArray& text);

// The file name of a request path: the path up to its first "?", then the text
// after its last "/", at most 255 bytes; "document.htm" when that is empty.
QByteArray DocNameFromPath(const QByteArray& path);

// An HTML document named without extension or with ".exe" gets ".htm".
QByteArray HtmlDocName(const QByteArray& docName);

// A duration for texts: "1 second", "0.3 seconds", "60 seconds".
QByteArray SecondsText(int ms);

// "Sun, 06 Nov 1994 08:49:37 GMT" from the date-time as it is, without any
// conversion to UTC.
QByteArray FormatHttpDate(const QDateTime& when);

}  // namespace http
