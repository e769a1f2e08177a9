/*
 * Tests TGauge: how it clamps progress to its range, its truncated percentage for sizes near the
 * int64 limit, repainting only when the shown percentage changes, and a busy mode that shows no
 * percentage. PaintCountingGauge counts paintEvent calls, so the repaint tests compare counts
 * after flushing pending events.
 */
#include "platform/Gauge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/MessageWait.h"

namespace {

using platform::TGauge;

// kBig is 2^62 and kMax is 2^63 - 1; 100 times either does not fit in int64, so these cases
// require the percentage to be computed without that product overflowing.
constexpr std::int64_t kBig = std::int64_t{1} << 62;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(Gauge, PercentIsTruncatedAndSafeForHugeSizes) {
  struct Case {
    std::int64_t maxValue;
    std::int64_t progress;
    int percent;
  };
  // Percentages are truncated: 1 of 3 gives 33 and 2 of 3 gives 66, not 67. kMax / 2 is 2^62 - 1,
  // which is just under half of the odd kMax, so 49. A zero range gives 0.
  const Case cases[] = {
      {100, 48, 48},        {3, 1, 33},
      {3, 2, 66},           {1000, 999, 99},
      {1000, 1000, 100},    {0, 0, 0},
      {kBig, kBig - 1, 99}, {kBig, kBig / 2, 50},
      {kMax, kMax / 2, 49}, {kMax, kMax, 100},
      {kMax, 1, 0},         {std::int64_t{3} << 31, std::int64_t{3} << 30, 50},  // 6 GiB file, half done
  };
  for (const Case& c : cases) {
    TGauge gauge;
    gauge.SetMaxValue(c.maxValue);
    gauge.SetProgress(c.progress);
    EXPECT_EQ(gauge.PercentDone(), c.percent) << c.progress << " of " << c.maxValue;
  }
}

// The default range is 0 to 100 with progress 0; values outside the range are clamped to its ends.
TEST(Gauge, ProgressStaysWithinTheRange) {
  TGauge gauge;
  EXPECT_EQ(gauge.MinValue(), 0);
  EXPECT_EQ(gauge.MaxValue(), 100);
  EXPECT_EQ(gauge.Progress(), 0);
  gauge.SetProgress(-5);
  EXPECT_EQ(gauge.Progress(), 0);
  gauge.SetProgress(150);
  EXPECT_EQ(gauge.Progress(), 100);
  gauge.SetMaxValue(40);  // shrinking the range pulls the progress down with it
  EXPECT_EQ(gauge.Progress(), 40);
  EXPECT_EQ(gauge.PercentDone(), 100);
  // A negative maximum is stored as 0 and pulls the progress to 0; a zero range reports 0 percent.
  gauge.SetMaxValue(-1);
  EXPECT_EQ(gauge.MaxValue(), 0);
  EXPECT_EQ(gauge.Progress(), 0);
  EXPECT_EQ(gauge.PercentDone(), 0);
  gauge.SetMaxValue(kMax);  // growing keeps the progress
  gauge.SetProgress(kMax);
  EXPECT_EQ(gauge.Progress(), kMax);
}

class PaintCountingGauge : public TGauge {
 public:
  int paints = 0;

 protected:
  // Counts every paint, then draws as usual so the widget still renders.
  void paintEvent(QPaintEvent* event) override {
    ++paints;
    TGauge::paintEvent(event);
  }
};

TEST(Gauge, RepaintsOnlyWhenThePercentageChanges) {
  PaintCountingGauge gauge;
  gauge.resize(300, 20);
  gauge.SetMaxValue(1000000);
  gauge.show();
  // Waits up to 50 rounds for the first paint, then flushes, so later counts start from a settled
  // widget.
  for (int i = 0; i < 50 && gauge.paints == 0; ++i) platform::WaitForMessage(100);
  ASSERT_GT(gauge.paints, 0) << "the gauge was never painted";
  platform::ProcessAllPending();

  const int before = gauge.paints;
  // All values stay below 10000, which is 1 % of 1,000,000, so the percentage stays 0 throughout.
  for (std::int64_t p = 1; p < 10000; p += 7) gauge.SetProgress(p);  // all below 1%
  gauge.SetMaxValue(1000001);                                        // same percentage
  platform::ProcessAllPending();
  EXPECT_EQ(gauge.paints, before);

  // 480000 of 1000001 is 47.99 %, truncated to 47.
  gauge.SetProgress(480000);
  platform::ProcessAllPending();
  EXPECT_GT(gauge.paints, before);
  EXPECT_EQ(gauge.PercentDone(), 47);

  const int after = gauge.paints;
  // Progress stays at 480000 but now equals the maximum, so the percentage jumps from 47 to 100.
  gauge.SetMaxValue(480000);  // same progress, new percentage
  platform::ProcessAllPending();
  EXPECT_GT(gauge.paints, after);
}

// While busy the percentage is 0 and progress is only kept from going below 0, not capped at the
// maximum.
TEST(Gauge, BusyShowsNoPercentageAndKeepsTheCountUntilARangeIsKnown) {
  TGauge gauge;
  gauge.SetMaxValue(1000);
  gauge.SetProgress(400);
  gauge.SetBusy(true);
  EXPECT_TRUE(gauge.Busy());
  EXPECT_EQ(gauge.PercentDone(), 0);
  gauge.SetProgress(5000);  // beyond the old range: kept, nothing is "full"
  EXPECT_EQ(gauge.Progress(), 5000);
  EXPECT_EQ(gauge.PercentDone(), 0);
  gauge.SetProgress(-1);
  EXPECT_EQ(gauge.Progress(), 0);
  gauge.SetProgress(5000);
  // Leaving busy mode restores the range 0 to 1000 and clamps 5000 down to 1000, giving 100 %.
  gauge.SetBusy(false);  // back to the range it had
  EXPECT_EQ(gauge.Progress(), 1000);
  EXPECT_EQ(gauge.PercentDone(), 100);
  gauge.SetBusy(true);
  gauge.SetMaxValue(20000);  // a known size ends the busy state
  EXPECT_FALSE(gauge.Busy());
  gauge.SetProgress(5000);
  // 5000 of 20000 gives 25.
  EXPECT_EQ(gauge.PercentDone(), 25);
}

TEST(Gauge, ABusyGaugeKeepsMovingWhileShown) {
  PaintCountingGauge gauge;
  gauge.resize(300, 20);
  gauge.SetBusy(true);
  gauge.show();
  // Up to 50 rounds for at least three paints: a busy gauge has to keep redrawing while nothing
  // changes its values.
  for (int i = 0; i < 50 && gauge.paints < 3; ++i) platform::WaitForMessage(100);
  EXPECT_GE(gauge.paints, 3);
  gauge.SetBusy(false);
  platform::ProcessAllPending();
  const int still = gauge.paints;
  // Three idle rounds after busy mode ends must bring no further paint.
  for (int i = 0; i < 3; ++i) platform::WaitForMessage(100);
  platform::ProcessAllPending();
  EXPECT_EQ(gauge.paints, still);
}

}  // namespace
