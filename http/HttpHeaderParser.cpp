/*
 * Stateless helpers for HTTP response headers and request pieces. They read the status line,
 * header fields, lengths and ranges by hand with overflow guards, and give a verdict on transfer
 * codings. They also percent-encode request targets, derive local document names and format dates
 * in the "Day, DD Mon YYYY HH:MM:SS GMT" form.
 */
#include "http/HttpHeaderParser.h"

#include <limits>

namespace http {

bool ParseStatusLine(const QByteArray& line, TStatusLine& status) {
  if (!line.startsWith("HTTP/1.0") && !line.startsWith("HTTP/1.1")) return false;
  // The three characters after "HTTP/", "1.0" or "1.1".
  status.version = line.mid(5, 3);
  int start = -1;
  // The code is the first digit found from index 9 on. "HTTP/1.1 404 Not Found" gives start 9,
  // code 404 and reason "Not Found".
  for (int i = 9; i < line.size(); ++i) {
    if (line[i] >= '0' && line[i] <= '9') {
      start = i;
      break;
    }
  }
  status.code = 0;
  if (start >= 0 && start + 3 <= line.size()) {
    int code = 0;
    bool digits = true;
    for (int i = start; i < start + 3; ++i) {
      digits = digits && line[i] >= '0' && line[i] <= '9';
      code = code * 10 + (line[i] - '0');
    }
    // "2000" is no status code: the three digits stand alone.
    const bool alone = start + 3 == line.size() || line[start + 3] < '0' || line[start + 3] > '9';
    // Otherwise the code stays 0 while the line still counts as read. "HTTP/1.1 2000 x" and
    // "HTTP/1.1 20x" both give 0.
    if (digits && alone) status.code = code;
  }
  status.reason = line.mid((start < 0 ? 9 : start) + 4);
  return true;
}

bool SplitHeaderField(const QByteArray& line, QByteArray& name, QByteArray& value) {
  const int colon = line.indexOf(':');
  if (colon < 0) return false;
  name = line.left(colon).toLower();
  int i = colon + 1;
  while (i < line.size() - 1 && line[i] == ' ') ++i;
  value = line.mid(i);
  return true;
}

std::int64_t ParseContentLength(const QByteArray& value) {
  const QByteArray text = value.trimmed();
  if (text.isEmpty()) return -1;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    // Checked before multiplying, so a value past the int64 maximum gives -1 instead of wrapping;
    // any sign, blank or other non-digit does too.
    if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

void ParseContentRange(const QByteArray& value, QByteArray& begin, QByteArray& end) {
  const int dash = value.indexOf('-');
  const int slash = value.indexOf('/');
  const int beginEnd = dash >= 0 ? dash : (slash >= 0 ? slash : value.size());
  // Six skips "bytes ". "bytes 0-99/200" gives begin "0" and end "99"; without a dash, `end` stays
  // empty. Nothing is checked for being numeric.
  begin = beginEnd > 6 ? value.mid(6, beginEnd - 6) : QByteArray();
  end.clear();
  if (dash >= 0) {
    const int stop = slash > dash ? slash : value.size();
    end = value.mid(dash + 1, stop - dash - 1);
  }
}

namespace {

// A decimal number of up to 18 digits (no sign, no blanks); false otherwise.
bool ParseDecimal(const QByteArray& text, std::int64_t& value) {
  // Eighteen digits stay below 10^18, under the int64 maximum, so the loop needs no overflow
  // check.
  if (text.isEmpty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

bool ParseByteContentRange(const QByteArray& value, TContentRange& range) {
  const QByteArray v = value.trimmed();
  if (!v.startsWith("bytes ")) return false;
  const int dash = v.indexOf('-');
  const int slash = v.indexOf('/');
  if (dash < 0 || slash < dash) return false;
  TContentRange r;
  if (!ParseDecimal(v.mid(6, dash - 6).trimmed(), r.first)) return false;
  if (!ParseDecimal(v.mid(dash + 1, slash - dash - 1).trimmed(), r.last)) return false;
  const QByteArray total = v.mid(slash + 1).trimmed();
  if (total != "*" && !ParseDecimal(total, r.total)) return false;
  // "bytes 0-200/200", for example, fails because the last byte must lie below a known total.
  if (r.last < r.first || (r.total >= 0 && r.last >= r.total)) return false;
  range = r;
  return true;
}

QByteArray HeaderFieldValue(const QList<QByteArray>& header, const QByteArray& name) {
  QByteArray found;
  // Index 0 is the status line. A later field with the same name overwrites an earlier one, and
  // `name` must be lower case because field names are lowered.
  for (qsizetype i = 1; i < header.size(); ++i) {
    QByteArray fieldName, value;
    if (SplitHeaderField(header[i], fieldName, value) && fieldName == name) found = value;
  }
  return found;
}

TTransferFraming TransferFraming(const QByteArray& value) {
  QList<QByteArray> codings;
  for (const QByteArray& item : value.split(',')) {
    const QByteArray coding = item.trimmed().toLower();
    // Empty items and "identity" drop out. "chunked" alone is framed, while "gzip, chunked" is
    // unsupported.
    if (!coding.isEmpty() && coding != "identity") codings.append(coding);
  }
  if (codings.isEmpty()) return TTransferFraming::tfNone;
  if (codings.size() == 1 && codings[0] == "chunked") return TTransferFraming::tfChunked;
  return TTransferFraming::tfUnsupported;
}

QByteArray EncodeUnsafeBytes(const QByteArray& text) {
  static const char kHex[] = "0123456789ABCDEF";
  QByteArray out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes, the space, DEL and every byte above 0x7F become %XX in upper-case hex, so a
    // space becomes "%20".
    if (byte <= 0x20 || byte >= 0x7F) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

QByteArray RequestTarget(const QByteArray& path) {
  const int hash = path.indexOf('#');
  // The fragment after '#' is cut before encoding and is never sent.
  return EncodeUnsafeBytes(hash < 0 ? path : path.left(hash));
}

QByteArray DocNameFromPath(const QByteArray& path) {
  const int query = path.indexOf('?');
  const QByteArray source = query < 0 ? path : path.left(query);
  // The query is cut first. "/a/b.htm?x=1" gives "b.htm", while "/dir/" and "" give
  // "document.htm"; other names keep at most 255 bytes.
  if (source.isEmpty() || source.endsWith('/')) return QByteArrayLiteral("document.htm");
  return source.mid(source.lastIndexOf('/') + 1).left(255);
}

QByteArray HtmlDocName(const QByteArray& docName) {
  const int dot = docName.lastIndexOf('.');
  if (dot < 0) return docName + ".htm";
  // ".exe" in any case becomes ".htm", a name without a dot gets ".htm", and any other name is
  // kept.
  if (docName.mid(dot).toLower() == ".exe") return docName.left(dot + 1) + "htm";
  return docName;
}

QByteArray SecondsText(int ms) {
  // 1500 gives "1.5 seconds" and 1000 gives "1 second".
  return QByteArray::number(ms / 1000.0) + (ms == 1000 ? " second" : " seconds");
}

QByteArray FormatHttpDate(const QDateTime& when) {
  static const char kDays[] = "MonTueWedThuFriSatSun";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const QDate d = when.date();
  const QTime t = when.time();
  // dayOfWeek is 1 for Monday, so each name's three letters start at (day-1)*3. The fields are
  // read from `when` as it stands.
  const QByteArray day(kDays + (d.dayOfWeek() - 1) * 3, 3);
  const QByteArray month(kMonths + (d.month() - 1) * 3, 3);
  return day + ", " + QByteArray::number(d.day()).rightJustified(2, '0') + ' ' + month + ' ' +
         QByteArray::number(d.year()).rightJustified(4, '0') + ' ' +
         QByteArray::number(t.hour()).rightJustified(2, '0') + ':' +
         QByteArray::number(t.minute()).rightJustified(2, '0') + ':' +
         QByteArray::number(t.second()).rightJustified(2, '0') + " GMT";
}

}  // namespace http
