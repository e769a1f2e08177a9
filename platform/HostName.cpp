/*
 * Reads this machine's name into a zeroed buffer that always keeps a final zero.
 */
#include "platform/HostName.h"

#include <unistd.h>

#include <climits>

namespace platform {

QByteArray LocalHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return QByteArray();
  return QByteArray(name);
}

}  // namespace platform
