#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace testsupport {

// A system account for the real FTP servers that log in local users (vsftpd,
// pure-ftpd, proftpd, inetutils ftpd authenticate against the system's
// password database). Ensure makes it with useradd, or mends it with usermod,
// so that it has the password, the shell /bin/sh (servers refuse accounts
// without a listed shell) and the home Home() =
// /var/lib/vextoro-test-ftp/<name>; a second call changes nothing. Needs root.
//
// Test programs run in parallel and share the account and its home: the
// files in it are written only when missing or different, by a rename, so
// every program that puts the same bytes sees them whole.
class SystemFtpUser {
 public:
  static constexpr const char* kHomes = "/var/lib/vextoro-test-ftp";

  SystemFtpUser(const QByteArray& name, const QByteArray& password) : m_name(name), m_password(password) {}

  // False with a reason in *error when the account cannot be made.
  bool Ensure(QString* error) const;

  QByteArray Name() const { return m_name; }
  QByteArray Password() const { return m_password; }
  QString Home() const;

  // Files under Home(), readable by every server; each returns the full path
  // or "".
  QString PutFile(const QString& relativePath, const QByteArray& bytes) const;
  QString CreateFile(const QString& relativePath, std::int64_t size) const;  // Pattern bytes

 private:
  bool HasAccount() const;

  QByteArray m_name;
  QByteArray m_password;
};

}  // namespace testsupport
