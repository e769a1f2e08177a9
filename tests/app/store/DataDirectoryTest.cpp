#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/store/DataDirectory.h"

namespace {

TEST(DataDirectory, EnvironmentThenTheFolderOfAnUninstalledCopyThenThePrivateOne) {
  const QString exe = QStringLiteral("/home/u/.local/bin");
  const QString own = QStringLiteral("/home/u/.local/share/Vextoro");
  struct Case {
    QString environment;
    bool installed;
    bool exeWritable;
    QString write, readAlso;
  };
  const Case cases[] = {
      {QStringLiteral("/srv/vx"), true, false, QStringLiteral("/srv/vx"), QString()},
      {QStringLiteral("/srv/vx"), false, true, QStringLiteral("/srv/vx"), QString()},
      // A build or unpacked folder keeps its files beside the executable.
      {QString(), false, true, exe, QString()},
      // An installed copy writes its own directory, writable folder or not, and
      // still reads what an earlier copy left beside the executable.
      {QString(), true, true, own, exe},
      {QString(), true, false, own, exe},
      {QString(), false, false, own, exe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.toStdString() + (c.installed ? " installed" : "") +
                 (c.exeWritable ? " writable" : ""));
    const app::DataDirectories dirs =
        app::ChooseDataDirectories(c.environment, exe, c.installed, c.exeWritable, own);
    EXPECT_EQ(dirs.write, c.write);
    EXPECT_EQ(dirs.readAlso, c.readAlso);
  }
}

}  // namespace
