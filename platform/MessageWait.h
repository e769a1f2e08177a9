#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// Blocks until at least one event (socket, timer, posted, input) has been
// handled or `timeoutMs` milliseconds have passed, whichever comes first.
void WaitForMessage(int timeoutMs);

// Handles every pending event, and keeps going while notices posted during
// that handling are still queued, so that "process until nothing is pending"
// really ends with no notice left. Never blocks.
void ProcessAllPending();

// Monotonic millisecond tick (does not wrap).
std::int64_t TickCountMs();

// True once the application has been asked to terminate (see RequestTerminate).
bool IsTerminating();
// Marks the application as terminating and asks the event loop to quit.
void RequestTerminate();

}  // namespace platform
