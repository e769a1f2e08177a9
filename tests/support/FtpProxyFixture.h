#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <map>

#include "tests/support/ServerProcess.h"

namespace testsupport {

// A real FTP proxy for integration tests: ftp-proxy (Debian package ftp-proxy)
// standalone on 127.0.0.1 with a temporary configuration. A client logs in on
// Port() with "USER name@127.0.0.1:<server port>" (ProxyUser) and the proxy
// carries the session to that server, for example a VsftpdFixture. Passive
// and active mode both work; the proxy greets with "220 Test FTP proxy ready."
// and answers EPSV with 500.
//
//   static VsftpdFixture* ftp;
//   static FtpProxyFixture* proxy;
//   ... ftp->Start(); proxy = new FtpProxyFixture; proxy->Start();
//   ... client: host 127.0.0.1, port proxy->Port(),
//       USER FtpProxyFixture::ProxyUser("anonymous", ftp->Port()), PASS x
//   ... delete proxy; delete ftp;
class FtpProxyFixture {
 public:
  static constexpr const char* kBinary = "/usr/sbin/ftp-proxy";

  FtpProxyFixture();
  // Stops the proxy and every session process it started.
  ~FtpProxyFixture();

  FtpProxyFixture(const FtpProxyFixture&) = delete;
  FtpProxyFixture& operator=(const FtpProxyFixture&) = delete;

  // "name@127.0.0.1:serverPort": the USER argument that reaches that server.
  static QByteArray ProxyUser(const QByteArray& name, int serverPort);

  // The server port of a plain "USER name" (without "@host"); when none is
  // set such a login reaches a port where nothing listens.
  void SetDefaultServerPort(int port) { m_defaultServerPort = port; }
  // Adds or replaces a line "Name value" of ftp-proxy.conf (global section);
  // takes effect at the next Start.
  void SetOption(const QByteArray& name, const QByteArray& value);
  // Writes the config and starts the proxy on a free port; returns once it
  // listens. On failure returns false and Error() says why.
  bool Start();
  void Stop();
  bool Running() const { return m_server.Running(); }
  QString Error() const { return m_error; }
  pid_t Pid() const { return m_server.Pid(); }
  int Port() const { return m_port; }

  // The proxy's log: connections, each login's destination, every command.
  QString Log() const;
  // Runs the event loop until the log contains text; true when it does.
  bool WaitForLog(const QString& text, int timeoutMs = 10000) const;

 private:
  bool WriteConfig();

  QTemporaryDir m_dir;
  std::map<QByteArray, QByteArray> m_options;
  ServerProcess m_server;
  int m_defaultServerPort = 0;
  int m_port = 0;
  QString m_error;
};

}  // namespace testsupport
