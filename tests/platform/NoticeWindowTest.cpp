/*
 * Tests the notice queue behind NoticeWindow. Post queues a callback without running it,
 * ProcessAllPending and WaitForMessage run the queued notices, and PendingNoticeCount reports how
 * many are still waiting.
 */
#include "platform/NoticeWindow.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/MessageWait.h"

namespace {

// Notices from two windows run in one shared posting order, not grouped by window.
TEST(NoticeWindow, RunsNoticesLaterInPostingOrderAcrossReceivers) {
  platform::NoticeWindow a;
  platform::NoticeWindow b;
  std::vector<int> order;
  a.Post([&] { order.push_back(1); });
  b.Post([&] { order.push_back(2); });
  a.Post([&] { order.push_back(3); });
  EXPECT_TRUE(order.empty());
  platform::ProcessAllPending();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(platform::PendingNoticeCount(), 0);
}

TEST(NoticeWindow, ProcessAllPendingAlsoRunsNoticesPostedWhileProcessing) {
  platform::NoticeWindow w;
  int depth = 0;
  // Each run posts the same function again until depth reaches 5, so all five runs happen only if
  // ProcessAllPending keeps draining notices posted during the drain.
  std::function<void()> chain = [&] {
    if (++depth < 5) w.Post(chain);
  };
  w.Post(chain);
  platform::ProcessAllPending();
  EXPECT_EQ(depth, 5);
}

TEST(NoticeWindow, ARunningNoticeNoLongerCountsAsPending) {
  platform::NoticeWindow w;
  int pendingWhileRunning = -1;
  w.Post([&] { pendingWhileRunning = platform::PendingNoticeCount(); });
  platform::ProcessAllPending();
  // Otherwise a notice that runs a nested wait would keep that wait from ever blocking.
  EXPECT_EQ(pendingWhileRunning, 0);
  EXPECT_EQ(platform::PendingNoticeCount(), 0);
}

TEST(NoticeWindow, DestroyingTheWindowDropsItsNotices) {
  bool ran = false;
  auto w = std::make_unique<platform::NoticeWindow>();
  w->Post([&] { ran = true; });
  EXPECT_EQ(platform::PendingNoticeCount(), 1);
  // Destroying the window removes its queued notice, so the lambda never runs.
  w.reset();
  platform::ProcessAllPending();
  EXPECT_FALSE(ran);
  EXPECT_EQ(platform::PendingNoticeCount(), 0);
}

TEST(MessageWait, WaitReturnsOnceAPostedNoticeHasRun) {
  platform::NoticeWindow w;
  bool ran = false;
  w.Post([&] { ran = true; });
  // Up to 100 waits of 1000 ms each, stopping as soon as the notice has run.
  for (int i = 0; i < 100 && !ran; ++i) platform::WaitForMessage(1000);
  EXPECT_TRUE(ran);
}

}  // namespace
