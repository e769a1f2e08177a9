#include "platform/net/SplicePipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

TSplicePipe::~TSplicePipe() {
  if (m_read >= 0) ::close(m_read);
  if (m_write >= 0) ::close(m_write);
}

bool TSplicePipe::Open() {
  if (m_read >= 0) return true;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  m_read = ends[0];
  m_write = ends[1];
  // A larger pipe takes more of a fast transfer per system call; when the
  // system refuses the size, the pipe keeps the one it has.
  int capacity = ::fcntl(m_write, F_SETPIPE_SZ, static_cast<int>(kWantedCapacity));
  if (capacity <= 0) capacity = ::fcntl(m_write, F_GETPIPE_SZ);
  m_capacity = capacity > 0 ? capacity : 4096;
  return true;
}

}  // namespace platform
