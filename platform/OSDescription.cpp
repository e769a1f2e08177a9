/*
 * Names the system as Linux plus uname's kernel release, or plain Linux if uname fails.
 */
#include "platform/OSDescription.h"

#include <sys/utsname.h>

namespace platform {

QString OSDescription() {
  struct utsname name {};
  if (::uname(&name) != 0) return QStringLiteral("Linux");
  return QStringLiteral("Linux ") + QString::fromLocal8Bit(name.release);
}

}  // namespace platform
