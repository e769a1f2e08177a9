/*
 * Turns the numbers of one progress tick into the texts of the window's labels and the tray hint.
 * ComposeProgress builds every text from one ProgressInputs value, using the size and duration
 * formatters here and SecondsLeft for the estimate. None of these functions keeps state, so each
 * tick is computed from scratch. Resumed transfers are counted differently by protocol: for FTP
 * the received count already includes the resume offset, while for HTTP it does not.
 */
#include "app/window/ProgressText.h"

#include <QLocale>

namespace app {
namespace {

// Sizes scale by 1024, not 1000.
constexpr std::int64_t kKilo = 1024;
constexpr std::int64_t kMega = 1024 * 1024;

// Falls back to kUnknownDuration whenever SecondsLeft gives nullopt.
QString DurationOrUnknown(const std::optional<std::int64_t>& seconds) {
  return seconds ? FormatDuration(*seconds) : QString::fromLatin1(kUnknownDuration);
}

QString FileNamePart(const QString& path) {
  // Keeps the text after the last '/', or the whole path when there is none: "/tmp/a.zip" gives
  // "a.zip".
  const qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
  return cut < 0 ? path : path.mid(cut + 1);
}

}  // namespace

QString FormatDuration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // Worked example: 3725 seconds gives 3725/3600 = 1 hour, (3725/60)%60 = 2 minutes and 3725%60 =
  // 5 seconds, so the result is "01:02:05".
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
      .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString TwoDecimal(double value) {
  // The separator comes from the default locale; turning off grouping keeps a value like 12345.5
  // free of thousands marks.
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  return locale.toString(value, 'f', 2);
}

QString SizeText(std::int64_t bytes) {
  // The limits are inclusive. 1024 stays "1024.00 bytes", 1025 becomes "1.00 KB", and 1048576 is
  // still "1024.00 KB".
  if (bytes <= kKilo) return TwoDecimal(static_cast<double>(bytes)) + QStringLiteral(" bytes");
  if (bytes <= kMega) return TwoDecimal(static_cast<double>(bytes) / kKilo) + QStringLiteral(" KB");
  return TwoDecimal(static_cast<double>(bytes) / kMega) + QStringLiteral(" MB");
}

QString DownloadedText(std::int64_t bytes) {
  // Unlike SizeText, a plain byte count here carries no decimals.
  if (bytes <= kKilo) return QString::number(bytes) + QStringLiteral(" bytes downloaded");
  if (bytes <= kMega)
    return TwoDecimal(static_cast<double>(bytes) / kKilo) + QStringLiteral(" KB downloaded");
  return TwoDecimal(static_cast<double>(bytes) / kMega) + QStringLiteral(" MB downloaded");
}

std::optional<std::int64_t> SecondsLeft(const ProgressInputs& in) {
  // A received count of 0 or less returns 0, not nullopt.
  if (in.received <= 0) return 0;
  const std::int64_t elapsed = in.elapsedSeconds > 0 ? in.elapsedSeconds : 1;
  // For a resumed FTP item the received count starts at the offset, so the offset is subtracted to
  // get this session's bytes for the rate.
  const std::int64_t thisTransfer = (!in.isHttp && in.resuming) ? in.received - in.resumeOffset : in.received;
  const std::int64_t rate = thisTransfer / elapsed;
  // Integer division makes the rate 0 when fewer bytes than seconds have arrived, for example 3
  // bytes in 4 seconds; no estimate is given then.
  if (rate <= 0 || in.expectedSize <= 0) return std::nullopt;
  const std::int64_t toFetch = in.resuming ? in.expectedSize - in.resumeOffset : in.expectedSize;
  // The estimate is the total time at this rate minus the time already spent. With 10000 expected,
  // 2000 received and 4 seconds elapsed, the rate is 500, 10000/500 = 20, so 16 seconds are left;
  // a negative result is clamped to 0.
  const std::int64_t left = toFetch / rate - elapsed;
  return left < 0 ? 0 : left;
}

ProgressTexts ComposeProgress(const ProgressInputs& in) {
  ProgressTexts out;
  // Uses the same floor of 1 second as SecondsLeft, so the speed division never divides by zero.
  const std::int64_t elapsed = in.elapsedSeconds > 0 ? in.elapsedSeconds : 1;
  out.urlLabel = QStringLiteral("URL: \t\t") + in.url;
  out.saveAsLabel = QStringLiteral("Save as: \t") + in.targetPath;

  // Before any data arrives the size line is left unset, and the label keeps whatever it showed
  // before.
  if (in.received > 0) {
    const std::int64_t thisTransfer =
        (!in.isHttp && in.resuming) ? in.received - in.resumeOffset : in.received;
    // The speed is in KB per second: 2048 bytes over 2 seconds gives 1.00 KB/s.
    const double speed = static_cast<double>(thisTransfer) / 1024.0 / static_cast<double>(elapsed);
    // The downloaded figure covers the whole file so far. HTTP adds the offset that this request
    // skipped, while the FTP count already contains it.
    const std::int64_t downloaded = (in.isHttp && in.resuming) ? in.received + in.resumeOffset : in.received;
    out.sizeLabel = QStringLiteral("Size: \t\t") + SizeText(in.expectedSize) + QStringLiteral(" [") +
                    TwoDecimal(speed) + QStringLiteral(" KB/s]  ... ") + DownloadedText(downloaded);
  }

  const QString left = DurationOrUnknown(SecondsLeft(in));
  out.timeLabel = QStringLiteral("Elapsed: \t") + FormatDuration(elapsed) + QStringLiteral(" (") + left +
                  QStringLiteral(" remaining)");
  // Without a reported size the gauge still holds an earlier item's maximum, so its
  // percentage would mislead.
  const QString percent = in.expectedSize > 0 ? QString::number(in.gaugePercent) : QStringLiteral("?");
  out.trayHint = FileNamePart(in.targetPath) + QStringLiteral(" [") + percent + QStringLiteral("%][ETA: ") +
                 left + QStringLiteral("]");
  return out;
}

}  // namespace app
