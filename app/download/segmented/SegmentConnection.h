#pragma once

#include <algorithm>

namespace app {

// Where one connection of a download over several connections stands.
enum class SegmentConnectionState {
  Idle,      // no request: ready for the next part
  Running,   // fetching its part
  Stopping,  // its part is complete: the transfer is being ended
  Dead,      // given up: its server refused or dropped it
};

// Whether any of `connections` (pointers to connections with a `state`) still
// has a transfer that has not ended.
template <typename Connections>
bool AnyTransferRunning(const Connections& connections) {
  return std::any_of(connections.begin(), connections.end(), [](const auto& c) {
    return c->state == SegmentConnectionState::Running || c->state == SegmentConnectionState::Stopping;
  });
}

}  // namespace app
