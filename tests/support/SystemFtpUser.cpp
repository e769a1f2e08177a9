/*
 * Creates and checks a local system account for FTP servers, and places shared files in its home.
 * Ensure needs root: it makes the home, then runs useradd or usermod in a retry loop until
 * HasAccount confirms the home, the shell and the password. Then it gives the home to the account.
 * The password is checked by hashing it against the shadow entry. PutFile and CreateFile write to
 * a temporary name and rename it, so parallel test programs see each file either whole or not at
 * all.
 */
#include "tests/support/SystemFtpUser.h"

#include <QFile>
#include <QProcess>

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/PasswordFile.h"
#include "tests/support/TestFiles.h"

namespace testsupport {
namespace {

constexpr int kAttempts = 20;

bool PasswordMatches(const QByteArray& name, const QByteArray& password) {
  // getspnam reads the shadow database, so outside root this finds no entry and the check is
  // false.
  const spwd* entry = ::getspnam(name.constData());
  if (entry == nullptr || entry->sp_pwdp == nullptr) return false;
  // crypt_r needs a zeroed crypt_data; the stored hash is passed as the salt, so a correct
  // password reproduces it exactly.
  crypt_data data{};
  const char* hash = crypt_r(password.constData(), entry->sp_pwdp, &data);
  return hash != nullptr && QByteArray(hash) == QByteArray(entry->sp_pwdp);
}

QString Run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  // 30 s limit. Success is an empty string; otherwise the program's merged stdout and stderr are
  // returned, prefixed by its path.
  if (!process.waitForFinished(30000)) return program + QStringLiteral(" did not end");
  if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return QString();
  return program + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll()).trimmed();
}

}  // namespace

QString SystemFtpUser::Home() const {
  return QLatin1String(kHomes) + QLatin1Char('/') + QString::fromUtf8(m_name);
}

bool SystemFtpUser::HasAccount() const {
  const passwd* entry = ::getpwnam(m_name.constData());
  // All four must hold; any mismatch, for example a home left from an older setup, sends Ensure to
  // usermod.
  return entry != nullptr && Home() == QString::fromUtf8(entry->pw_dir) &&
         QByteArray(entry->pw_shell) == "/bin/sh" && PasswordMatches(m_name, m_password);
}

bool SystemFtpUser::Ensure(QString* error) const {
  if (::geteuid() != 0) {
    *error = QStringLiteral("making the system user %1 needs root").arg(QString::fromUtf8(m_name));
    return false;
  }
  // The leading slash is dropped because MakeDirectory takes a path relative to its root, here
  // "/".
  if (MakeDirectory(QStringLiteral("/"), Home().mid(1)).isEmpty()) {
    *error = QStringLiteral("cannot make ") + Home();
    return false;
  }
  // Another test program may hold the lock of the password files: the
  // account is looked at again after each try.
  const QByteArray hash = PasswordFileLine(m_name, m_password).trimmed().mid(m_name.size() + 1);
  // When the account is already right the loop body never runs, so a second Ensure runs neither
  // useradd nor usermod.
  for (int attempt = 0; attempt < kAttempts && !HasAccount(); ++attempt) {
    const bool exists = ::getpwnam(m_name.constData()) != nullptr;
    const QStringList arguments = {QStringLiteral("--home"),     Home(),
                                   QStringLiteral("--shell"),    QStringLiteral("/bin/sh"),
                                   QStringLiteral("--password"), QString::fromLatin1(hash),
                                   QString::fromUtf8(m_name)};
    *error =
        Run(exists ? QStringLiteral("/usr/sbin/usermod") : QStringLiteral("/usr/sbin/useradd"), arguments);
    // A failed run, such as a lock held by another program, waits 100 ms before the account is
    // checked again; after 20 tries the last message stays in *error.
    if (!error->isEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!HasAccount()) return false;
  const passwd* entry = ::getpwnam(m_name.constData());
  // The home may have been made before the account existed, so it is chowned here, after the uid
  // and gid are known.
  if (::chown(QFile::encodeName(Home()).constData(), entry->pw_uid, entry->pw_gid) != 0) {
    *error = QStringLiteral("cannot give ") + Home() + QStringLiteral(" to its user");
    return false;
  }
  error->clear();
  return true;
}

QString SystemFtpUser::PutFile(const QString& relativePath, const QByteArray& bytes) const {
  const QString path = Home() + QLatin1Char('/') + relativePath;
  QFile existing(path);
  // Identical content is left alone, so programs that share the home do not rewrite a file another
  // is reading.
  if (existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes) return path;
  // The pid suffix keeps two programs' temporary files apart: "a/b.bin" in process 77 becomes
  // "a/b.bin.part-77", in the same directory, so rename replaces the target in one step.
  const QString temporary = relativePath + QStringLiteral(".part-%1").arg(::getpid());
  const QString written = WriteBytesFile(Home(), temporary, bytes);
  if (written.isEmpty() ||
      ::rename(QFile::encodeName(written).constData(), QFile::encodeName(path).constData()) != 0)
    return QString();
  return path;
}

QString SystemFtpUser::CreateFile(const QString& relativePath, std::int64_t size) const {
  // Pattern starts at offset 0, so byte i of the file is PatternByte(i).
  return PutFile(relativePath, Pattern(0, size));
}

}  // namespace testsupport
