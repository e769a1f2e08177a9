#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "tests/support/ServerProcess.h"

namespace testsupport {

// What the fixtures of the FTP servers that scripts/unpack-ftp-servers
// unpacks from their Debian packages share (PureFtpdFixture, ProftpdFixture,
// InetutilsFtpdFixture). Those servers are not installed: they would remove
// vsftpd. Each runs from the unpacked tree (UnpackedRoot(): root/ in
// .cache/ftp-servers of the checkout, or in $VEXTORO_FTP_SERVERS_DIR), with
// the libraries unpacked beside it found first, in the foreground on a free
// port of 127.0.0.1, with its configuration and logs in a temp directory.
// They log in the system's users (see SystemFtpUser) and need root. A test
// skips when Missing(): the server was not unpacked.
class UnpackedFtpFixture {
 public:
  virtual ~UnpackedFtpFixture();

  UnpackedFtpFixture(const UnpackedFtpFixture&) = delete;
  UnpackedFtpFixture& operator=(const UnpackedFtpFixture&) = delete;

  // The tree the servers are unpacked into.
  static QString UnpackedRoot();

  // Starts the server on a free port; returns once it listens. On failure
  // returns false and Error() says why.
  bool Start();
  void Stop();
  bool Running() const { return m_server.Running(); }
  bool Missing() const;
  QString Error() const { return m_error; }
  int Port() const { return m_port; }
  // Its output and logs, for a failure message.
  QString Log() const;
  // Every command the server received, one a line, when it logs them (else
  // empty).
  virtual QString CommandLog() const { return QString(); }

 protected:
  UnpackedFtpFixture(const char* name, const char* program);

  // The full path of a program of the unpacked tree.
  QByteArray Program() const;
  QString FilePath(const char* name) const { return m_dir.filePath(QLatin1String(name)); }
  int PassiveMinPort() const { return m_passiveMinPort; }
  int PassiveMaxPort() const { return m_passiveMaxPort; }

  // Writes what the server needs to listen on port into the temp directory
  // and gives the command that starts it; false when it cannot.
  virtual bool Configure(int port, QList<QByteArray>* command) = 0;
  // The server's log files, besides its output.
  virtual QStringList Logs() const { return {}; }

 private:
  const char* m_name;
  const char* m_program;
  QTemporaryDir m_dir;
  ServerProcess m_server;
  int m_port = 0;
  int m_passiveMinPort = 0;
  int m_passiveMaxPort = 0;
  QString m_error;
};

}  // namespace testsupport
