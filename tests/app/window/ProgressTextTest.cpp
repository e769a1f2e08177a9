/*
 * Tests the text helpers behind the progress display. FormatDuration writes seconds as H:MM:SS,
 * and SizeText and DownloadedText scale byte counts by 1024. ComposeProgress builds the URL, Save
 * as, size, time and tray texts from one ProgressInputs snapshot, taking speed and time left from
 * this transfer's bytes alone.
 */
#include "app/window/ProgressText.h"

#include <gtest/gtest.h>

namespace {

using app::ComposeProgress;
using app::ProgressInputs;

// Hours do not wrap at 24, so 360000 s reads 100:00:00, and a negative count reads as zero.
TEST(FormatDuration, WritesHoursMinutesSecondsWithTwoDigitsAtLeast) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00:00:00"},    {5, "00:00:05"},    {59, "00:00:59"},   {60, "00:01:00"},      {61, "00:01:01"},
      {3599, "00:59:59"}, {3600, "01:00:00"}, {3661, "01:01:01"}, {360000, "100:00:00"}, {-7, "00:00:00"},
  };
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(app::FormatDuration(seconds), QLatin1String(text)) << seconds;
}

// A value moves to the next unit only when it is strictly above 1024: 1024 stays in bytes and 1025
// becomes 1.00 KB. MB is the top unit, so 5 GiB reads 5120.00 MB.
TEST(SizeTexts, ScaleBy1024AtTheBoundaries) {
  const std::pair<std::int64_t, const char*> sizes[] = {
      {0, "0.00 bytes"},       {1024, "1024.00 bytes"}, {1025, "1.00 KB"},
      {1048576, "1024.00 KB"}, {1048577, "1.00 MB"},    {5LL * 1024 * 1024 * 1024, "5120.00 MB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(app::SizeText(bytes), QLatin1String(text)) << bytes;

  // Up to 1024 the count is written in whole bytes with no decimals; 1258291 / 1048576 gives 1.20
  // MB.
  const std::pair<std::int64_t, const char*> downloaded[] = {
      {1024, "1024 bytes downloaded"},
      {2048, "2.00 KB downloaded"},
      {1258291, "1.20 MB downloaded"},
  };
  for (const auto& [bytes, text] : downloaded)
    EXPECT_EQ(app::DownloadedText(bytes), QLatin1String(text)) << bytes;
}

// 1310720 bytes in 10 s is 131072 B/s, which is 128.00 KB/s. The 1310720 bytes still missing take
// another 10 s at that rate.
TEST(ComposeProgress, HttpTransferReadsAsTheDisplayExample) {
  ProgressInputs in;
  in.url = QStringLiteral("http://h/f.zip");
  in.targetPath = QStringLiteral("/dl/f.zip");
  in.expectedSize = 2621440;  // 2.50 MB
  in.elapsedSeconds = 10;
  in.received = 1310720;  // 128 KB/s over 10 s
  in.gaugePercent = 48;
  const auto out = ComposeProgress(in);
  EXPECT_EQ(out.urlLabel, QStringLiteral("URL: \t\thttp://h/f.zip"));
  EXPECT_EQ(out.saveAsLabel, QStringLiteral("Save as: \t/dl/f.zip"));
  ASSERT_TRUE(out.sizeLabel);
  EXPECT_EQ(*out.sizeLabel, QStringLiteral("Size: \t\t2.50 MB [128.00 KB/s]  ... 1.25 MB downloaded"));
  EXPECT_EQ(out.timeLabel, QStringLiteral("Elapsed: \t00:00:10 (00:00:10 remaining)"));
  EXPECT_EQ(out.trayHint, QStringLiteral("f.zip [48%][ETA: 00:00:10]"));
}

// Speed uses only the 1 MiB of this transfer (102.40 KB/s), while the downloaded total adds the 8
// MiB offset back to give 9.00 MB.
TEST(ComposeProgress, ResumedHttpTransferCountsOnlyThisTransferForSpeedAndTime) {
  ProgressInputs in;
  in.targetPath = QStringLiteral("/dl/big.iso");
  in.expectedSize = 10 * 1048576;
  in.resuming = true;
  in.resumeOffset = 8 * 1048576;
  in.received = 1048576;
  in.elapsedSeconds = 10;
  const auto out = ComposeProgress(in);
  EXPECT_EQ(*out.sizeLabel, QStringLiteral("Size: \t\t10.00 MB [102.40 KB/s]  ... 9.00 MB downloaded"));
  EXPECT_EQ(out.timeLabel, QStringLiteral("Elapsed: \t00:00:10 (00:00:10 remaining)"));
}

// For FTP the received count already holds the offset: 9 MiB minus 8 MiB gives the same 1 MiB and
// the same texts as the HTTP case.
TEST(ComposeProgress, ResumedFtpTransferSubtractsTheOffsetFromTheGaugeCount) {
  ProgressInputs in;
  in.isHttp = false;
  in.expectedSize = 10 * 1048576;
  in.resuming = true;
  in.resumeOffset = 8 * 1048576;
  in.received = 9 * 1048576;  // the gauge includes what was on disk
  in.elapsedSeconds = 10;
  const auto out = ComposeProgress(in);
  EXPECT_EQ(*out.sizeLabel, QStringLiteral("Size: \t\t10.00 MB [102.40 KB/s]  ... 9.00 MB downloaded"));
  EXPECT_EQ(out.timeLabel, QStringLiteral("Elapsed: \t00:00:10 (00:00:10 remaining)"));
}

TEST(ComposeProgress, BeforeAnyDataTheSizeLineStaysAndNothingIsLeft) {
  ProgressInputs in;
  in.expectedSize = 5000;
  in.elapsedSeconds = 3;
  in.gaugePercent = 0;
  in.targetPath = QStringLiteral("/dl/a");
  const auto out = ComposeProgress(in);
  EXPECT_FALSE(out.sizeLabel);
  EXPECT_EQ(out.timeLabel, QStringLiteral("Elapsed: \t00:00:03 (00:00:00 remaining)"));
  EXPECT_EQ(out.trayHint, QStringLiteral("a [0%][ETA: 00:00:00]"));
}

// 5 bytes in 10 s is a rate of 0 whole bytes per second, so the time left is unknown. Without an
// expected size the gauge reads ? whatever percent it holds.
TEST(ComposeProgress, UnknownRateOrSizeShowsAnUnknownTimeLeft) {
  ProgressInputs slow;
  slow.expectedSize = 5000;
  slow.received = 5;  // fewer bytes than seconds: no whole-byte rate
  slow.elapsedSeconds = 10;
  slow.targetPath = QStringLiteral("/dl/a");
  EXPECT_EQ(ComposeProgress(slow).timeLabel, QStringLiteral("Elapsed: \t00:00:10 (--:--:-- remaining)"));

  ProgressInputs noSize;
  noSize.received = 50000;
  noSize.elapsedSeconds = 10;
  noSize.gaugePercent = 77;  // left over from an earlier item
  noSize.targetPath = QStringLiteral("/dl/a");
  const auto out = ComposeProgress(noSize);
  EXPECT_EQ(out.timeLabel, QStringLiteral("Elapsed: \t00:00:10 (--:--:-- remaining)"));
  EXPECT_EQ(out.trayHint, QStringLiteral("a [?%][ETA: --:--:--]"));
  EXPECT_EQ(*out.sizeLabel, QStringLiteral("Size: \t\t0.00 bytes [4.88 KB/s]  ... 48.83 KB downloaded"));
}

// 3 GiB over 100 s is 31457.28 KB/s, and the other 3 GiB takes the same 100 s, shown as 00:01:40.
TEST(ComposeProgress, SizesPast2GiBStayExact) {
  ProgressInputs in;
  in.expectedSize = 6LL * 1024 * 1024 * 1024;
  in.received = 3LL * 1024 * 1024 * 1024;
  in.elapsedSeconds = 100;
  const auto out = ComposeProgress(in);
  EXPECT_EQ(*out.sizeLabel,
            QStringLiteral("Size: \t\t6144.00 MB [31457.28 KB/s]  ... 3072.00 MB downloaded"));
  EXPECT_EQ(out.timeLabel, QStringLiteral("Elapsed: \t00:01:40 (00:01:40 remaining)"));
}

}  // namespace
