// app/store: the files the program keeps: the queue, the history and URL
// list files (pure codecs), whole-file reads and atomic writes (this header),
// the data directory and the sealed proxy password. It uses Qt Core and the
// platform core only: no widget, no network, nothing of the download.
#pragma once

#include <QByteArray>
#include <QString>

namespace app {

// Reads the whole of `path` into `bytes`; false with `reason` set when it cannot,
// or when `path` names a directory, a FIFO, a device or anything else that is not
// a regular file (a symbolic link counts as what it points to).
bool ReadWholeFile(const QString& path, QByteArray& bytes, QString& reason);

// Replaces `path` with `bytes` atomically: a crash leaves the old file or the new
// one, never a part. The file is readable and writable by the user only (0600).
// False with `reason` set when it cannot.
bool WriteWholeFile(const QString& path, const QByteArray& bytes, QString& reason);

}  // namespace app
