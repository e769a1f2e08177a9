/*
 * Writes a proftpd configuration for the given port into the fixture's directory. Only when that
 * file is fully written does it fill in the command that runs proftpd on it in the foreground.
 */
#include "tests/support/ProftpdFixture.h"

#include <QFile>

namespace testsupport {

bool ProftpdFixture::Configure(int port, QList<QByteArray>* command) {
  // Paths are quoted so that a temporary directory with spaces still parses.
  const auto path = [this](const char* name) { return '"' + FilePath(name).toUtf8() + '"'; };
  // AuthPAM off with mod_auth_unix.c alone checks the system's user files, and RequireValidShell
  // off admits any shell. The commands format records method, arguments and reply code, which
  // CommandLog reads back from commands.log.
  const QList<QByteArray> lines = {
      "ServerName \"Vextoro test proftpd\"",
      "ServerType standalone",
      "DefaultAddress 127.0.0.1",
      "SocketBindTight on",
      "UseIPv6 off",
      "Port " + QByteArray::number(port),
      "PassivePorts " + QByteArray::number(PassiveMinPort()) + ' ' + QByteArray::number(PassiveMaxPort()),
      "User nobody",
      "Group nogroup",
      "PidFile " + path("proftpd.pid"),
      "ScoreboardFile " + path("proftpd.scoreboard"),
      "DelayTable none",
      "WtmpLog off",
      "UseReverseDNS off",
      "AuthPAM off",
      "AuthOrder mod_auth_unix.c",
      "RequireValidShell off",
      "UseFtpUsers off",
      "SystemLog " + path("proftpd.log"),
      "TransferLog " + path("transfers.log"),
      "LogFormat commands \"%m %J -> %s\"",
      "ExtendedLog " + path("commands.log") + " ALL commands",
  };
  const QByteArray config = lines.join('\n') + '\n';
  QFile file(FilePath("proftpd.conf"));
  // On a failed write, command is left as it was and false is returned.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config) != config.size())
    return false;
  *command = {Program(), "--nodaemon", "--config", FilePath("proftpd.conf").toUtf8()};
  return true;
}

}  // namespace testsupport
