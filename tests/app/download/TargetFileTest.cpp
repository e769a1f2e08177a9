#include <gtest/gtest.h>

#include "app/download/TargetFile.h"

namespace {

TEST(TargetFile, NamesFromUrlsAndTheirProblems) {
  EXPECT_EQ(app::FileNameFromURL("http://h/d/get.php?f=a.zip"), QByteArray("get.php?f=a.zip"));
  EXPECT_EQ(app::FileNameFromURL("http://h/d/"), QByteArray());
  EXPECT_EQ(app::FileNameFromURL("plain"), QByteArray("plain"));

  for (const QByteArray& bad : {QByteArray(), QByteArray("."), QByteArray(".."), QByteArray("a\tb"),
                                QByteArray("a\x7f"), QByteArray("a\0b", 3)}) {
    EXPECT_FALSE(app::TargetNameProblem(bad).isEmpty()) << bad.toHex().constData();
  }
  for (const QByteArray& good : {QByteArray("a b.zip"), QByteArray("..."), QByteArray("get.php?id=3"),
                                 QByteArray("\xc3\xa9t\xc3\xa9.txt")}) {
    EXPECT_TRUE(app::TargetNameProblem(good).isEmpty()) << good.constData();
  }

  EXPECT_EQ(app::JoinTargetPath(QStringLiteral("/dl"), "a.zip"), QByteArray("/dl/a.zip"));
  EXPECT_EQ(app::JoinTargetPath(QStringLiteral("/dl/"), "a.zip"), QByteArray("/dl/a.zip"));
  // The name's bytes stay as they are, whether or not they are UTF-8.
  EXPECT_EQ(app::JoinTargetPath(QStringLiteral("/dl/"), "\xff\xfe.bin"), QByteArray("/dl/\xff\xfe.bin"));
}

}  // namespace
