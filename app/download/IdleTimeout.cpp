/*
 * Stored idle-limit text to seconds; non-numbers or out-of-range values give the default.
 */
#include "app/download/IdleTimeout.h"

namespace app {

int ParseIdleTimeoutSeconds(const QString& text) {
  bool ok = false;
  const int seconds = text.trimmed().toInt(&ok);
  return ok && seconds >= 0 && seconds <= kMaxIdleTimeoutSeconds ? seconds : kDefaultIdleTimeoutSeconds;
}

}  // namespace app
