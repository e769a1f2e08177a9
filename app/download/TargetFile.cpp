/*
 * Derives and checks target names taken from URLs, joins them onto the download directory, and
 * wraps stat for the link, regular-file and size checks.
 */
#include "app/download/TargetFile.h"

#include <QFile>

#include <sys/stat.h>

namespace app {

QByteArray FileNameFromURL(const QByteArray& text) {
  const qsizetype slash = text.lastIndexOf('/');
  return slash < 0 ? text : text.mid(slash + 1);
}

QString TargetNameProblem(const QByteArray& name) {
  if (name.isEmpty()) return QStringLiteral("Invalid file name: the URL names no file.");
  if (name == "." || name == "..")
    return QStringLiteral("Invalid file name: \"%1\" names a directory.").arg(QString::fromLatin1(name));
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL are refused; bytes from 0x80 up, as in UTF-8 names, pass.
    if (byte < 0x20 || byte == 0x7f)
      return QStringLiteral("Invalid file name: it holds a control character.");
  }
  return QString();
}

QByteArray JoinTargetPath(const QString& directory, const QByteArray& name) {
  QByteArray path = QFile::encodeName(directory);
  if (!path.endsWith('/')) path += '/';
  return path + name;
}

bool IsSymbolicLink(const QByteArray& nativePath) {
  struct stat st {};
  // lstat does not follow the link, so a dangling link still counts.
  return ::lstat(nativePath.constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsRegularFile(const QByteArray& nativePath) {
  struct stat st {};
  return ::stat(nativePath.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t LocalFileSize(const QByteArray& nativePath) {
  struct stat st {};
  if (::stat(nativePath.constData(), &st) != 0) return -1;
  return st.st_size;
}

}  // namespace app
