/*
 * Writes a download target at explicit offsets through one write-only descriptor, with no buffer
 * and no file position of its own. Each write goes through PWriteAll or MoveFromPipeAt. Every
 * failure passes through Fail, which records a message in m_error and the error number in m_errno.
 * Every call except Open and Close needs an open file, otherwise CheckOpen reports EBADF.
 * m_spliceRefused holds for one open file and is cleared by Open.
 */
#include "platform/net/OffsetWriter.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/WriteAll.h"

namespace platform {

OffsetWriter::~OffsetWriter() {
  if (m_fd >= 0) ::close(m_fd);
}

// Always returns false, so callers can write `ok || Fail(...)`.
bool OffsetWriter::Fail(const QString& what, int error) {
  m_errno = error;
  m_error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
  return false;
}

bool OffsetWriter::CheckOpen() {
  if (m_fd >= 0) return true;
  m_errno = EBADF;
  m_error = QStringLiteral("File not open");
  return false;
}

bool OffsetWriter::Open(const QByteArray& nativePath, Mode mode, int permissions) {
  Close();
  m_error.clear();
  m_errno = 0;
  // A newly opened file may be on a file system that does take splice.
  m_spliceRefused = false;
  m_path = QFile::decodeName(nativePath);
  // O_NOFOLLOW makes open fail when the last path element is a symbolic link. OpenOrCreate adds
  // neither O_TRUNC nor O_EXCL, so the existing bytes are kept.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (mode == Mode::Create) flags |= O_TRUNC;
  if (mode == Mode::CreateNew) flags |= O_EXCL;
  int fd;
  do {
    fd = ::open(nativePath.constData(), flags, permissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(QStringLiteral("Cannot open %1").arg(m_path), errno);
  m_fd = fd;
  return true;
}

bool OffsetWriter::WriteAt(std::int64_t offset, const char* data, std::int64_t length) {
  if (!CheckOpen()) return false;
  // Negative offsets or lengths are refused with EINVAL before any system call.
  if (offset < 0 || length < 0) return Fail(QStringLiteral("Cannot write to %1").arg(m_path), EINVAL);
  return PWriteAll(m_fd, offset, data, length) ||
         Fail(QStringLiteral("Cannot write to %1").arg(m_path), errno);
}

bool OffsetWriter::WriteFromPipeAt(std::int64_t offset, int pipeFd, std::int64_t length) {
  if (!CheckOpen()) return false;
  if (offset < 0 || length < 0) return Fail(QStringLiteral("Cannot write to %1").arg(m_path), EINVAL);
  std::int64_t moved = 0;
  // A failed move can leave some bytes already in the file; the caller learns only that the move
  // failed.
  return MoveFromPipeAt(pipeFd, m_fd, offset, length, m_spliceRefused, moved) ||
         Fail(QStringLiteral("Cannot write to %1").arg(m_path), errno);
}

bool OffsetWriter::SetSize(std::int64_t size) {
  if (!CheckOpen()) return false;
  int result;
  do {
    // Extending leaves a hole; the call is retried after EINTR.
    result = ::ftruncate(m_fd, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0 || Fail(QStringLiteral("Cannot set the size of %1").arg(m_path), errno);
}

std::int64_t OffsetWriter::Size() {
  if (!CheckOpen()) return -1;
  struct stat info;
  if (::fstat(m_fd, &info) != 0) {
    Fail(QStringLiteral("Cannot read the size of %1").arg(m_path), errno);
    return -1;
  }
  // With no buffer, this size already includes every write that has succeeded.
  return info.st_size;
}

bool OffsetWriter::Sync() {
  if (!CheckOpen()) return false;
  int result;
  do {
    // fdatasync flushes the data and the metadata needed to read it back, such as the size, but
    // not times.
    result = ::fdatasync(m_fd);
  } while (result != 0 && errno == EINTR);
  return result == 0 || Fail(QStringLiteral("Cannot write %1 to disk").arg(m_path), errno);
}

bool OffsetWriter::Close() {
  if (m_fd < 0) return true;
  const int fd = m_fd;
  // Cleared before the close, so a failed close still leaves the writer closed, and a second Close
  // returns true.
  m_fd = -1;
  // close is not retried on EINTR: the descriptor is gone either way on Linux.
  return ::close(fd) == 0 || Fail(QStringLiteral("Cannot close %1").arg(m_path), errno);
}

}  // namespace platform
