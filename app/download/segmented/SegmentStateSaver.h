#pragma once

#include <QByteArray>

#include <atomic>
#include <thread>

#include "app/download/segmented/SegmentState.h"

namespace app {

// Saves the state of a segmented download on a thread of its own, at most one
// save at a time, so that the transfers never wait for the disk: the thread
// first puts the target's bytes on stable storage (through `targetFd`, a
// descriptor of the target), then replaces the state file.
class SegmentStateSaver {
 public:
  SegmentStateSaver() = default;
  ~SegmentStateSaver() { Join(); }
  SegmentStateSaver(const SegmentStateSaver&) = delete;
  SegmentStateSaver& operator=(const SegmentStateSaver&) = delete;

  // Whether a save is still running (a new one then waits for the next chance).
  bool Busy() const { return m_saving; }
  // Starts saving `snapshot` for `targetPath`; every byte it counts must
  // have been written to the target already.
  void Start(int targetFd, const QByteArray& targetPath, SegmentState snapshot);
  // Returns once no save runs.
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::thread m_thread;
  std::atomic<bool> m_saving{false};
};

}  // namespace app
