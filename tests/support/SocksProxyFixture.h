#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include "tests/support/ServerProcess.h"

namespace testsupport {

// A real SOCKS proxy on 127.0.0.1 for integration tests, started in the
// foreground on a free port with its configuration and log in a temp
// directory, and stopped by its PID:
//   - microsocks: SOCKS 5, without authentication or with one user and password;
//   - dante (danted): SOCKS 4 and 5 without authentication, connections from
//     and to 127.0.0.0/8 only. As root its workers run as "nobody".
class SocksProxyFixture {
 public:
  enum class Kind { Microsocks, Dante };
  static constexpr const char* kMicrosocks = "/usr/bin/microsocks";
  static constexpr const char* kDante = "/usr/sbin/danted";

  explicit SocksProxyFixture(Kind kind);
  // Stops the proxy (SIGTERM, then SIGKILL to its process group after a while).
  ~SocksProxyFixture();

  SocksProxyFixture(const SocksProxyFixture&) = delete;
  SocksProxyFixture& operator=(const SocksProxyFixture&) = delete;

  // microsocks: accept only this user name and password. Takes effect at the next Start.
  void RequireLogin(const QByteArray& user, const QByteArray& password);
  // Starts the proxy on a free port; returns once it accepts connections. On
  // failure returns false and Error() says why.
  bool Start();
  void Stop();
  bool Running() const { return m_process.Running(); }
  QString Error() const { return m_error; }
  int Port() const { return m_port; }
  // What the proxy wrote to its log and output so far.
  QString Log() const;

 private:
  const char* Binary() const { return m_kind == Kind::Microsocks ? kMicrosocks : kDante; }
  bool WriteDanteConfig();

  Kind m_kind;
  QTemporaryDir m_dir;
  QByteArray m_user;
  QByteArray m_password;
  ServerProcess m_process;
  int m_port = 0;
  QString m_error;
};

}  // namespace testsupport
