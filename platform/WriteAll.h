#pragma once

#include <cstdint>

namespace platform {

// Write all `length` bytes to `fd`, going on after a signal or a short write.
// False when not all of them could be written (some may have been), with errno
// telling why: EIO when the system wrote nothing and named no error.
bool WriteAll(int fd, const char* data, std::int64_t length);
// The same at `offset` of the file, without moving the file's position.
bool PWriteAll(int fd, std::int64_t offset, const char* data, std::int64_t length);

}  // namespace platform
