/*
 * Tests PlaceOnScreen, which gives a window frame a new top-left so that the frame lies on the
 * screen it overlaps most. With no screens the position comes back unchanged.
 */
#include <gtest/gtest.h>

#include "app/window/WindowPlacement.h"

namespace {

TEST(WindowPlacement, AWindowIsBroughtOntoTheScreenItOverlapsMost) {
  const QRect left(0, 0, 1366, 728);       // 1366x768 with a panel below
  const QRect right(1366, 0, 1920, 1080);  // a second screen beside it
  struct Case {
    const char* what;
    QRect frame;
    QPoint expected;
  };
  // The frame is clamped into the chosen screen: 400 + 620 passes 728, so y becomes 108. A frame
  // on no screen is clamped into the first screen, so x becomes 1366 - 634 = 732.
  const Case cases[] = {
      {"inside the first screen", QRect(100, 50, 634, 620), QPoint(100, 50)},
      {"inside the second", QRect(2000, 300, 634, 620), QPoint(2000, 300)},
      {"half below the edge", QRect(200, 400, 634, 620), QPoint(200, 108)},
      {"off to the left and above", QRect(-300, -50, 634, 620), QPoint(0, 0)},
      {"across both, mostly on the second", QRect(1300, 100, 634, 620), QPoint(1366, 100)},
      {"far away, on no screen", QRect(9000, 9000, 634, 620), QPoint(732, 108)},
      {"taller than the screen: the title bar stays on it", QRect(100, 300, 634, 900), QPoint(100, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(app::PlaceOnScreen(c.frame, {left, right}), c.expected) << c.what;
  EXPECT_EQ(app::PlaceOnScreen(QRect(5, 5, 10, 10), {}), QPoint(5, 5));
}

}  // namespace
