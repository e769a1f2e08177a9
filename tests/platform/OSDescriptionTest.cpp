#include "platform/OSDescription.h"

#include <gtest/gtest.h>

#include <QFile>

namespace {

using platform::WindowsVersionRecord;
using platform::WindowsVersionText;

TEST(OSDescription, IsLinuxAndTheKernelRelease) {
  QFile release(QStringLiteral("/proc/sys/kernel/osrelease"));
  ASSERT_TRUE(release.open(QIODevice::ReadOnly));
  EXPECT_EQ(platform::OSDescription(),
            QStringLiteral("Linux ") + QString::fromLatin1(release.readAll().trimmed()));
}

TEST(OSDescription, WindowsVersionRecordsMapToTheirTexts) {
  struct Case {
    std::uint32_t platformId, major, minor, build;
    const char* servicePack;
    const char* text;
  };
  const Case cases[] = {
      {1, 4, 0, 950, "", "Windows 95"},
      {1, 4, 1, 0, "", "Windows 98"},
      {1, 4, 10, 2222, "A", "Windows 98"},
      {1, 4, 89, 0, "", "Windows 98"},
      {1, 4, 90, 3000, "", "Windows ME"},
      {1, 4, 95, 7, "x", "Windows 4.95 (7) running x"},
      {1, 5, 0, 1, "", "Windows 5.0 (1) running "},
      {2, 3, 51, 1057, "Service Pack 5", "Windows 3.51 (1057) running Service Pack 5"},
      {2, 4, 0, 1381, "Service Pack 6", "Windows NT 4"},
      {2, 5, 0, 2195, "", "Windows NT 5.0"},
      {2, 5, 1, 2600, "Service Pack 2", "Windows NT 5.1"},
      {2, 5, 2, 3790, "", "Windows NT 5.2"},
      {2, 5, 3, 1, "", "Windows 5.3 (1) running "},
      {2, 6, 0, 6002, "Service Pack 2", "Windows 6.0 (6002) running Service Pack 2"},
      {2, 4294967295u, 0, 4294967295u, "", "Windows 4294967295.0 (4294967295) running "},
      {0, 4, 0, 0, "", "Windows 4.0 (0) running "},
      {3, 5, 1, 0, "", "Windows 5.1 (0) running "},
  };
  for (const Case& c : cases) {
    const WindowsVersionRecord record{c.major, c.minor, c.build, c.platformId,
                                      QString::fromLatin1(c.servicePack)};
    EXPECT_EQ(WindowsVersionText(record), QString::fromLatin1(c.text)) << c.text;
  }
}

TEST(OSDescription, ServicePackTextIsCutAt128Characters) {
  const WindowsVersionRecord record{6, 1, 7601, 2, QString(200, QLatin1Char('s'))};
  EXPECT_EQ(WindowsVersionText(record),
            QStringLiteral("Windows 6.1 (7601) running ") + QString(128, QLatin1Char('s')));
}

}  // namespace
