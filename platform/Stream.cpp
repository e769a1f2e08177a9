/*
 * Implements byte streams over memory and over a file descriptor. TMemoryStream keeps its bytes in
 * one QByteArray and lets the position run past the end. TFileStream writes with positioned calls
 * at m_pos and gathers small writes in m_buffer. Buffered bytes belong right after m_pos, so the
 * stream's position is m_pos + m_buffered. Read, SetSize, Close, WriteFromPipe and any seek that
 * moves flush first, so the file holds every earlier write before they act.
 */
#include "platform/Stream.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/WriteAll.h"

namespace platform {

TStream::~TStream() = default;

bool TStream::Flush() { return true; }

// ---- TMemoryStream ----

TMemoryStream::TMemoryStream() = default;
TMemoryStream::TMemoryStream(const QByteArray& data) : m_data(data) {}
TMemoryStream::~TMemoryStream() = default;

bool TMemoryStream::Write(const char* data, std::int64_t len) {
  if (len < 0) {
    m_error = QStringLiteral("Invalid write length");
    return false;
  }
  if (m_pos + len > std::numeric_limits<int>::max() - 1) {
    m_error = QStringLiteral("Memory stream too large");
    return false;
  }
  const auto end = static_cast<qsizetype>(m_pos + len);
  // Writing past the end fills the gap with zeros: at position 10 of 4 bytes, a 2-byte write
  // leaves 12 bytes, with bytes 4 to 9 zero.
  if (end > m_data.size()) m_data.resize(end, '\0');
  if (len > 0) std::memcpy(m_data.data() + m_pos, data, static_cast<size_t>(len));
  m_pos = end;
  return true;
}

std::int64_t TMemoryStream::Read(char* data, std::int64_t len) {
  if (len < 0) return -1;
  // A position past the end reads 0 bytes, not an error.
  const std::int64_t n = std::max<std::int64_t>(0, std::min<std::int64_t>(len, m_data.size() - m_pos));
  if (n > 0) std::memcpy(data, m_data.constData() + m_pos, static_cast<size_t>(n));
  m_pos += n;
  return n;
}

std::int64_t TMemoryStream::Size() { return m_data.size(); }

bool TMemoryStream::SetSize(std::int64_t size) {
  if (size < 0 || size > std::numeric_limits<int>::max() - 1) {
    m_error = QStringLiteral("Invalid memory stream size");
    return false;
  }
  m_data.resize(static_cast<qsizetype>(size), '\0');
  // Shrinking pulls the position back to the new end; growing leaves it.
  m_pos = std::min(m_pos, size);
  return true;
}

std::int64_t TMemoryStream::Position() { return m_pos; }

bool TMemoryStream::Seek(std::int64_t pos) {
  if (pos < 0) {
    m_error = QStringLiteral("Invalid position");
    return false;
  }
  m_pos = pos;
  return true;
}

QString TMemoryStream::ErrorText() const { return m_error; }

// ---- TFileStream ----

TFileStream::TFileStream() = default;

TFileStream::~TFileStream() { Close(); }

bool TFileStream::Fail(const QString& what, int err) {
  m_error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err));
  return false;
}

bool TFileStream::Open(const QString& path, Mode mode) { return Open(QFile::encodeName(path), mode); }

bool TFileStream::Open(const QByteArray& native, Mode mode) {
  // Reopening closes the old descriptor first, which flushes its buffer.
  if (m_fd >= 0) Close();
  m_error.clear();
  m_path = QFile::decodeName(native);
  m_buffered = 0;
  m_pos = 0;
  m_spliceRefused = false;
  // OpenRead is read-only and every other mode is read-write. Create truncates an existing file,
  // CreateNew fails if the path exists, and O_NOFOLLOW refuses a link as the last part of the
  // path.
  int flags = (mode == Mode::OpenRead ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW;
  if (mode == Mode::Create) flags |= O_CREAT | O_TRUNC;
  if (mode == Mode::CreateNew) flags |= O_CREAT | O_EXCL;
  const QString path = m_path;
  int fd;
  do {
    // Mode 0666 is narrowed by the process umask.
    fd = ::open(native.constData(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(QStringLiteral("Cannot open %1").arg(path), errno);
  m_fd = fd;
  return true;
}

bool TFileStream::Close() {
  if (m_fd < 0) return true;
  bool ok = Flush();
  // A flush error is kept over a close error, and the descriptor is given up either way.
  if (::close(m_fd) != 0 && ok) ok = Fail(QStringLiteral("Cannot close %1").arg(m_path), errno);
  m_fd = -1;
  m_buffered = 0;
  m_buffer.clear();
  // The buffer's memory is released, not just emptied.
  m_buffer.shrink_to_fit();
  return ok;
}

bool TFileStream::CheckOpen() {
  if (m_fd >= 0) return true;
  m_error = QStringLiteral("File not open");
  return false;
}

bool TFileStream::WriteAt(std::int64_t offset, const char* data, std::int64_t len) {
  return PWriteAll(m_fd, offset, data, len) || Fail(QStringLiteral("Cannot write to %1").arg(m_path), errno);
}

bool TFileStream::Flush() {
  if (m_fd < 0 || m_buffered == 0) return true;
  const std::int64_t n = m_buffered;
  // The buffer is given up even when the write fails: the caller learns of the
  // failure now and nothing stale is written later.
  m_buffered = 0;
  // On failure m_pos stays put, so the next write lands where the lost bytes would have gone.
  const bool ok = WriteAt(m_pos, m_buffer.data(), n);
  if (ok) m_pos += n;
  return ok;
}

bool TFileStream::Write(const char* data, std::int64_t len) {
  if (!CheckOpen()) return false;
  if (len < 0) {
    m_error = QStringLiteral("Invalid write length");
    return false;
  }
  if (len == 0) return true;
  if (m_buffered == 0 && len >= m_bufferSize) {
    // A block that would fill the empty buffer goes to the file without a copy.
    if (!WriteAt(m_pos, data, len)) return false;
    m_pos += len;
    return true;
  }
  if (m_buffered + len <= m_bufferSize) {
    if (static_cast<std::int64_t>(m_buffer.size()) < m_bufferSize)
      m_buffer.resize(static_cast<size_t>(m_bufferSize));
    std::memcpy(m_buffer.data() + m_buffered, data, static_cast<size_t>(len));
    m_buffered += len;
    // A buffer that is filled exactly is written at once.
    if (m_buffered == m_bufferSize) return Flush();
    return true;
  }
  // Were m_bufferSize 64 KiB with 60 KiB held, an 8 KiB write would not fit: the buffer is
  // flushed, and the repeated call finds it empty and copies the 8 KiB in.
  if (!Flush()) return false;
  return Write(data, len);
}

bool TFileStream::WriteFromPipe(int pipeFd, std::int64_t len) {
  if (!CheckOpen()) return false;
  if (len < 0) {
    m_error = QStringLiteral("Invalid write length");
    return false;
  }
  // Buffered bytes go out first, so the piped data follows them in the file.
  if (!Flush()) return false;
  std::int64_t moved = 0;
  const bool ok = MoveFromPipeAt(pipeFd, m_fd, m_pos, len, m_spliceRefused, moved);
  // m_pos advances by what was moved, even when the move fails partway.
  m_pos += moved;
  return ok || Fail(QStringLiteral("Cannot write to %1").arg(m_path), errno);
}

std::int64_t TFileStream::Read(char* data, std::int64_t len) {
  if (!CheckOpen() || !Flush()) return -1;
  if (len < 0) return -1;
  std::int64_t total = 0;
  while (total < len) {
    // Each pread asks for at most 1 GiB; a short or zero count means the end of the file.
    const ssize_t n =
        ::pread(m_fd, data + total, static_cast<size_t>(std::min<std::int64_t>(len - total, 1 << 30)),
                static_cast<off_t>(m_pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(QStringLiteral("Cannot read from %1").arg(m_path), errno);
      return -1;
    }
    if (n == 0) break;
    total += n;
    m_pos += n;
  }
  return total;
}

std::int64_t TFileStream::Size() {
  if (!CheckOpen()) return -1;
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) {
    Fail(QStringLiteral("Cannot read the size of %1").arg(m_path), errno);
    return -1;
  }
  // Bytes still buffered count: an empty file with 100 bytes buffered reports 100.
  return std::max<std::int64_t>(st.st_size, m_pos + m_buffered);
}

bool TFileStream::SetSize(std::int64_t size) {
  if (!CheckOpen() || !Flush()) return false;
  if (size < 0) {
    m_error = QStringLiteral("Invalid file size");
    return false;
  }
  while (::ftruncate(m_fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return Fail(QStringLiteral("Cannot set the size of %1").arg(m_path), errno);
  }
  // At position 500, a size of 200 moves the position to 200, so the next write continues at the
  // new end.
  m_pos = std::min(m_pos, size);
  return true;
}

std::int64_t TFileStream::Position() { return m_fd < 0 ? -1 : m_pos + m_buffered; }

bool TFileStream::Seek(std::int64_t pos) {
  if (!CheckOpen()) return false;
  if (pos < 0) {
    m_error = QStringLiteral("Invalid position");
    return false;
  }
  // A seek to the current position keeps the buffer and any other seek flushes it. A position past
  // the end lets the next write leave a gap that reads as zeros.
  if (pos == m_pos + m_buffered) return true;
  if (!Flush()) return false;
  m_pos = pos;
  return true;
}

QString TFileStream::ErrorText() const { return m_error; }

}  // namespace platform
