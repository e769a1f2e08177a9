#include "platform/RepaintThrottle.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <limits>

#include "platform/MessageWait.h"

namespace platform {
namespace {

// A screen that reports no sensible rate is taken as 60 Hz; no rate makes a
// frame shorter than 4 ms or longer than 50 ms.
int FrameFromRefreshRate(qreal hertz) {
  if (!(hertz >= 1.0)) hertz = 60.0;
  return std::clamp(static_cast<int>(1000.0 / hertz), 4, 50);
}

}  // namespace

RepaintThrottle::RepaintThrottle(QWidget* window)
    : QObject(window), m_window(window), m_lastRepaintMs(std::numeric_limits<std::int64_t>::min() / 2) {
  if (QScreen* screen = window->screen()) m_frameMs = FrameFromRefreshRate(screen->refreshRate());
  m_held.setSingleShot(true);
  connect(&m_held, &QTimer::timeout, this, &RepaintThrottle::ReleaseHeld);
  window->installEventFilter(this);
}

void RepaintThrottle::SetFrameIntervalMs(int ms) { m_frameMs = std::max(ms, 0); }

bool RepaintThrottle::eventFilter(QObject* watched, QEvent* event) {
  // Qt asks a window to repaint its changed parts with an UpdateRequest to the
  // window itself; while one is held Qt sends no other, as it waits for that one.
  if (watched != m_window || event->type() != QEvent::UpdateRequest || m_releasing) return false;
  if (m_held.isActive()) return true;
  const std::int64_t sinceLast = TickCountMs() - m_lastRepaintMs;
  if (sinceLast >= m_frameMs) {
    m_lastRepaintMs = TickCountMs();
    return false;
  }
  m_held.start(static_cast<int>(m_frameMs - sinceLast));
  return true;
}

void RepaintThrottle::ReleaseHeld() {
  m_lastRepaintMs = TickCountMs();
  m_releasing = true;
  QEvent request(QEvent::UpdateRequest);
  QCoreApplication::sendEvent(m_window, &request);
  m_releasing = false;
}

}  // namespace platform
