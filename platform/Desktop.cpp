#include "platform/Desktop.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace platform {

namespace {

// Starts argv[0] with the rest as its arguments, detached and without a shell.
bool StartDetached(const QStringList& argv) {
  if (argv.isEmpty() || argv.first().isEmpty()) return false;
  return QProcess::startDetached(argv.first(), argv.mid(1));
}

// Whether the desktop names a program for folders. Without one the opener
// starts, finds nothing and says nothing, and the user would see nothing happen.
bool FolderHandlerKnown() {
  QProcess query;
  query.start(QStringLiteral("xdg-mime"),
              {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("inode/directory")});
  if (!query.waitForFinished(5000)) {
    query.kill();
    query.waitForFinished(1000);
    return false;
  }
  return query.exitStatus() == QProcess::NormalExit && query.exitCode() == 0 &&
         !query.readAllStandardOutput().trimmed().isEmpty();
}

}  // namespace

Desktop::~Desktop() = default;

bool QtDesktop::OpenPath(const QString& pathOrFolder) {
  if (pathOrFolder.isEmpty()) return false;
  if (QFileInfo(pathOrFolder).isDir() && !FolderHandlerKnown()) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(pathOrFolder).absoluteFilePath()));
}

bool QtDesktop::StartProgram(const QString& program, const QStringList& arguments) {
  if (program.isEmpty()) return false;
  return QProcess::startDetached(program, arguments);
}

bool QtDesktop::RequestPowerOff() {
  // A variable that is set but empty disables the request rather than falling
  // back to the real command.
  if (qEnvironmentVariableIsSet("VEXTORO_POWEROFF_COMMAND"))
    return StartDetached(QProcess::splitCommand(qEnvironmentVariable("VEXTORO_POWEROFF_COMMAND")));
  return StartDetached({QStringLiteral("systemctl"), QStringLiteral("poweroff"), QStringLiteral("-i")});
}

}  // namespace platform
