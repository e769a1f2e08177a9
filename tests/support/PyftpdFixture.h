#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>

#include "tests/support/ServerProcess.h"

namespace testsupport {

// A second real FTP server for integration tests: pyftpdlib (Debian package
// python3-pyftpdlib) on 127.0.0.1, run by tests/support/pyftpd_server.py with
// a temporary configuration. Its replies differ from vsftpd's ("220 pyftpdlib
// ... ready.", "331 Username ok, send password.", "530 Authentication
// failed."), it has logins with passwords kept in memory, uploads, MLSD, MDTM,
// MFMT, and it can be told to refuse a command. Passive mode listens on
// 127.0.0.1; active mode connects back to the client's address only.
//
//   static PyftpdFixture* py;
//   static void SetUpTestSuite() {
//     py = new PyftpdFixture;
//     py->AddUser("alice", "secret");         // home Root(), every right
//     py->AllowAnonymous();                    // read-only, Root()
//     py->Refuse("SIZE", "502 No SIZE here.");  // before Start
//     py->CreateFile("a.bin", 100000);
//     py->Start();
//   }
//   static void TearDownTestSuite() { delete py; }
//   ... ASSERT_TRUE(py->Running()) << py->Error().toStdString();
//   ... an upload lands in py->Root() + "/name"; py->Log() holds the dialogue.
//
// The server runs as the user that runs the tests, without chroot: a client
// sees Root() (or the login's home) as "/".
class PyftpdFixture {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";

  PyftpdFixture();
  // Stops the server.
  ~PyftpdFixture();

  PyftpdFixture(const PyftpdFixture&) = delete;
  PyftpdFixture& operator=(const PyftpdFixture&) = delete;

  // A login that may list, read, write, append, delete, rename, make and
  // remove directories and set times, in Root()/home (made if missing).
  // Settings take effect at the next Start.
  void AddUser(const QByteArray& name, const QByteArray& password, const QString& home = QString());
  // "anonymous" (any password) may list and read Root()/home.
  void AllowAnonymous(const QString& home = QString());
  // command (e.g. "SIZE") is answered with reply and nothing else, at any time.
  void Refuse(const QByteArray& command, const QByteArray& reply = "502 Command refused by the test server.");
  // The text of the 220 greeting.
  void SetBanner(const QByteArray& text);

  // Starts the server on a port it picks itself; returns once it listens. On
  // failure returns false and Error() says why.
  bool Start();
  void Stop();
  bool Running() const { return m_server.Running(); }
  QString Error() const { return m_error; }
  pid_t Pid() const { return m_server.Pid(); }

  int Port() const { return m_port; }
  // "ftp://127.0.0.1:<port>" + path.
  QByteArray Url(const QByteArray& path) const;
  QString Root() const;

  // Files under Root() (see TestFiles.h); each returns the full path or "".
  QString CreateFile(const QString& relativePath, std::int64_t size) const;  // Pattern bytes
  QString PutFile(const QString& relativePath, const QByteArray& bytes) const;
  QString CreateSparseFile(const QString& relativePath, std::int64_t size) const;
  QString CreateDirectory(const QString& relativePath) const;

  // The server's log: sessions, every command ("<- SIZE a.bin", a password
  // shown as "******") and reply ("-> 213 100000"), transfers.
  QString Log() const;
  // Runs the event loop until the log contains text; true when it does.
  bool WaitForLog(const QString& text, int timeoutMs = 10000) const;

 private:
  bool WriteConfig();

  QTemporaryDir m_dir;
  QJsonArray m_users;
  QJsonObject m_refused;
  QString m_anonymousHome;
  bool m_anonymous = false;
  QByteArray m_banner;
  ServerProcess m_server;
  int m_port = 0;
  QString m_error;
};

}  // namespace testsupport
