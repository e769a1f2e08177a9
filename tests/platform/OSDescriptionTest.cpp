/*
 * Checks that the OS description is Linux, a space, and the trimmed kernel release read from
 * procfs.
 */
#include "platform/OSDescription.h"

#include <gtest/gtest.h>

#include <QFile>

namespace {

TEST(OSDescription, IsLinuxAndTheKernelRelease) {
  QFile release(QStringLiteral("/proc/sys/kernel/osrelease"));
  ASSERT_TRUE(release.open(QIODevice::ReadOnly));
  EXPECT_EQ(platform::OSDescription(),
            QStringLiteral("Linux ") + QString::fromLatin1(release.readAll().trimmed()));
}

}  // namespace
