/*
 * Exercises TBigClipboardMonitor through the real Qt clipboard. Each test changes the text with
 * CopyText and then counts or records the handler's calls. Each test expects switching on to
 * report the current text at once, repeated SetMonitoring(true) to add no call, switching off or
 * destroying to stop all calls, and a handler that deletes its own monitor to leave no later call.
 */
#include "platform/ClipboardMonitor.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <memory>
#include <vector>

#include "platform/MessageWait.h"

namespace {

using platform::TBigClipboardMonitor;

// Flushes pending events right after setting the text, so the change notification has reached the
// monitor before the caller checks its counts.
void CopyText(const QString& text) {
  QGuiApplication::clipboard()->setText(text);
  platform::ProcessAllPending();
}

TEST(ClipboardMonitor, SwitchingOnReportsTheCurrentTextAtOnceThenEveryChange) {
  CopyText(QStringLiteral("http://127.0.0.1/first"));
  TBigClipboardMonitor monitor;
  std::vector<QString> seen;
  monitor.OnClipboardChange = [&](TBigClipboardMonitor* sender) {
    EXPECT_EQ(sender, &monitor);
    seen.push_back(QGuiApplication::clipboard()->text());
  };
  EXPECT_FALSE(monitor.Monitoring());
  monitor.SetMonitoring(true);
  EXPECT_TRUE(monitor.Monitoring());
  // Inside the call, before any event is processed.
  EXPECT_EQ(seen, std::vector<QString>{QStringLiteral("http://127.0.0.1/first")});

  monitor.SetMonitoring(true);  // the same value: nothing
  EXPECT_EQ(seen.size(), 1u);

  CopyText(QStringLiteral("ftp://127.0.0.1/second"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.back(), QStringLiteral("ftp://127.0.0.1/second"));
}

TEST(ClipboardMonitor, NothingIsReportedWhileOffOrOnceDestroyed) {
  int calls = 0;
  auto monitor = std::make_unique<TBigClipboardMonitor>();
  monitor->OnClipboardChange = [&](TBigClipboardMonitor*) { ++calls; };
  CopyText(QStringLiteral("never watched"));
  EXPECT_EQ(calls, 0);

  monitor->SetMonitoring(true);
  monitor->SetMonitoring(false);
  EXPECT_FALSE(monitor->Monitoring());
  // After the on/off pair `calls` is already 1 from the immediate report on switching on, so only
  // later calls are checked.
  const int afterOff = calls;
  CopyText(QStringLiteral("while off"));
  EXPECT_EQ(calls, afterOff);

  monitor->SetMonitoring(true);
  const int beforeDestroy = calls;
  // Destroyed while still monitoring, so the check covers teardown of a live subscription, not
  // just the off state.
  monitor.reset();
  CopyText(QStringLiteral("after destruction"));
  EXPECT_EQ(calls, beforeDestroy);
}

TEST(ClipboardMonitor, HandlerMayDestroyTheMonitor) {
  auto* monitor = new TBigClipboardMonitor();
  int calls = 0;
  // Switched on before the handler is assigned, so the immediate report reaches no handler and
  // `calls` counts only "goodbye": the expected total is 1.
  monitor->SetMonitoring(true);
  monitor->OnClipboardChange = [&](TBigClipboardMonitor* m) {
    ++calls;
    delete m;
  };
  CopyText(QStringLiteral("goodbye"));
  // Reaches a monitor the handler has already deleted; any call here would push `calls` to 2.
  CopyText(QStringLiteral("nobody listens"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
