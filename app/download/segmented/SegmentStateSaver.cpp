// The state of a segmented download saved beside the transfers.
#include "app/download/segmented/SegmentStateSaver.h"

#include <unistd.h>

#include <utility>

namespace app {

void SegmentStateSaver::Start(int targetFd, const QByteArray& targetPath, SegmentState snapshot) {
  Join();
  m_saving = true;
  m_thread = std::thread([this, targetFd, path = targetPath, snapshot = std::move(snapshot)] {
    QString why;
    if (::fdatasync(targetFd) == 0) SaveSegmentState(path, snapshot, why);
    m_saving = false;
  });
}

}  // namespace app
