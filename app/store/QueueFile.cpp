/*
 * Converts between the queue file's bytes and its list of entries; parsing accepts CR LF, LF or
 * CR, while formatting always writes CR LF, and QueueFileCanHold tells which entries survive that
 * round trip unchanged.
 */
#include "app/store/QueueFile.h"

namespace app {

QList<QByteArray> ParseQueueFile(const QByteArray& data) {
  QList<QByteArray> entries;
  qsizetype end = data.indexOf('\0');
  if (end < 0) end = data.size();
  qsizetype start = 0;
  qsizetype i = 0;
  while (i < end) {
    const char c = data.at(i);
    if (c == '\r' || c == '\n') {
      entries.append(data.mid(start, i - start));
      // CR LF is one break; a lone CR or a lone LF is one break too.
      if (c == '\r' && i + 1 < end && data.at(i + 1) == '\n') ++i;
      // Trace of "a\r\nb\rc": "a" ends at the CR and its LF is skipped, "b" ends at the lone CR,
      // and "c" is taken after the loop, giving three entries.
      start = ++i;
    } else {
      ++i;
    }
  }
  // A break as the last byte leaves `start` equal to `end`, so no empty entry follows it.
  if (start < end) entries.append(data.mid(start, end - start));
  return entries;
}

bool QueueFileCanHold(const QByteArray& entry) {
  return !entry.contains('\0') && !entry.contains('\r') && !entry.contains('\n');
}

QByteArray FormatQueueFile(const QList<QByteArray>& entries) {
  QByteArray out;
  qsizetype total = 0;
  for (const QByteArray& e : entries) total += e.size() + 2;
  out.reserve(total);
  for (const QByteArray& e : entries) {
    out += e;
    out += "\r\n";
  }
  return out;
}

}  // namespace app
