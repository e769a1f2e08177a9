#pragma once

#include <QByteArray>
#include <QList>

namespace app {

// The queue file: one entry per line, each line ended by CR LF, no header.

// Splits the file's bytes into entries, in file order. Lines end at CR LF, at a
// lone LF and at a lone CR; a NUL byte ends the data. Empty lines and duplicates
// are entries; a last line without a break is an entry; a break at the very end
// adds no empty entry.
QList<QByteArray> ParseQueueFile(const QByteArray& data);

// Whether the file can hold `entry` as one line: no NUL, CR or LF byte in it
// (such an entry would come back as other entries, or end the data, at the next start).
bool QueueFileCanHold(const QByteArray& entry);

// Writes every entry followed by CR LF; no entries give an empty result.
QByteArray FormatQueueFile(const QList<QByteArray>& entries);

}  // namespace app
