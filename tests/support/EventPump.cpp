#include "tests/support/EventPump.h"

#include <cstdint>

#include "platform/MessageWait.h"

namespace testsupport {

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const std::int64_t end = platform::TickCountMs() + timeoutMs;
  while (!done()) {
    if (platform::TickCountMs() > end) return false;
    platform::WaitForMessage(20);
  }
  return true;
}

void PumpFor(int ms) {
  const std::int64_t end = platform::TickCountMs() + ms;
  while (platform::TickCountMs() < end) platform::WaitForMessage(10);
}

}  // namespace testsupport
