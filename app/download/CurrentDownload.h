#pragma once

#include <QByteArray>

#include <cstdint>

#include "app/download/RequestExtras.h"

namespace app {

// State of the item being processed, held by the DownloadDriver and read by the
// queue run, the progress display and the exit sequence.
struct TCurrentDownload {
  QByteArray Url;                   // the entry being processed, exactly as queued
  RequestExtras Extras;             // what the entry brought besides its URL
  QByteArray LocalPath;             // full path of the target file
  std::int64_t ExpectedSize = 0;    // size of the complete file; 0 when unknown
  std::int64_t ResumeOffset = 0;    // size on disk when a resume was decided
  std::int32_t ElapsedSeconds = 0;  // seconds counted by the progress timer
  bool Resuming = false;            // the transfer appends to an existing file
  bool InProgress = false;          // an item is inside the driver
  bool QueueRunning = false;        // a queue run is on
};

}  // namespace app
