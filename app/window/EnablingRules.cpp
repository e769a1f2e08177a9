/*
 * Turns selection and list state into which buttons and menu items are enabled, as pure functions
 * returning flags for the window to copy onto its controls.
 */
#include "app/window/EnablingRules.h"

namespace app {

MoveButtonState MoveButtonRule(int selected, int count) {
  MoveButtonState state;
  // An out-of-range selection, including -1 for none, enables neither button.
  if (selected < 0 || selected >= count) return state;
  // With 3 entries, 0 gives down only, 2 up only and 1 both; a single entry enables neither, being
  // first and last at once.
  if (selected == 0 && count > 1) {
    state.down = true;
  } else if (selected == count - 1 && count > 1) {
    state.up = true;
  } else if (selected != 0 && selected != count - 1 && count > 2) {
    state.up = state.down = true;
  }
  return state;
}

QueueMenuState QueueMenuRule(bool hasSelection, int count) {
  QueueMenuState state;
  state.deleteEntry = hasSelection;
  state.clearList = count > 0;
  state.loadFromFile = true;
  return state;
}

HistoryMenuState HistoryMenuRule(int selectedCount, int subItemCount, bool fileExists) {
  HistoryMenuState state;
  if (selectedCount == 1) {
    state.deleteRow = state.addToQueue = state.copyToClipboard = true;
    // Needs exactly two sub-items, the status and the path, and the file to exist.
    state.openLocalFile = subItemCount == 2 && fileExists;
  }
  state.clearList = true;
  return state;
}

}  // namespace app
