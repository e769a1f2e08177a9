#pragma once

#include <QByteArray>
#include <QList>

namespace app {

// Reads a text file of URLs the way "Load from file" wants it: a line ends at
// LF or CR LF, a CR not followed by LF is dropped and the line goes on, a
// Ctrl-Z byte (0x1A) ends the file. Returns the lines to queue, in file order:
// empty lines and lines whose first byte is '#' are left out; nothing is trimmed.
QList<QByteArray> ParseUrlList(const QByteArray& data);

}  // namespace app
