#include "app/store/WholeFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace app {

bool ReadWholeFile(const QString& path, QByteArray& bytes, QString& reason) {
  // Opening a FIFO blocks until a writer comes and a device may never end: only
  // regular files are read, so a wrong name can never hang the program.
  const QFileInfo info(path);
  if (info.exists() && !info.isFile()) {
    reason = info.isDir() ? QStringLiteral("it is a directory") : QStringLiteral("it is not a regular file");
    return false;
  }
  QFile file(path);
  if (file.open(QIODevice::ReadOnly)) {
    bytes = file.readAll();
    if (file.error() == QFileDevice::NoError) return true;
  }
  reason = file.errorString();
  return false;
}

bool WriteWholeFile(const QString& path, const QByteArray& bytes, QString& reason) {
  QSaveFile file(path);
  // Readable by the user only: URLs may hold passwords. Set before anything is written.
  if (file.open(QIODevice::WriteOnly) &&
      file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
      file.write(bytes) == bytes.size() && file.commit())
    return true;
  reason = file.errorString();
  return false;
}

}  // namespace app
