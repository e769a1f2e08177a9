#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <utility>
#include <vector>

#include "tests/support/ServerProcess.h"

namespace testsupport {

// A real squid on 127.0.0.1 for integration tests: a proxy that lets through
// only authenticated requests, with Basic (basic_ncsa_auth and a password
// file) or NTLM (ntlm_fake_auth, which takes any user once the handshake has
// run on one connection). Cache-less; its configuration, PID file and logs in
// a temp directory; run in the foreground (squid -N) and stopped by PID. As
// root, squid drops to the "proxy" user (or "nobody"), which then owns the
// directory. Meant to be started once per test program:
//
//   static SquidFixture* squid;
//   static void SetUpTestSuite() {
//     squid = new SquidFixture(SquidFixture::Scheme::Basic);
//     squid->AddUser("user", "password");
//     squid->Start();
//   }
//   ... ASSERT_TRUE(squid->Running()) << squid->Error().toStdString();
class SquidFixture {
 public:
  enum class Scheme { None, Basic, Ntlm };  // None: anyone on 127.0.0.1 may use it
  static constexpr const char* kBinary = "/usr/sbin/squid";

  explicit SquidFixture(Scheme scheme);
  ~SquidFixture();  // Stop
  SquidFixture(const SquidFixture&) = delete;
  SquidFixture& operator=(const SquidFixture&) = delete;

  // A user of the password file (Basic); takes effect at the next Start.
  void AddUser(const QByteArray& user, const QByteArray& password);
  // Writes the configuration and starts squid on a free port; returns once it
  // accepts connections. On failure returns false and Error() says why.
  bool Start();
  void Stop();
  bool Running() const { return m_server.Running(); }
  QString Error() const { return m_error; }

  int Port() const { return m_port; }
  // "127.0.0.1:<port>", as a proxy setting.
  QByteArray Address() const;
  // What squid logged of the requests it handled (one line each, with the
  // user it authenticated).
  QString AccessLog() const;

  // The path of one of squid's helper programs (Debian: /usr/lib/squid/);
  // empty when it is not installed.
  static QString HelperPath(const QString& name);

 private:
  bool WriteConfig();
  bool HandOverToSquidUser();

  Scheme m_scheme;
  QTemporaryDir m_dir;
  std::vector<std::pair<QByteArray, QByteArray>> m_users;
  QByteArray m_runAs;  // the user squid switches to when started as root
  ServerProcess m_server;
  int m_port = 0;
  QString m_error;
};

}  // namespace testsupport
