/*
 * Describes a Windows version record as text, and the running system through
 * platform::OSDescription.
 */
#include "app/startup/OSVersion.h"

#include "platform/OSDescription.h"

namespace app {

QString OSVersionTextOf(const OSVersionRecord& r) {
  const std::uint32_t major = r.majorVersion;
  const std::uint32_t minor = r.minorVersion;
  // Examples: platform 1 with 4.10 gives "Windows 98", 4.90 gives "Windows ME", and 4.95 falls
  // through to the generic form. Platform 2 with 5.1 gives "Windows NT 5.1", while 6.0 gives
  // "Windows 6.0 (build) running sp".
  if (r.platformId == 1 && major == 4) {
    if (minor == 0) return QStringLiteral("Windows 95");
    if (minor >= 1 && minor <= 89) return QStringLiteral("Windows 98");
    if (minor == 90) return QStringLiteral("Windows ME");
  } else if (r.platformId == 2) {
    if (major == 4) return QStringLiteral("Windows NT 4");
    if (major == 5 && minor <= 2) return QStringLiteral("Windows NT 5.%1").arg(minor);
  }
  return QStringLiteral("Windows %1.%2 (%3) running %4")
      .arg(major)
      .arg(minor)
      .arg(r.buildNumber)
      .arg(r.servicePack.left(128));
}

QString OSVersionText() { return platform::OSDescription(); }

}  // namespace app
