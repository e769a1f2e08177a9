/*
 * Creates a uniquely named empty file beside a target, then either commits it by fsync and rename
 * or removes it; a non-empty path is what marks that a replacement exists.
 */
#include "app/download/ReplacementFile.h"

#include <QRandomGenerator>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace app {
namespace {

// Keeps the replacement's name within the 255 bytes a name may have, whatever
// the target's name.
constexpr qsizetype kNameStemBytes = 200;
// Names are random, so a clash only means trying again; this bounds how often.
constexpr int kNameAttempts = 100;

QString SystemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QByteArray RandomTag() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  QByteArray tag(8, '\0');
  for (char& c : tag) c = kLetters[QRandomGenerator::system()->bounded(int(sizeof kLetters - 1))];
  return tag;
}

}  // namespace

ReplacementFile::~ReplacementFile() { Discard(); }

bool ReplacementFile::Create(const QByteArray& targetPath) {
  Discard();
  m_error.clear();
  m_target = targetPath;
  const qsizetype slash = targetPath.lastIndexOf('/');
  // With no slash, lastIndexOf gives -1, so the directory is empty and the name is the whole path.
  const QByteArray directory = targetPath.left(slash + 1);
  const QByteArray name = targetPath.mid(slash + 1);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // For example "/dl/a.iso" becomes "/dl/.a.iso." followed by eight random letters or digits and
    // ".part".
    const QByteArray path = directory + '.' + name.left(kNameStemBytes) + '.' + RandomTag() + ".part";
    // 0666: the umask makes it the mode the user's new files get.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      m_path = path;
      return true;
    }
    // Only a name clash is retried; any other error ends Create at once.
    if (errno != EEXIST) {
      m_error = SystemError(errno);
      return false;
    }
  }
  m_error = QStringLiteral("no free name for a file beside it");
  return false;
}

bool ReplacementFile::Commit() {
  if (m_path.isEmpty()) {
    m_error = QStringLiteral("there is no replacement");
    return false;
  }
  const int fd = ::open(m_path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool ok = fd >= 0 && ::fsync(fd) == 0;
  int error = errno;
  if (fd >= 0) ::close(fd);
  // The rename runs only after fsync succeeded, so the target is never replaced by bytes not yet
  // on stable storage.
  if (ok && ::rename(m_path.constData(), m_target.constData()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    m_error = SystemError(error);
    Discard();
    return false;
  }
  // Cleared so the destructor's Discard does not unlink the file that now has the target's name.
  m_path.clear();
  return true;
}

void ReplacementFile::Discard() {
  if (m_path.isEmpty()) return;
  ::unlink(m_path.constData());
  m_path.clear();
}

}  // namespace app
