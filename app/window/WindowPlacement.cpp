/*
 * Keeps a window's frame on a screen. A frame already inside one screen keeps its place. Otherwise
 * the screen it overlaps most is chosen, and Clamp moves each axis onto that screen on its own.
 */
#include "app/window/WindowPlacement.h"

#include <algorithm>

namespace app {
namespace {

qint64 Area(const QRect& r) { return r.isValid() ? qint64(r.width()) * r.height() : 0; }

int Clamp(int start, int length, int areaStart, int areaLength) {
  // Too big to fit: its start (the title bar, the left edge) stays on screen.
  if (length >= areaLength) return areaStart;
  // Example: start 1900, length 200 and area 0..1920 give clamp(1900, 0, 1720), which is 1720.
  return std::clamp(start, areaStart, areaStart + areaLength - length);
}

}  // namespace

QPoint PlaceOnScreen(const QRect& frame, const QList<QRect>& screens) {
  if (screens.isEmpty()) return frame.topLeft();
  for (const QRect& screen : screens) {
    if (screen.contains(frame)) return frame.topLeft();
  }
  QRect target = screens.first();
  qint64 best = 0;
  for (const QRect& screen : screens) {
    const qint64 overlap = Area(screen.intersected(frame));
    if (overlap > best) {
      best = overlap;
      target = screen;
    }
  }
  return {Clamp(frame.x(), frame.width(), target.x(), target.width()),
          Clamp(frame.y(), frame.height(), target.y(), target.height())};
}

}  // namespace app
