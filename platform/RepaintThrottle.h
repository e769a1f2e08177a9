#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>

class QWidget;

namespace platform {

// Keeps a top-level window from repainting more often than the screen can show.
// Qt repaints a window once per pass of the event loop in which something of it
// changed; a queue run whose entries each pass through the event loop would
// otherwise repaint the whole window for every entry. An update request that
// comes sooner than one frame after the last repaint is held, and one repaint
// answers all the requests held when the frame is due, so the last state is
// always shown within a frame.
class RepaintThrottle : public QObject {
  Q_OBJECT
 public:
  // Watches `window` (a top-level widget) and is owned by it. The frame follows
  // the refresh rate of the window's screen (60 Hz when it is not known).
  explicit RepaintThrottle(QWidget* window);

  int FrameIntervalMs() const { return m_frameMs; }
  void SetFrameIntervalMs(int ms);
  // Whether a held repaint is waiting for its frame.
  bool RepaintHeld() const { return m_held.isActive(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ReleaseHeld();

  QWidget* m_window;
  int m_frameMs = 16;
  std::int64_t m_lastRepaintMs;
  bool m_releasing = false;
  QTimer m_held;
};

}  // namespace platform
