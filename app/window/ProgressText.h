#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace app {

// "hh:mm:ss" with at least two digits each; hours are not capped (100 h -> "100:00:00").
// A negative count reads as 0.
QString FormatDuration(std::int64_t seconds);

// A number with exactly two decimals and the user's decimal separator, no grouping.
QString TwoDecimal(double value);

// Expected size: "1024.00 bytes", "1.00 KB", "1.00 MB" (scaled by 1024).
QString SizeText(std::int64_t bytes);

// Downloaded amount: "1024 bytes downloaded", "2.00 KB downloaded", "1.20 MB downloaded".
QString DownloadedText(std::int64_t bytes);

// Shown in place of a duration when the time left cannot be estimated.
inline constexpr const char* kUnknownDuration = "--:--:--";

// What the once-a-second display shows for a running transfer.
struct ProgressInputs {
  QString url;
  QString targetPath;
  std::int64_t expectedSize = 0;    // 0 when no size was reported
  std::int64_t elapsedSeconds = 1;  // already counted for this tick, so at least 1
  bool isHttp = true;
  bool resuming = false;
  std::int64_t resumeOffset = 0;
  std::int64_t received = 0;  // HTTP: body bytes of this request; FTP: the gauge's progress
  int gaugePercent = 0;
};

struct ProgressTexts {
  QString urlLabel;
  QString saveAsLabel;
  std::optional<QString> sizeLabel;  // unset: the label keeps its previous text
  QString timeLabel;
  QString trayHint;
};

ProgressTexts ComposeProgress(const ProgressInputs& in);

// Seconds left at the average rate so far, or nullopt when it cannot be estimated
// (no size known, or fewer bytes than seconds so far). 0 before any data has arrived.
std::optional<std::int64_t> SecondsLeft(const ProgressInputs& in);

}  // namespace app
