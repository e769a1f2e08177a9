/*
 * Hashes each password with crypt_r and the SHA-512 prefix and writes the resulting user:hash
 * lines. A single failed hash fails the whole file before anything is written.
 */
#include "tests/support/PasswordFile.h"

#include <QFile>

#include <crypt.h>

namespace testsupport {

QByteArray PasswordFileLine(const QByteArray& user, const QByteArray& password) {
  crypt_data data{};
  // A fixed salt: these files only ever hold test passwords.
  const char* hash = crypt_r(password.constData(), "$6$vextorotest$", &data);
  // A null result, or one that begins with '*', is crypt's failure mark.
  if (!hash || hash[0] == '*') return QByteArray();
  return user + ':' + QByteArray(hash) + '\n';
}

bool WritePasswordFile(const QString& path, const std::vector<std::pair<QByteArray, QByteArray>>& users) {
  QByteArray text;
  for (const auto& [user, password] : users) {
    const QByteArray line = PasswordFileLine(user, password);
    if (line.isEmpty()) return false;
    text += line;
  }
  QFile file(path);
  // An empty list writes an empty file and returns true.
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size() &&
         file.flush();
}

}  // namespace testsupport
