#include "platform/MessageWait.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>

#include "platform/NoticeWindow.h"

namespace platform {
namespace {
bool g_terminating = false;
// Bounds a pass when handlers keep posting notices to themselves forever.
constexpr int kMaxPassesPerCall = 10000;
}  // namespace

void WaitForMessage(int timeoutMs) {
  auto* dispatcher = QAbstractEventDispatcher::instance();
  if (!dispatcher) return;
  if (PendingNoticeCount() > 0) {
    dispatcher->processEvents(QEventLoop::AllEvents);
    return;
  }
  // The timer only wakes the blocking wait; it is gone when this returns.
  QTimer wake;
  wake.setSingleShot(true);
  wake.start(timeoutMs < 0 ? 0 : timeoutMs);
  dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void ProcessAllPending() {
  int passes = 0;
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  } while (PendingNoticeCount() > 0 && ++passes < kMaxPassesPerCall);
}

std::int64_t TickCountMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool IsTerminating() { return g_terminating; }

void RequestTerminate() {
  g_terminating = true;
  QCoreApplication::quit();
}

}  // namespace platform
