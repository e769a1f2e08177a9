/*
 * Tests SecretBox, which turns a secret into a stored text form and back using a key file it
 * creates on the first Protect. Each fixture test gets a fresh temporary directory with the key
 * path two levels below it, so key creation, directory modes and failure reports are checked from
 * nothing. Protect gives an empty text and sets LastError when the key cannot be had. Unprotect
 * gives nullopt for any form it cannot open and does not create a missing key.
 */
#include "platform/SecretBox.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

using platform::SecretBox;

class SecretBoxTest : public ::testing::Test {
 protected:
  // Removed with its contents when the fixture ends, so every test starts without a key file.
  QTemporaryDir dir;
  QString KeyPath() const { return dir.filePath(QStringLiteral("data/Vextoro/secret.key")); }
};

mode_t ModeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  // Keeps only the permission bits, including the special ones, so the file type does not disturb
  // comparisons with 0600 or 0700.
  return st.st_mode & 07777;
}

TEST_F(SecretBoxTest, SecretsComeBackUnchangedAndAreNeverStoredInTheClear) {
  // The set covers plain text, embedded NUL bytes, bytes above 0x7f and a 300-byte run.
  const std::vector<QByteArray> secrets = {
      QByteArrayLiteral("p!"),  // "!" is not a Base64 character, so it cannot appear by chance
      QByteArrayLiteral("correct horse battery staple"),
      QByteArray("\x00pa\x00ss\xff\x80\xe9\x01", 10),
      QByteArray(300, '\xaa'),
  };
  SecretBox box(KeyPath());
  for (const QByteArray& secret : secrets) {
    const QString stored = box.Protect(secret);
    ASSERT_TRUE(SecretBox::IsProtectedForm(stored)) << stored.toStdString();
    // Neither the raw bytes nor their Base64 text may appear inside the stored form.
    EXPECT_FALSE(stored.contains(QString::fromLatin1(secret)));
    EXPECT_FALSE(stored.contains(QString::fromLatin1(secret.toBase64())));
    EXPECT_EQ(box.Unprotect(stored), secret);
    // Another object on the same key file opens it as well.
    EXPECT_EQ(SecretBox(KeyPath()).Unprotect(stored), secret);
  }
  // A fresh nonce each time: the same secret never gives the same text twice.
  EXPECT_NE(box.Protect(QByteArrayLiteral("same")), box.Protect(QByteArrayLiteral("same")));
}

TEST_F(SecretBoxTest, EmptySecretIsStoredEmpty) {
  SecretBox box(KeyPath());
  EXPECT_EQ(box.Protect(QByteArray()), QString());
  EXPECT_EQ(box.Unprotect(QString()), QByteArray());
  EXPECT_FALSE(QFile::exists(KeyPath())) << "no key is needed for an empty secret";
}

TEST_F(SecretBoxTest, KeyFileIsCreatedPrivateOnFirstUse) {
  SecretBox box(KeyPath());
  EXPECT_FALSE(QFile::exists(KeyPath()));
  ASSERT_FALSE(box.Protect(QByteArrayLiteral("x")).isEmpty());
  ASSERT_TRUE(QFile::exists(KeyPath()));
  // Only the owner may read the key file and enter its directory, and the key itself is 32 bytes.
  EXPECT_EQ(ModeOf(KeyPath()), 0600u);
  EXPECT_EQ(ModeOf(QFileInfo(KeyPath()).absolutePath()), 0700u);
  EXPECT_EQ(QFileInfo(KeyPath()).size(), 32);
  // Nothing but the key is left in the directory.
  EXPECT_EQ(QDir(QFileInfo(KeyPath()).absolutePath())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("secret.key")});
}

TEST_F(SecretBoxTest, DamagedOrForeignStoredFormsDoNotOpen) {
  SecretBox box(KeyPath());
  const QString good = box.Protect(QByteArrayLiteral("secret"));
  ASSERT_TRUE(box.Unprotect(good).has_value());
  QString flipped = good;
  // A character inside the Base64 text: near its end one may stand for padding bits only.
  const qsizetype inside = 5 + 10;
  // Swapping between A and B guarantees that the character really changes, whichever it was.
  flipped[inside] = flipped[inside] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');

  QTemporaryDir otherDir;
  const QString otherKeysForm =
      SecretBox(otherDir.filePath(QStringLiteral("k"))).Protect(QByteArrayLiteral("secret"));

  // Each form fails for a different reason: changed or shortened text, a marker with nothing or
  // too little after it, text that is not Base64, a non-ASCII tail, no marker, an older unmarked
  // value, and a valid form from another key.
  const std::vector<std::pair<const char*, QString>> damaged = {
      {"one character changed", flipped},
      {"cut short", good.left(good.size() - 8)},
      {"marker only", QStringLiteral("vxs1:")},
      {"too short for a box", QStringLiteral("vxs1:") + QString::fromLatin1(QByteArray(30, 'a').toBase64())},
      {"not Base64", QStringLiteral("vxs1:!!!!")},
      {"non-ASCII", good + QChar(0x00e9)},
      {"without the marker", good.mid(5)},
      {"older scrambled form", QStringLiteral("\x13\x02\x10")},
      {"sealed with another key", otherKeysForm},
  };
  for (const auto& [what, stored] : damaged) EXPECT_EQ(box.Unprotect(stored), std::nullopt) << what;
}

TEST_F(SecretBoxTest, MissingKeyDoesNotOpenAndIsNotCreatedByReading) {
  // The form is made by one box, then the key is removed, so a fresh box has to read the key from
  // disk and finds nothing.
  const QString stored = SecretBox(KeyPath()).Protect(QByteArrayLiteral("secret"));
  ASSERT_TRUE(QFile::remove(KeyPath()));
  SecretBox box(KeyPath());
  EXPECT_EQ(box.Unprotect(stored), std::nullopt);
  EXPECT_FALSE(QFile::exists(KeyPath()));
}

TEST_F(SecretBoxTest, KeyFailureGivesAnEmptyTextAndAReport) {
  // A regular file where the key directory should be.
  QFile blocker(dir.filePath(QStringLiteral("blocker")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // The key directory cannot be made beneath a regular file, so the first Protect must fail and
  // its report must name the path.
  SecretBox box(dir.filePath(QStringLiteral("blocker/Vextoro/secret.key")));
  testing::internal::CaptureStderr();
  EXPECT_EQ(box.Protect(QByteArrayLiteral("secret")), QString());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(box.LastError().isEmpty());
  EXPECT_NE(err.find("blocker"), std::string::npos) << err;
}

TEST_F(SecretBoxTest, DamagedKeyFileIsReportedAndKept) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(KeyPath()).absolutePath()));
  QFile key(KeyPath());
  ASSERT_TRUE(key.open(QIODevice::WriteOnly));
  key.write("short");
  key.close();
  // The key file holds 5 bytes instead of 32; Protect must refuse it with a message mentioning
  // damage and leave the file's content as it was.
  SecretBox box(KeyPath());
  testing::internal::CaptureStderr();
  EXPECT_EQ(box.Protect(QByteArrayLiteral("secret")), QString());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(box.LastError().contains(QStringLiteral("damaged")));
  ASSERT_TRUE(key.open(QIODevice::ReadOnly));
  EXPECT_EQ(key.readAll(), QByteArrayLiteral("short"));
}

// DefaultKeyPath uses XDG_DATA_HOME only when it is absolute and otherwise falls back to
// .local/share in the home directory; the saved value is put back before the last check.
TEST(SecretBoxKeyPath, FollowsAnAbsoluteDataHomeOnly) {
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", "/some/where");
  EXPECT_EQ(SecretBox::DefaultKeyPath(), QStringLiteral("/some/where/Vextoro/secret.key"));
  qputenv("XDG_DATA_HOME", "relative/dir");
  EXPECT_EQ(SecretBox::DefaultKeyPath(),
            QDir::homePath() + QStringLiteral("/.local/share/Vextoro/secret.key"));
  qunsetenv("XDG_DATA_HOME");
  EXPECT_EQ(SecretBox::DefaultKeyPath(),
            QDir::homePath() + QStringLiteral("/.local/share/Vextoro/secret.key"));
  qputenv("XDG_DATA_HOME", saved);
  EXPECT_EQ(SecretBox().KeyPath(), QString::fromLocal8Bit(saved) + QStringLiteral("/Vextoro/secret.key"));
}

}  // namespace
