#pragma once

#include <QByteArray>

namespace app {

// How one queue entry ended, whatever its scheme.
struct ItemOutcome {
  QByteArray text;  // what the history records; empty: nothing is recorded
  bool success = false;
  bool removeHead = true;  // the entry leaves the queue
};

}  // namespace app
