// Which parts of a file each connection of a segmented download fetches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "app/download/segmented/SegmentPlan.h"

namespace {

using app::SegmentPart;
using app::SegmentPlan;
using app::SegmentRange;

constexpr std::int64_t kMin = 100;  // minimum part size of most cases

std::vector<std::pair<std::int64_t, std::int64_t>> Spans(const SegmentPlan& plan) {
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (const SegmentPart& part : plan.Parts()) spans.emplace_back(part.start, part.end);
  return spans;
}

struct SplitCase {
  std::int64_t size;
  int connections;
  std::vector<std::pair<std::int64_t, std::int64_t>> parts;
};

TEST(SegmentPlan, SplitsIntoEqualPartsNoSmallerThanTheMinimum) {
  const std::vector<SplitCase> cases = {
      {1000, 4, {{0, 250}, {250, 500}, {500, 750}, {750, 1000}}},
      {1003, 4, {{0, 250}, {250, 500}, {500, 750}, {750, 1003}}},
      {1000, 1, {{0, 1000}}},
      {350, 16, {{0, 116}, {116, 232}, {232, 350}}},  // three parts of at least 100
      {99, 8, {{0, 99}}},                             // smaller than one part
      {0, 8, {{0, 0}}},
      {100000, 40, {}},  // clamped to 16 connections: checked below
  };
  for (const SplitCase& c : cases) {
    SegmentPlan plan(c.size, c.connections, kMin);
    EXPECT_TRUE(SegmentPlan::PartsFault(c.size, plan.Parts()).isEmpty()) << c.size;
    if (!c.parts.empty()) {
      EXPECT_EQ(Spans(plan), c.parts) << c.size << " " << c.connections;
    }
  }
  EXPECT_EQ(SegmentPlan(100000, 40, kMin).Connections(), 16);
  EXPECT_EQ(SegmentPlan(100000, 40, kMin).Parts().size(), 16u);
  EXPECT_EQ(SegmentPlan(100000, 0, kMin).Connections(), 1);
  EXPECT_TRUE(SegmentPlan(0, 4, kMin).Complete());
  EXPECT_EQ(SegmentPlan(std::int64_t{5} << 30, 4).Parts()[1].start, std::int64_t{5} << 28);
}

TEST(SegmentPlan, EachConnectionTakesItsPartAndWritesItInOrder) {
  SegmentPlan plan(1000, 2, kMin);
  EXPECT_EQ(plan.Take(0), (SegmentRange{0, 500}));
  EXPECT_EQ(plan.Take(1), (SegmentRange{500, 1000}));
  EXPECT_FALSE(plan.Take(1)) << "a busy connection takes nothing more";
  EXPECT_FALSE(plan.Take(2)) << "out of range";
  EXPECT_FALSE(plan.Take(-1));

  EXPECT_EQ(plan.NextOffset(1), 500);
  EXPECT_EQ(plan.Record(1, 120), 120);
  EXPECT_EQ(plan.NextOffset(1), 620);
  EXPECT_EQ(plan.Room(1), 380);
  EXPECT_EQ(plan.Done(), 120);
  // A write beyond the end of the part is cut at the end; the part is then done.
  EXPECT_EQ(plan.Record(1, 1000), 380);
  EXPECT_FALSE(plan.Busy(1));
  EXPECT_EQ(plan.Record(1, 10), 0) << "a connection without a part keeps nothing";
  EXPECT_EQ(plan.NextOffset(1), -1);
  EXPECT_EQ(plan.Done(), 500);
  EXPECT_FALSE(plan.Complete());
  EXPECT_EQ(plan.Record(0, -5), 0);
}

TEST(SegmentPlan, AFinishedConnectionTakesTheSecondHalfOfTheLargestRunningPart) {
  SegmentPlan plan(1200, 3, kMin);
  for (int c = 0; c < 3; ++c) ASSERT_TRUE(plan.Take(c));
  plan.Record(0, 400);  // part 0 done
  plan.Record(1, 100);  // 300 left in [400, 800)
  plan.Record(2, 300);  // 100 left in [800, 1200)
  // Part 1 has most left: its end moves down from 800 to 650.
  EXPECT_EQ(plan.Take(0), (SegmentRange{650, 800}));
  EXPECT_EQ(plan.Room(1), 150);
  // Connection 1's server still sends up to 800: only the bytes up to 650 are kept.
  EXPECT_EQ(plan.Record(1, 200), 150);
  EXPECT_FALSE(plan.Busy(1));
  // 150 left in connection 0's part and 100 in connection 2's: neither halves
  // into two parts of 100.
  EXPECT_FALSE(plan.Take(1));
  EXPECT_EQ(plan.Record(0, 150), 150);
  EXPECT_EQ(plan.Record(2, 100), 100);
  EXPECT_TRUE(plan.Complete());
  EXPECT_EQ(plan.Done(), 1200);
  // Complete neighbours become one part.
  EXPECT_EQ(Spans(plan), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1200}}));
}

TEST(SegmentPlan, ADroppedConnectionsRestWaitsForTheNextTaker) {
  SegmentPlan plan(1000, 4, kMin);
  for (int c = 0; c < 4; ++c) ASSERT_TRUE(plan.Take(c));
  plan.Record(2, 40);
  plan.Drop(2);  // its server refused or reset it
  EXPECT_FALSE(plan.Busy(2));
  EXPECT_EQ(plan.Record(2, 10), 0);
  plan.Record(0, 250);
  // The waiting part goes before any split, from where the dropped one stopped.
  EXPECT_EQ(plan.Take(0), (SegmentRange{540, 750}));
  EXPECT_EQ(plan.Done(), 290);
  plan.Drop(3);
  plan.Drop(3);  // twice is harmless
  EXPECT_EQ(plan.Take(2), (SegmentRange{750, 1000}));
}

TEST(SegmentPlan, TheMinimumPartSizeHoldsForTheDefault) {
  const std::int64_t mib = SegmentPlan::kDefaultMinPartSize;
  EXPECT_EQ(mib, 1 << 20);
  SegmentPlan plan(4 * mib - 2, 2);
  ASSERT_TRUE(plan.Take(0));
  ASSERT_TRUE(plan.Take(1));
  plan.Record(1, 2 * mib);
  EXPECT_FALSE(plan.Take(1)) << "2 MiB - 1 left cannot become two parts of 1 MiB";
  SegmentPlan wider(4 * mib, 2);
  wider.Take(0);
  wider.Take(1);
  wider.Record(1, 2 * mib);
  EXPECT_EQ(wider.Take(1), (SegmentRange{mib, 2 * mib}));
}

TEST(SegmentPlan, RestoresSavedPartsAndRefusesBrokenOnes) {
  const std::vector<SegmentPart> saved = {{0, 300, 300, 5}, {300, 400, 100, -1}, {400, 1000, 50, 2}};
  const auto plan = SegmentPlan::Restore(1000, saved, 4, kMin);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Done(), 450);
  EXPECT_EQ(Spans(*plan), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 400}, {400, 1000}}));
  for (const SegmentPart& part : plan->Parts()) EXPECT_EQ(part.connection, -1);
  SegmentPlan resumed = *plan;
  EXPECT_EQ(resumed.Take(3), (SegmentRange{450, 1000}));
  EXPECT_EQ(resumed.Take(0), (SegmentRange{725, 1000}));

  struct Broken {
    std::int64_t size;
    std::vector<SegmentPart> parts;
    const char* reason;
  };
  const std::vector<Broken> broken = {
      {1000, {}, "no parts"},
      {-1, {{0, 0, 0, -1}}, "negative"},
      {1000, {{0, 600, 0, -1}, {500, 1000, 0, -1}}, "overlap"},
      {1000, {{500, 1000, 0, -1}, {0, 500, 0, -1}}, "gap"},
      {1000, {{0, 400, 0, -1}, {500, 1000, 0, -1}}, "gap"},
      {1000, {{0, 500, 0, -1}}, "end before"},
      {1000, {{0, 1001, 0, -1}}, "beyond"},
      {1000, {{0, 500, 0, -1}, {500, 500, 0, -1}, {500, 1000, 0, -1}}, "empty"},
      {1000, {{0, 1000, 1001, -1}}, "more bytes"},
      {1000, {{0, 1000, -1, -1}}, "more bytes"},
      {0, {{0, 0, 0, -1}, {0, 0, 0, -1}}, "one part"},
  };
  for (const Broken& b : broken) {
    EXPECT_TRUE(SegmentPlan::PartsFault(b.size, b.parts).contains(QLatin1String(b.reason)))
        << b.reason << ": " << SegmentPlan::PartsFault(b.size, b.parts).toStdString();
    EXPECT_FALSE(SegmentPlan::Restore(b.size, b.parts, 4, kMin)) << b.reason;
  }
}

// Connections take, write, overrun their shrunk ends and drop in random order;
// every byte of the file must be written exactly once, at its own offset.
TEST(SegmentPlan, ARandomScheduleWritesEveryByteOnce) {
  std::mt19937_64 random(25);
  for (int round = 0; round < 300; ++round) {
    const std::int64_t minPart = 1 + static_cast<std::int64_t>(random() % 64);
    const std::int64_t size = static_cast<std::int64_t>(random() % 5000);
    const int connections = 1 + static_cast<int>(random() % 16);
    SegmentPlan plan(size, connections, minPart);
    std::vector<int> writes(static_cast<std::size_t>(size), 0);
    std::int64_t written = 0;
    int steps = 0;
    while (!plan.Complete()) {
      ASSERT_LT(++steps, 1000000) << "no progress in round " << round;
      const int c = static_cast<int>(random() % static_cast<unsigned>(connections));
      if (!plan.Busy(c)) {
        const auto range = plan.Take(c);
        if (range) {
          ASSERT_EQ(range->from, plan.NextOffset(c));
          ASSERT_LT(range->from, range->to);
        }
      } else if (random() % 50 == 0) {
        plan.Drop(c);
      } else {
        // Servers send in blocks that may run past a part's (moved) end.
        const std::int64_t offset = plan.NextOffset(c);
        const std::int64_t room = plan.Room(c);
        const std::int64_t block = 1 + static_cast<std::int64_t>(random() % 200);
        const std::int64_t kept = plan.Record(c, block);
        ASSERT_EQ(kept, std::min(block, room));
        for (std::int64_t i = offset; i < offset + kept; ++i) ++writes[static_cast<std::size_t>(i)];
        written += kept;
      }
      ASSERT_EQ(SegmentPlan::PartsFault(size, plan.Parts()), QString()) << "round " << round;
      std::vector<int> owners;
      for (const SegmentPart& part : plan.Parts())
        if (part.connection >= 0) owners.push_back(part.connection);
      std::sort(owners.begin(), owners.end());
      ASSERT_EQ(std::adjacent_find(owners.begin(), owners.end()), owners.end())
          << "a connection owns two parts";
      ASSERT_EQ(plan.Done(), written);
    }
    for (std::int64_t i = 0; i < size; ++i) ASSERT_EQ(writes[static_cast<std::size_t>(i)], 1) << "byte " << i;
    ASSERT_LE(plan.Parts().size(), 1u);
  }
}

}  // namespace
