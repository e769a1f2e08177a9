/*
 * Tests TCoolTrayIcon, which attaches a system tray icon to a window and can hide the window when
 * it is minimised. An offscreen session has no tray, so TrayThatExists overrides TrayAvailable to
 * reach the hiding logic. Minimise shows the window minimised and then processes pending notices,
 * so the icon's reaction has run before the checks.
 */
#include "platform/TrayIcon.h"

#include <gtest/gtest.h>

#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

#include "platform/MessageWait.h"

namespace {

using platform::TCoolTrayIcon;

// A tray icon that believes a system tray is there (none is, offscreen).
class TrayThatExists : public TCoolTrayIcon {
 public:
  using TCoolTrayIcon::TCoolTrayIcon;

 protected:
  bool TrayAvailable() const override { return true; }
};

QIcon RedIcon() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::red);
  return QIcon(pixmap);
}

void Minimise(QWidget& window) {
  window.showMinimized();
  platform::ProcessAllPending();
}

// The setters keep their values even though no tray is there to display them.
TEST(TrayIcon, PropertiesKeepTheirValuesWithoutATray) {
  QWidget window;
  TCoolTrayIcon tray(&window);
  QMenu menu;
  tray.SetHint(QStringLiteral("Vextorium v2.0"));
  tray.SetIconVisible(true);
  tray.SetIcon(RedIcon());
  tray.SetPopupMenu(&menu);
  tray.SetMinimizeToTray(true);
  EXPECT_EQ(tray.Hint(), QStringLiteral("Vextorium v2.0"));
  EXPECT_FALSE(tray.Icon().isNull());
  EXPECT_TRUE(tray.IconVisible());
  EXPECT_EQ(tray.PopupMenu(), &menu);
  EXPECT_TRUE(tray.MinimizeToTray());
}

TEST(TrayIcon, WithoutATrayMinimisingNeverHidesTheWindow) {
  // Without a tray nothing could bring a hidden window back, so minimising leaves it visible and
  // minimised.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "this test expects a headless session";
  QWidget window;
  TCoolTrayIcon tray(&window);
  tray.SetIconVisible(true);
  tray.SetMinimizeToTray(true);
  window.show();
  Minimise(window);
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.isMinimized());
}

TEST(TrayIcon, MinimiseHidesOnlyWhenTheIconCanBringItBack) {
  struct Case {
    const char* what;
    bool minimizeToTray;
    bool iconVisible;
    bool hasImage;
    bool hidden;
  };
  // Only the first case hides the window: it needs minimise-to-tray on, the icon shown and an
  // image set, and each other case turns one of these three off.
  const Case cases[] = {
      {"minimise to tray with a visible icon", true, true, true, true},
      {"icon not shown", true, false, true, false},
      {"icon without an image", true, true, false, false},
      {"minimise to tray off", false, true, true, false},
  };
  for (const Case& c : cases) {
    QWidget window;
    TrayThatExists tray(&window);
    tray.SetMinimizeToTray(c.minimizeToTray);
    tray.SetIconVisible(c.iconVisible);
    if (c.hasImage) tray.SetIcon(RedIcon());
    window.show();
    Minimise(window);
    EXPECT_EQ(window.isHidden(), c.hidden) << c.what;
  }
}

TEST(TrayIcon, RestoreShowsTheWindowInItsNormalState) {
  QWidget window;
  TrayThatExists tray(&window);
  tray.SetMinimizeToTray(true);
  tray.SetIconVisible(true);
  tray.SetIcon(RedIcon());
  window.show();
  Minimise(window);
  ASSERT_TRUE(window.isHidden());

  // Restore must bring the hidden window back and clear its minimised state.
  tray.Restore();
  platform::ProcessAllPending();
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isMinimized());
  // Restoring does not count as minimising: the window stays up.
  platform::ProcessAllPending();
  EXPECT_TRUE(window.isVisible());

  // A minimised window that was not hidden comes back too.
  tray.SetMinimizeToTray(false);
  Minimise(window);
  tray.Restore();
  platform::ProcessAllPending();
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isMinimized());
}

TEST(TrayIcon, DoubleClickFiresOnDblClickOnly) {
  QWidget window;
  TCoolTrayIcon tray(&window);
  int clicks = 0;
  tray.OnDblClick = [&](TCoolTrayIcon* sender) {
    EXPECT_EQ(sender, &tray);
    ++clicks;
  };
  // The QSystemTrayIcon is a child of the tray object, so the test can emit its activated signal
  // directly; a single click and a context click must not reach OnDblClick.
  auto* icon = tray.findChild<QSystemTrayIcon*>();
  ASSERT_NE(icon, nullptr);
  Q_EMIT icon->activated(QSystemTrayIcon::Trigger);
  Q_EMIT icon->activated(QSystemTrayIcon::Context);
  EXPECT_EQ(clicks, 0);
  Q_EMIT icon->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_EQ(clicks, 1);
}

}  // namespace
