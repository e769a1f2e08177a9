#pragma once

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace testsupport {

// One line of an htpasswd-style file: user ":" the SHA-512 crypt(3) hash of
// password (read by nginx's auth_basic and squid's basic_ncsa_auth alike).
QByteArray PasswordFileLine(const QByteArray& user, const QByteArray& password);

// Writes a password file with one line per user; false when it cannot.
bool WritePasswordFile(const QString& path, const std::vector<std::pair<QByteArray, QByteArray>>& users);

}  // namespace testsupport
