#pragma once

#include <functional>

namespace testsupport {

// Runs the event loop until done() holds or `timeoutMs` have passed; false on timeout.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000);

// Runs the event loop for `ms` milliseconds.
void PumpFor(int ms);

}  // namespace testsupport
