/*
 * Checks the window's pure enabling rules against tables of inputs and the on/off states expected
 * from them. The move buttons depend on the selection and the row count. The queue menu depends on
 * a flag and a count. The history menu depends on the selection, the sub-item count and whether
 * the file exists.
 */
#include <gtest/gtest.h>

#include "app/window/EnablingRules.h"

namespace {

TEST(EnablingRules, MoveButtons) {
  struct Case {
    int selected, count;
    app::MoveButtonState expected;
  };
  // For example, row 1 of 3 can move both ways. The last row can only move up. No selection (-1),
  // or a selection past the end (5 of 3), enables neither button.
  const Case cases[] = {
      {-1, 0, {false, false}}, {-1, 3, {false, false}}, {0, 1, {false, false}},
      {0, 2, {false, true}},   {1, 2, {true, false}},   {0, 3, {false, true}},
      {1, 3, {true, true}},    {2, 3, {true, false}},   {5, 3, {false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::MoveButtonRule(c.selected, c.count), c.expected) << c.selected << " of " << c.count;
  }
}

TEST(EnablingRules, QueueMenu) {
  EXPECT_EQ(app::QueueMenuRule(false, 0), (app::QueueMenuState{false, false, true}));
  EXPECT_EQ(app::QueueMenuRule(false, 2), (app::QueueMenuState{false, true, true}));
  EXPECT_EQ(app::QueueMenuRule(true, 2), (app::QueueMenuState{true, true, true}));
}

TEST(EnablingRules, HistoryMenu) {
  struct Case {
    int selected, subItems;
    bool fileExists;
    app::HistoryMenuState expected;
  };
  // In these cases only row 1, with exactly 2 sub-items and an existing file, sets the fourth
  // flag. Rows 0 and 2 clear the first four flags.
  const Case cases[] = {
      {0, 2, true, {false, false, false, false, true}}, {1, 2, true, {true, true, true, true, true}},
      {1, 2, false, {true, true, true, false, true}},   {1, 3, true, {true, true, true, false, true}},
      {1, 1, true, {true, true, true, false, true}},    {2, 2, true, {false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::HistoryMenuRule(c.selected, c.subItems, c.fileExists), c.expected)
        << c.selected << " " << c.subItems << " " << c.fileExists;
  }
}

}  // namespace
