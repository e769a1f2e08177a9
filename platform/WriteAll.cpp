/*
 * Writes a whole buffer to a descriptor, at its position or at a given offset, through one loop
 * that retries after EINTR and after short writes. MoveFromPipeAt first moves pipe bytes into the
 * file with splice. Once the file system refuses splice, it reads them in 64 KiB chunks and writes
 * each chunk with PWriteAll.
 */
#include "platform/WriteAll.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

// No single call asks for more than this, so a length never overflows ssize_t.
constexpr std::int64_t kLargestCall = std::int64_t{1} << 30;

// Runs `writeSome(data, count, done)` until all `length` bytes are written.
template <typename WriteSome>
bool WriteLoop(const char* data, std::int64_t length, WriteSome writeSome) {
  // Passed on to writeSome, so PWriteAll can compute its file offset as offset + done.
  std::int64_t done = 0;
  while (done < length) {
    const ssize_t n =
        writeSome(data + done, static_cast<size_t>(std::min(length - done, kLargestCall)), done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that reports zero bytes and no error would loop forever, so it is turned into EIO.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace

bool WriteAll(int fd, const char* data, std::int64_t length) {
  return WriteLoop(data, length,
                   [fd](const char* from, size_t count, std::int64_t) { return ::write(fd, from, count); });
}

bool PWriteAll(int fd, std::int64_t offset, const char* data, std::int64_t length) {
  return WriteLoop(data, length, [fd, offset](const char* from, size_t count, std::int64_t done) {
    return ::pwrite(fd, from, count, static_cast<off_t>(offset + done));
  });
}

bool MoveFromPipeAt(int pipeFd, int fd, std::int64_t offset, std::int64_t length, bool& spliceRefused,
                    std::int64_t& moved) {
  moved = 0;
  while (moved < length && !spliceRefused) {
    // A fresh copy for each call, because splice advances it; the offset is always recomputed from
    // moved.
    loff_t at = offset + moved;
    const ssize_t n =
        ::splice(pipeFd, nullptr, fd, &at, static_cast<size_t>(std::min(length - moved, kLargestCall)), 0);
    if (n > 0) {
      moved += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // These errors mean this pair of descriptors cannot splice. The flag is set, and the
    // read-and-write loop carries on from moved without repeating bytes that already reached the
    // file.
    if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      spliceRefused = true;
      break;
    }
    // An empty pipe (0 or EAGAIN) holds less than the caller said.
    if (n == 0 || errno == EAGAIN) errno = EIO;
    return false;
  }
  char chunk[64 * 1024];
  while (moved < length) {
    const ssize_t n =
        ::read(pipeFd, chunk, static_cast<size_t>(std::min<std::int64_t>(length - moved, sizeof chunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 || errno == EAGAIN) errno = EIO;
      return false;
    }
    if (!PWriteAll(fd, offset + moved, chunk, n)) return false;
    // moved grows only after the chunk is written in full.
    moved += n;
  }
  return true;
}

}  // namespace platform
