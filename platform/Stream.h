#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace platform {

// A byte stream with a current position, what THttpCli writes a body into.
// Sizes and positions are 64-bit. A call that fails returns false (or -1) and
// leaves the reason in ErrorText().
class TStream {
 public:
  virtual ~TStream();

  // Writes all `len` bytes at the position and moves past them; false when
  // they could not all be written.
  virtual bool Write(const char* data, std::int64_t len) = 0;
  // Reads up to `len` bytes from the position; the count read, 0 at the end,
  // -1 on failure.
  virtual std::int64_t Read(char* data, std::int64_t len) = 0;
  virtual std::int64_t Size() = 0;
  // Truncates or extends (with zero bytes) to `size`; a position beyond the
  // new end moves to the end.
  virtual bool SetSize(std::int64_t size) = 0;
  virtual std::int64_t Position() = 0;
  // Moves to `pos` (0 <= pos; beyond the end is allowed and extends on write).
  virtual bool Seek(std::int64_t pos) = 0;
  // Pushes buffered writes to their destination; false when that fails. Streams
  // without a buffer have nothing to do.
  virtual bool Flush();
  // Why the last failing call failed.
  virtual QString ErrorText() const = 0;
};

// A stream in memory.
class TMemoryStream : public TStream {
 public:
  TMemoryStream();
  explicit TMemoryStream(const QByteArray& data);  // position 0
  ~TMemoryStream() override;

  bool Write(const char* data, std::int64_t len) override;
  std::int64_t Read(char* data, std::int64_t len) override;
  std::int64_t Size() override;
  bool SetSize(std::int64_t size) override;
  std::int64_t Position() override;
  bool Seek(std::int64_t pos) override;
  QString ErrorText() const override;

  const QByteArray& Data() const { return m_data; }

 private:
  QByteArray m_data;
  std::int64_t m_pos = 0;
  QString m_error;
};

// A file written through a buffer (1 MiB unless set otherwise) with plain
// pwrite(2), so a large body costs few system calls. Size, Position, Seek, SetSize and Read account for
// the buffered bytes.
class TFileStream : public TStream {
 public:
  enum class Mode {
    Create,         // creates the file, emptying one that exists
    CreateNew,      // creates the file; fails when one exists already
    OpenReadWrite,  // opens an existing file for reading and writing
    OpenRead,       // opens an existing file for reading only (writes fail)
  };

  TFileStream();
  // Closes the file; buffered bytes are written, a failure goes unreported.
  ~TFileStream() override;

  // Opens `path` at position 0. A symbolic link as the last path element is
  // refused, so the file is always the one the path names in its directory.
  // False with ErrorText on failure (a stream already open is closed first).
  bool Open(const QString& path, Mode mode);
  // The same with the path's bytes as the file system has them (not decoded), so
  // a name that is not valid UTF-8 names exactly the file it was made from.
  bool Open(const QByteArray& nativePath, Mode mode);
  // Writes what is buffered and closes; false with ErrorText when a write or
  // the close fails (the file is closed in any case).
  bool Close();
  bool IsOpen() const { return m_fd >= 0; }
  QString Path() const { return m_path; }

  bool Write(const char* data, std::int64_t len) override;
  // Writes the next len bytes that wait in the pipe behind pipeFd, after
  // what is buffered, with splice(2) where the file system takes it and with
  // read and write where it does not. False with ErrorText on failure, also
  // when the pipe holds fewer than len bytes.
  bool WriteFromPipe(int pipeFd, std::int64_t len);
  std::int64_t Read(char* data, std::int64_t len) override;
  std::int64_t Size() override;
  bool SetSize(std::int64_t size) override;
  std::int64_t Position() override;
  bool Seek(std::int64_t pos) override;
  bool Flush() override;
  QString ErrorText() const override;

  // Size of the write buffer; a stream's own size can be set before its first
  // write (a smaller buffer stays in the processor's cache when data arrives
  // in small blocks).
  static constexpr std::int64_t kBufferSize = 1 << 20;
  void SetBufferSize(std::int64_t size) { m_bufferSize = size > 0 ? size : 1; }
  std::int64_t BufferSize() const { return m_bufferSize; }

 private:
  bool CheckOpen();
  bool WriteAt(std::int64_t offset, const char* data, std::int64_t len);
  bool Fail(const QString& what, int err);

  int m_fd = -1;
  QString m_path;
  std::int64_t m_bufferSize = kBufferSize;
  std::vector<char> m_buffer;  // bytes to be written at m_pos
  std::int64_t m_buffered = 0;
  std::int64_t m_pos = 0;        // file offset of the buffer's first byte
  bool m_spliceRefused = false;  // the file system does not take splice(2)
  QString m_error;
};

}  // namespace platform
