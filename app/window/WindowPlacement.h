#pragma once

#include <QList>
#include <QPoint>
#include <QRect>

namespace app {

// Room left above the window for the window manager's title bar, which the
// window's own geometry does not include before it is shown.
inline constexpr int kTitleBarAllowance = 32;

// Where a window of `frame` (its wanted place and size, title bar included)
// goes so that it lies on one of the `screens` (their available geometries):
// unchanged when it lies within one; else moved onto the screen it overlaps
// most (the first when it overlaps none), as far as the size allows with its
// top-left corner kept on that screen.
QPoint PlaceOnScreen(const QRect& frame, const QList<QRect>& screens);

}  // namespace app
