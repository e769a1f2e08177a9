/*
 * Locates the user's data and download directories and checks or creates directories through POSIX
 * calls. XdgDataHome uses XDG_DATA_HOME only when it is an absolute path, and the private data
 * directory sits beneath it. MakePrivateDirectory creates missing parents with default permissions
 * and only the last level with mode 0700.
 */
#include "platform/DataPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

QString XdgDataHome() {
  const QString base = qEnvironmentVariable("XDG_DATA_HOME");
  if (!base.isEmpty() && QDir::isAbsolutePath(base)) return base;
  return QDir::homePath() + QStringLiteral("/.local/share");
}

QString PrivateDataDirectory() { return XdgDataHome() + QStringLiteral("/Vextoro"); }

QString ExecutableDirectory() {
  // Resolves the /proc link to the executable's real path and returns its directory. If resolution
  // fails, canonicalFilePath yields an empty string.
  return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

bool InstalledCopy(const QString& executableDir, const QString& markRelativePath) {
  return !markRelativePath.isEmpty() && QFileInfo(QDir(executableDir).filePath(markRelativePath)).isFile();
}

QString UserDownloadDirectory() {
  // Qt reads user-dirs.dirs and falls back to ~/Downloads itself.
  QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (dir.isEmpty()) dir = QDir::homePath() + QStringLiteral("/Downloads");
  // The result always ends in "/", so file names can be appended directly.
  return dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
}

bool DirectoryWritable(const QString& dir) {
  // access() answers for this user and also for a read-only file system.
  return !dir.isEmpty() && ::access(QFile::encodeName(dir).constData(), W_OK | X_OK) == 0;
}

bool MakePrivateDirectory(const QString& dir, QString* error) {
  // An existing directory counts as success, and its permissions are left unchanged.
  if (QFileInfo(dir).isDir()) return true;
  const QString parent = QFileInfo(dir).absolutePath();
  if (!QDir().mkpath(parent)) {
    if (error) *error = QStringLiteral("cannot create the directory %1").arg(parent);
    return false;
  }
  // EEXIST counts as success, for example when another process created the directory between the
  // check above and this call.
  if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) {
    if (error) {
      *error = QStringLiteral("cannot create the directory %1: %2")
                   .arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
    }
    return false;
  }
  return true;
}

}  // namespace platform
