#pragma once

#include <cstdint>

namespace platform {

// A kernel pipe between a socket and a file: splice(2) moves received bytes
// into it and from it into the file without copying them through this
// process. Both ends are non-blocking and closed with the object.
class TSplicePipe {
 public:
  TSplicePipe() = default;
  ~TSplicePipe();
  TSplicePipe(const TSplicePipe&) = delete;
  TSplicePipe& operator=(const TSplicePipe&) = delete;

  // Makes the pipe, asking for kWantedCapacity; false when no pipe can be made.
  bool Open();
  int ReadFd() const { return m_read; }
  int WriteFd() const { return m_write; }
  // What the pipe holds at most (the system may grant less than asked).
  std::int64_t Capacity() const { return m_capacity; }

  static constexpr std::int64_t kWantedCapacity = 1 << 20;

 private:
  int m_read = -1;
  int m_write = -1;
  std::int64_t m_capacity = 0;
};

}  // namespace platform
