#include "platform/OSDescription.h"

#include <sys/utsname.h>

namespace platform {

QString OSDescription() {
  struct utsname name {};
  if (::uname(&name) != 0) return QStringLiteral("Linux");
  return QStringLiteral("Linux ") + QString::fromLocal8Bit(name.release);
}

QString WindowsVersionText(const WindowsVersionRecord& r) {
  if (r.platformId == 1 && r.majorVersion == 4) {
    if (r.minorVersion == 0) return QStringLiteral("Windows 95");
    if (r.minorVersion < 90) return QStringLiteral("Windows 98");
    if (r.minorVersion == 90) return QStringLiteral("Windows ME");
  }
  if (r.platformId == 2) {
    if (r.majorVersion == 4) return QStringLiteral("Windows NT 4");
    if (r.majorVersion == 5 && r.minorVersion <= 2)
      return QStringLiteral("Windows NT 5.") + QString::number(r.minorVersion);
  }
  return QStringLiteral("Windows ") + QString::number(r.majorVersion) + QLatin1Char('.') +
         QString::number(r.minorVersion) + QStringLiteral(" (") + QString::number(r.buildNumber) +
         QStringLiteral(") running ") + r.servicePack.left(128);
}

}  // namespace platform
