/*
 * Tests TRegIniFile, a named-string store kept in an INI file. WriteString puts a value under the
 * General section and returns whether it reached the file, and ReadString returns the stored text
 * or the given default. Each test uses a fresh temporary directory, and a second store rereads the
 * file to check what reached disk rather than what one object remembers.
 */
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

using platform::TRegIniFile;

class SettingsStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString IniPath() const { return dir.filePath(QStringLiteral("Vextoro.ini")); }
};

TEST_F(SettingsStoreTest, ValuesRoundTripThroughTheFile) {
  // The values contain characters with a special meaning in INI text: quotes, commas, semicolons,
  // backslashes, a leading @, brackets, non-ASCII letters, an empty string and surrounding spaces.
  const std::vector<std::pair<QString, QString>> values = {
      {QStringLiteral("DefaultDL"), QStringLiteral("/home/u/Downloads/")},
      {QStringLiteral("RunArgs"), QStringLiteral("\"%s\" --dir=%d; a, b")},
      {QStringLiteral("HPPass"), QStringLiteral("vxs1:AbC+/==")},
      {QStringLiteral("ExtRunProg"), QStringLiteral("C:\\Program Files\\x.exe")},
      {QStringLiteral("HPUser"), QStringLiteral("@user [x] #1 \u00e9\u4e2d")},
      {QStringLiteral("Top"), QStringLiteral("")},
      {QStringLiteral("Left"), QStringLiteral("  12 ")},
  };
  {
    // The first store goes out of scope before the second one is opened.
    TRegIniFile store(IniPath());
    for (const auto& [name, value] : values) EXPECT_TRUE(store.WriteString(name, value));
  }
  // A second store reads only what reached the file.
  TRegIniFile reread(IniPath());
  for (const auto& [name, value] : values)
    EXPECT_EQ(reread.ReadString(name, QStringLiteral("default")), value) << name.toStdString();
}

TEST_F(SettingsStoreTest, NamesAreTopLevelKeysOfTheGeneralSection) {
  TRegIniFile store(IniPath());
  ASSERT_TRUE(store.WriteString(QStringLiteral("AutoResume"), QStringLiteral("True")));
  QFile file(IniPath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The exact bytes show a plain key under [General], with no subgroup and no quoting for a simple
  // value.
  EXPECT_EQ(file.readAll(), QByteArrayLiteral("[General]\nAutoResume=True\n"));
}

TEST_F(SettingsStoreTest, MissingValueGivesTheDefault) {
  TRegIniFile store(IniPath());
  // Top was never written, so the default comes back.
  EXPECT_EQ(store.ReadString(QStringLiteral("Top"), QString()), QString());
  EXPECT_EQ(store.ReadString(QStringLiteral("PopUpDialog"), QStringLiteral("True")), QStringLiteral("True"));
  // A stored empty value is a value, not a missing one.
  ASSERT_TRUE(store.WriteString(QStringLiteral("HPHost"), QString()));
  EXPECT_EQ(store.ReadString(QStringLiteral("HPHost"), QStringLiteral("x")), QString());
}

TEST_F(SettingsStoreTest, HandEditedListValueReadsAsItsText) {
  QFile file(IniPath());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // An unquoted comma makes QSettings read the value as a two-item list; ReadString joins it back
  // with a comma and a space, giving /a, b/.
  file.write("[General]\nDefaultDL=/a,b/\n");
  file.close();
  EXPECT_EQ(TRegIniFile(IniPath()).ReadString(QStringLiteral("DefaultDL"), QString()),
            QStringLiteral("/a, b/"));
}

TEST_F(SettingsStoreTest, DefaultStoreLivesUnderTheConfigHome) {
  // The expected path is built from XDG_CONFIG_HOME, so the test relies on the environment
  // pointing it at a place the test may write.
  const QString expected = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/qmv/Vextoro.ini");
  TRegIniFile store;
  EXPECT_EQ(store.FileName(), expected);
  // The first write creates the missing directories.
  EXPECT_TRUE(store.WriteString(QStringLiteral("PopUpDialog"), QStringLiteral("True")));
  EXPECT_EQ(TRegIniFile(expected).ReadString(QStringLiteral("PopUpDialog"), QString()),
            QStringLiteral("True"));
}

TEST_F(SettingsStoreTest, FailedWriteIsReportedOnceAndDoesNotThrow) {
  // A regular file where the directory should be: no write can succeed, even as root.
  QFile blocker(dir.filePath(QStringLiteral("blocker")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  TRegIniFile store(dir.filePath(QStringLiteral("blocker/Vextoro.ini")));

  testing::internal::CaptureStderr();
  bool first = true;
  bool second = true;
  EXPECT_NO_THROW(first = store.WriteString(QStringLiteral("AutoExit"), QStringLiteral("False")));
  EXPECT_NO_THROW(second = store.WriteString(QStringLiteral("RunProg"), QStringLiteral("True")));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_NE(err.find("blocker/Vextoro.ini"), std::string::npos) << err;
  // find and rfind meet at the same offset only when the file name appears once in stderr, so the
  // two failed writes must give one report.
  EXPECT_EQ(err.find("Vextoro.ini"), err.rfind("Vextoro.ini")) << "reported more than once: " << err;

  // The store still answers with what the program wrote.
  EXPECT_EQ(store.ReadString(QStringLiteral("RunProg"), QString()), QStringLiteral("True"));

  // Once the place is writable again, writes succeed, and the earlier values reach the file too.
  ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("blocker"))));
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("blocker")));
  EXPECT_TRUE(store.WriteString(QStringLiteral("ShutDown"), QStringLiteral("True")));
  // A separate store reads the file itself, so ShutDown and the two values written during the
  // failure must all be on disk, not only in the first store's memory.
  TRegIniFile reread(store.FileName());
  EXPECT_EQ(reread.ReadString(QStringLiteral("ShutDown"), QString()), QStringLiteral("True"));
  EXPECT_EQ(reread.ReadString(QStringLiteral("AutoExit"), QString()), QStringLiteral("False"));
  EXPECT_EQ(reread.ReadString(QStringLiteral("RunProg"), QString()), QStringLiteral("True"));
}

}  // namespace
