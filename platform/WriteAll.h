#pragma once

#include <cstdint>

namespace platform {

// Write all `length` bytes to `fd`, going on after a signal or a short write.
// False when not all of them could be written (some may have been), with errno
// telling why: EIO when the system wrote nothing and named no error.
bool WriteAll(int fd, const char* data, std::int64_t length);
// The same at `offset` of the file, without moving the file's position.
bool PWriteAll(int fd, std::int64_t offset, const char* data, std::int64_t length);
// Moves `length` bytes out of the pipe behind `pipeFd` to `offset` of the file
// `fd` with splice(2), so they never pass through this process; once the file
// system refuses that (spliceRefused, kept for later calls) they are read and
// written. `moved` counts the bytes that reached the file. False when not all
// of them could be moved, with errno telling why: EIO when the pipe held less.
bool MoveFromPipeAt(int pipeFd, int fd, std::int64_t offset, std::int64_t length, bool& spliceRefused,
                    std::int64_t& moved);

}  // namespace platform
