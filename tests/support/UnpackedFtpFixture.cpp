/*
 * Runs an FTP server from the unpacked tree under /usr/bin/env, with the tree's library folders
 * put in LD_LIBRARY_PATH, and drives it through a ServerProcess. Start stops any earlier server,
 * checks that the program is there and that the temp directory exists, then hands StartOnFreePort
 * a configure callback. That callback records the port and a passive range, then asks the
 * subclass, through Configure, for the command that starts the server. Log gathers output.log and
 * the subclass's Logs() for failure messages.
 */
#include "tests/support/UnpackedFtpFixture.h"

#include <QFile>

#include <unistd.h>

namespace testsupport {
namespace {

// Each start reserves this many passive ports: a range starting at 5000 ends at 5039.
constexpr int kPassivePorts = 40;

}  // namespace

UnpackedFtpFixture::UnpackedFtpFixture(const char* name, const char* program)
    : m_name(name), m_program(program) {
  // The servers drop their privileges before they write some of their logs.
  QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::ExeOther);
}

UnpackedFtpFixture::~UnpackedFtpFixture() { Stop(); }

QString UnpackedFtpFixture::UnpackedRoot() {
  // The folder that scripts/unpack-ftp-servers fills (its argument).
  const QString set = qEnvironmentVariable("VEXTORO_FTP_SERVERS_DIR");
  return (set.isEmpty() ? QStringLiteral(VEXTORO_SUPPORT_SOURCE_DIR "/.cache/ftp-servers") : set) +
         QStringLiteral("/root");
}

QByteArray UnpackedFtpFixture::Program() const { return QFile::encodeName(UnpackedRoot()) + '/' + m_program; }

// Nonzero when the program is absent or the real user cannot execute it.
bool UnpackedFtpFixture::Missing() const { return ::access(Program().constData(), X_OK) != 0; }

QString UnpackedFtpFixture::Log() const {
  QString text;
  // output.log comes first, then each subclass log in the order Logs() gives.
  for (const QString& log : QStringList{FilePath("output.log")} + Logs()) text += ReadTail(log);
  return text;
}

bool UnpackedFtpFixture::Start() {
  // Start may be called again: the previous server is stopped and the old error is dropped first.
  Stop();
  m_error.clear();
  if (Missing()) {
    m_error = QStringLiteral("%1 is not unpacked at %2: run scripts/unpack-ftp-servers (scripts/setup does)")
                  .arg(QLatin1String(m_name), QFile::decodeName(Program()));
    return false;
  }
  if (!m_dir.isValid()) {
    m_error = QStringLiteral("no temp directory for ") + QLatin1String(m_name);
    return false;
  }
  // The unpacked libraries come first; env starts the server with them.
  const QByteArray root = QFile::encodeName(UnpackedRoot());
  // With root "/r" this becomes
  // "LD_LIBRARY_PATH=/r/usr/lib/x86_64-linux-gnu:/r/lib/x86_64-linux-gnu", which env takes before
  // the subclass's command.
  const QList<QByteArray> arguments = {"LD_LIBRARY_PATH=" + root + "/usr/lib/x86_64-linux-gnu:" + root +
                                       "/lib/x86_64-linux-gnu"};
  ServerProcess::Launch launch{"/usr/bin/env", QStringLiteral("coreutils"), {}, FilePath("output.log"),
                               Logs(),         QStringLiteral("in use")};
  // StartOnFreePort reads launch's arguments after each configure call.
  const auto configure = [&](int port) {
    m_port = port;
    m_passiveMinPort = PortRangeStart(kPassivePorts);
    m_passiveMaxPort = m_passiveMinPort + kPassivePorts - 1;
    QList<QByteArray> command;
    if (!Configure(port, &command)) return false;
    // The arguments are rebuilt from the fixed prefix on each call, so retried ports do not pile
    // up commands.
    launch.arguments = arguments + command;
    return true;
  };
  return m_server.StartOnFreePort(launch, configure, &m_error);
}

void UnpackedFtpFixture::Stop() { m_server.Stop(); }

}  // namespace testsupport
