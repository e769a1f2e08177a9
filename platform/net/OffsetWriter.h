#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace platform {

// A file written at given offsets, without a buffer: the target of a download
// that several connections fill at once, each at the offset of its own part,
// through one open file. Sizes and offsets are 64-bit. A call that fails
// returns false and leaves the reason in ErrorText() and the system's error
// number in ErrorNumber() (ENOSPC: the file system is full).
class OffsetWriter {
 public:
  enum class Mode {
    OpenOrCreate,  // keeps the bytes of a file that exists (a resumed download)
    Create,        // creates the file, emptying one that exists
    CreateNew,     // creates the file; fails when one exists already
  };

  OffsetWriter() = default;
  // Closes the file; a failure of the close goes unreported.
  ~OffsetWriter();
  OffsetWriter(const OffsetWriter&) = delete;
  OffsetWriter& operator=(const OffsetWriter&) = delete;

  // Opens `nativePath` (the path's bytes as the file system has them) for
  // writing; a symbolic link as the last path element is refused. A new file
  // gets `permissions` less the umask. A file open already is closed first.
  bool Open(const QByteArray& nativePath, Mode mode, int permissions = 0666);
  bool IsOpen() const { return m_fd >= 0; }
  // Writes all `length` bytes at `offset` (>= 0; beyond the end extends the
  // file, leaving a hole). False when not all of them could be written; some
  // may have been.
  bool WriteAt(std::int64_t offset, const char* data, std::int64_t length);
  // The same for `length` bytes waiting in the pipe behind `pipeFd`, moved
  // without passing through this process where the file system allows it.
  bool WriteFromPipeAt(std::int64_t offset, int pipeFd, std::int64_t length);
  // Truncates or extends (with a hole) to `size`.
  bool SetSize(std::int64_t size);
  // The file's size now, -1 on failure.
  std::int64_t Size();
  // Returns once the bytes written so far are on stable storage, so a record
  // of them written after it never claims bytes a power cut lost.
  bool Sync();
  // Closes the file; false with ErrorText when the close reports an error.
  bool Close();

  QString ErrorText() const { return m_error; }
  int ErrorNumber() const { return m_errno; }

 private:
  bool CheckOpen();
  bool Fail(const QString& what, int error);

  int m_fd = -1;
  QString m_path;
  QString m_error;
  int m_errno = 0;
  bool m_spliceRefused = false;
};

}  // namespace platform
