/*
 * Seals and opens short secrets with a libsodium secret box under a 32-byte key kept in one file.
 * LoadKey runs before either operation and caches the key in m_key; when asked, it creates a
 * missing file under a temporary name and links it into place. Protect puts a fresh random nonce
 * before each sealed box and Base64-encodes both after the marker. Unprotect undoes each step and
 * gives nullopt at the first that fails. Key errors go through Fail, which keeps the text for
 * LastError and prints it.
 */
#include "platform/SecretBox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/DataPaths.h"
#include "platform/WriteAll.h"

namespace platform {

namespace {

const QLatin1String kMarker("vxs1:");
static_assert(crypto_secretbox_KEYBYTES == 32, "the key array holds a secretbox key");

QString ErrnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Reads the whole key file; -1 on an error, else the number of bytes (which is
// the key size only for a sound file).
ssize_t ReadKeyFile(const QByteArray& path, unsigned char* key, std::size_t keySize) {
  // O_NOFOLLOW makes a symbolic link at the key path fail to open instead of being read.
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  // One byte more than a key: a longer file fills the buffer and reports 33 bytes, which LoadKey
  // treats as damaged without reading the rest.
  unsigned char buffer[crypto_secretbox_KEYBYTES + 1];
  std::size_t total = 0;
  while (total < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + total, sizeof buffer - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read error is restored for the caller.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The key is copied out only when the size is exact, and the stack copy is wiped either way.
  if (total == keySize) std::memcpy(key, buffer, keySize);
  sodium_memzero(buffer, sizeof buffer);
  return static_cast<ssize_t>(total);
}

}  // namespace

SecretBox::SecretBox() : SecretBox(DefaultKeyPath()) {}

SecretBox::SecretBox(const QString& keyPath) : m_keyPath(keyPath) {}

SecretBox::~SecretBox() { sodium_memzero(m_key.data(), m_key.size()); }

QString SecretBox::DefaultKeyPath() { return PrivateDataDirectory() + QStringLiteral("/secret.key"); }

bool SecretBox::IsProtectedForm(const QString& stored) { return stored.startsWith(kMarker); }

void SecretBox::Fail(const QString& message) {
  m_lastError = message;
  std::fprintf(stderr, "vextoro: %s\n", qPrintable(message));
}

bool SecretBox::LoadKey(bool createIfMissing) {
  // A key loaded once stays for the object's lifetime and the file is not read again.
  if (m_haveKey) return true;
  if (sodium_init() < 0) {
    Fail(QStringLiteral("cannot initialise the crypto library"));
    return false;
  }
  const QByteArray path = QFile::encodeName(m_keyPath);
  const ssize_t got = ReadKeyFile(path, m_key.data(), m_key.size());
  if (got == static_cast<ssize_t>(m_key.size())) {
    m_haveKey = true;
    return true;
  }
  if (got >= 0) {
    // Never replace a damaged key: a new one could not open what the old one sealed.
    Fail(QStringLiteral("the key file %1 is damaged").arg(m_keyPath));
    return false;
  }
  // ReadKeyFile gave -1 with errno from open or read; only a missing file may be created.
  if (errno != ENOENT) {
    Fail(QStringLiteral("cannot read the key file %1: %2").arg(m_keyPath, ErrnoText()));
    return false;
  }
  if (!createIfMissing) return false;

  const QString dir = QFileInfo(m_keyPath).absolutePath();
  QString dirError;
  if (!MakePrivateDirectory(dir, &dirError)) {
    Fail(dirError);
    return false;
  }

  // Write the key under a temporary name and link it into place, so that a
  // crash never leaves a short key and two starting programs agree on one key.
  QByteArray tempName = QFile::encodeName(dir) + "/.secret.key.XXXXXX";
  const int fd = ::mkostemp(tempName.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    Fail(QStringLiteral("cannot create the key file in %1: %2").arg(dir, ErrnoText()));
    return false;
  }
  std::array<unsigned char, crypto_secretbox_KEYBYTES> fresh{};
  crypto_secretbox_keygen(fresh.data());
  // errno after a failed step belongs to that step and is saved before close can change it.
  const bool written =
      ::fchmod(fd, 0600) == 0 &&
      WriteAll(fd, reinterpret_cast<const char*>(fresh.data()), static_cast<std::int64_t>(fresh.size())) &&
      ::fsync(fd) == 0;
  const int writeErrno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tempName.constData());
    sodium_memzero(fresh.data(), fresh.size());
    errno = writeErrno;
    Fail(QStringLiteral("cannot write the key file %1: %2").arg(m_keyPath, ErrnoText()));
    return false;
  }
  // link, unlike rename, fails with EEXIST instead of replacing a key that another process placed
  // meanwhile; the temporary name is removed either way.
  const bool linked = ::link(tempName.constData(), path.constData()) == 0;
  const int linkErrno = errno;
  ::unlink(tempName.constData());
  if (linked) {
    m_key = fresh;
    sodium_memzero(fresh.data(), fresh.size());
    m_haveKey = true;
    return true;
  }
  sodium_memzero(fresh.data(), fresh.size());
  // m_haveKey is still false, so this call reads the other process's file and never tries to
  // create one again.
  if (linkErrno == EEXIST) return LoadKey(false);  // another process made it first
  errno = linkErrno;
  Fail(QStringLiteral("cannot create the key file %1: %2").arg(m_keyPath, ErrnoText()));
  return false;
}

QString SecretBox::Protect(const QByteArray& plain) {
  // An empty secret is stored as empty text, which Unprotect maps back to an empty secret.
  if (plain.isEmpty()) return QString();
  if (!LoadKey(true)) return QString();
  QByteArray sealed(
      static_cast<qsizetype>(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + plain.size(),
      Qt::Uninitialized);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // The nonce fills the first bytes and the box follows it, so each call seals the same secret
  // into a different text. A 5-byte secret gives 24 + 16 + 5 = 45 bytes, or 60 Base64 characters.
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.constData()),
                        static_cast<unsigned long long>(plain.size()), out, m_key.data());
  return kMarker + QString::fromLatin1(sealed.toBase64());
}

std::optional<QByteArray> SecretBox::Unprotect(const QString& stored) {
  // Checked before the marker, so an empty value needs no key.
  if (stored.isEmpty()) return QByteArray();
  if (!IsProtectedForm(stored)) return std::nullopt;
  const QString body = stored.mid(kMarker.size());
  // Base64 is plain ASCII; anything else is a damaged value.
  for (const QChar c : body)
    if (c.unicode() > 127) return std::nullopt;
  const auto decoded =
      QByteArray::fromBase64Encoding(body.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  const QByteArray& sealed = *decoded;
  constexpr auto kOverhead = static_cast<qsizetype>(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES);
  // A valid value holds at least one sealed byte, since Protect never seals an empty secret.
  if (sealed.size() <= kOverhead) return std::nullopt;
  // Opening never creates a key, because a fresh one could not open anything sealed before.
  if (!LoadKey(false)) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.constData());
  QByteArray plain(sealed.size() - kOverhead, Qt::Uninitialized);
  // The box is verified before any plain text is returned; a wrong key or any changed byte fails
  // here.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 in + crypto_secretbox_NONCEBYTES,
                                 static_cast<unsigned long long>(sealed.size()) - crypto_secretbox_NONCEBYTES,
                                 in, m_key.data()) != 0)
    return std::nullopt;
  return plain;
}

}  // namespace platform
