/*
 * Tests RepaintThrottle on a top-level window holding a Counter child. Show stores a value and
 * asks for a repaint, while paintEvent records what was painted and how many paints happened, so
 * held and released repaints can be counted.
 */
#include "platform/RepaintThrottle.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "platform/MessageWait.h"
#include "tests/support/EventPump.h"

namespace {

// Paints the value it was last given and remembers what it painted.
class Counter : public QWidget {
 public:
  using QWidget::QWidget;
  void Show(int v) {
    value = v;
    update();
  }
  int value = 0;
  int painted = -1;
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    painted = value;
    ++paints;
  }
};

struct Window {
  Window() : counter(new Counter(&top)), throttle(new platform::RepaintThrottle(&top)) {
    top.resize(200, 100);
    counter->resize(200, 100);
    top.show();
  }
  QWidget top;
  Counter* counter;
  platform::RepaintThrottle* throttle;
};

// Whatever the screen reports, the frame interval must lie between 4 and 50 ms.
TEST(RepaintThrottle, FrameFollowsTheScreenWithinSaneBounds) {
  Window w;
  EXPECT_GE(w.throttle->FrameIntervalMs(), 4);
  EXPECT_LE(w.throttle->FrameIntervalMs(), 50);
}

TEST(RepaintThrottle, ChangesWithinOneFrameCostNoRepaintUntilTheFrameIsDue) {
  Window w;
  // Waits for the first paint so that the initial show is not counted as a change under test.
  ASSERT_TRUE(testsupport::PumpUntil([&] { return w.counter->paints > 0; }));
  // A frame far longer than the test: only the first change repaints at once.
  w.throttle->SetFrameIntervalMs(600000);
  w.counter->Show(1);
  platform::ProcessAllPending();
  const int afterFirst = w.counter->paints;
  for (int i = 2; i <= 50; ++i) {
    w.counter->Show(i);
    platform::ProcessAllPending();
  }
  // 49 further changes may cost at most one more paint, and the throttle must report that a
  // repaint is being held.
  EXPECT_LE(w.counter->paints, afterFirst + 1);
  EXPECT_TRUE(w.throttle->RepaintHeld());
}

TEST(RepaintThrottle, TheLastChangeIsAlwaysShown) {
  Window w;
  ASSERT_TRUE(testsupport::PumpUntil([&] { return w.counter->paints > 0; }));
  w.throttle->SetFrameIntervalMs(20);
  for (int i = 1; i <= 200; ++i) {
    w.counter->Show(i);
    platform::ProcessAllPending();
  }
  // With a 20 ms frame, the final value 200 must be painted once the held frame is due, after
  // which nothing stays held.
  EXPECT_TRUE(testsupport::PumpUntil([&] { return w.counter->painted == 200; }));
  EXPECT_FALSE(w.throttle->RepaintHeld());
}

}  // namespace
