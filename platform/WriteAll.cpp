#include "platform/WriteAll.h"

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
  std::int64_t done = 0;
  while (done < length) {
    const ssize_t n =
        writeSome(data + done, static_cast<size_t>(std::min(length - done, kLargestCall)), done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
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

}  // namespace platform
