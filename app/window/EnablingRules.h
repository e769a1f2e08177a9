#pragma once

namespace app {

// Which of "Move up" and "Move down" are enabled for the selected entry
// (`selected` < 0: none) of a queue of `count` entries.
struct MoveButtonState {
  bool up = false;
  bool down = false;
  bool operator==(const MoveButtonState&) const = default;
};
MoveButtonState MoveButtonRule(int selected, int count);

// The queue list's pop-up menu.
struct QueueMenuState {
  bool deleteEntry = false;
  bool clearList = false;
  bool loadFromFile = true;
  bool operator==(const QueueMenuState&) const = default;
};
QueueMenuState QueueMenuRule(bool hasSelection, int count);

// The history's pop-up menu: `subItemCount` and `fileExists` describe the
// selected row (ignored unless exactly one row is selected).
struct HistoryMenuState {
  bool deleteRow = false;
  bool addToQueue = false;
  bool copyToClipboard = false;
  bool openLocalFile = false;
  bool clearList = true;
  bool operator==(const HistoryMenuState&) const = default;
};
HistoryMenuState HistoryMenuRule(int selectedCount, int subItemCount, bool fileExists);

}  // namespace app
