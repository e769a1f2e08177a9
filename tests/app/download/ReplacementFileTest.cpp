// The replacement written beside a file and moved over it once whole.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/download/ReplacementFile.h"
#include "tests/support/TestFiles.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class Replacement : public ::testing::Test {
 protected:
  QByteArray PathOf(const QByteArray& name) const { return QFile::encodeName(dir.path()) + '/' + name; }
  QStringList Entries() const {
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  }
  QTemporaryDir dir;
};

TEST_F(Replacement, IsWrittenBesideTheTargetAndMovedOverItOnCommit) {
  const QByteArray target = PathOf("file.bin");
  WriteFile(target, "old");
  app::ReplacementFile replacement;
  ASSERT_TRUE(replacement.Create(target)) << replacement.ErrorText().toStdString();
  const QFileInfo info(QFile::decodeName(replacement.Path()));
  EXPECT_EQ(info.absolutePath(), QFileInfo(dir.path()).absoluteFilePath());
  EXPECT_TRUE(info.fileName().startsWith(QLatin1Char('.')));
  EXPECT_EQ(info.size(), 0);
  app::ReplacementFile other;
  ASSERT_TRUE(other.Create(target));
  EXPECT_NE(other.Path(), replacement.Path());
  other.Discard();

  WriteFile(replacement.Path(), "new");
  EXPECT_EQ(ReadFile(target), QByteArray("old"));
  ASSERT_TRUE(replacement.Commit());
  EXPECT_EQ(ReadFile(target), QByteArray("new"));
  EXPECT_EQ(Entries(), QStringList{QStringLiteral("file.bin")});
}

TEST_F(Replacement, IsRemovedUnlessCommitted) {
  const QByteArray target = PathOf("file.bin");
  WriteFile(target, "old");
  {
    app::ReplacementFile replacement;
    ASSERT_TRUE(replacement.Create(target));
    WriteFile(replacement.Path(), "part");
  }
  EXPECT_EQ(ReadFile(target), QByteArray("old"));
  EXPECT_EQ(Entries(), QStringList{QStringLiteral("file.bin")});
}

TEST_F(Replacement, ANameOfTheLongestLengthStillGetsOne) {
  const QByteArray target = PathOf(QByteArray(255, 'n'));
  app::ReplacementFile replacement;
  ASSERT_TRUE(replacement.Create(target)) << replacement.ErrorText().toStdString();
  WriteFile(replacement.Path(), "new");
  ASSERT_TRUE(replacement.Commit());
  EXPECT_EQ(ReadFile(target), QByteArray("new"));
}

TEST_F(Replacement, FailuresSayWhyAndLeaveNothingBehind) {
  app::ReplacementFile replacement;
  EXPECT_FALSE(replacement.Create(PathOf("missing/file.bin")));
  EXPECT_FALSE(replacement.ErrorText().isEmpty());

  // A directory full of files cannot be renamed over.
  ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("busy/inner")));
  ASSERT_TRUE(replacement.Create(PathOf("busy")));
  EXPECT_FALSE(replacement.Commit());
  EXPECT_FALSE(replacement.ErrorText().isEmpty());
  EXPECT_EQ(Entries(), QStringList{QStringLiteral("busy")});
}

}  // namespace
