/*
 * Tests the two ways a proxy password is kept in settings. One is a byte scramble with a fixed key
 * that is its own inverse; the other is a form sealed by a SecretBox whose key file lives in a
 * temporary directory. Unprotecting accepts both forms, so scrambled values still read back, while
 * a value sealed under another key gives an empty password.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/store/ProxyPassword.h"
#include "platform/SecretBox.h"

namespace {

TEST(ProxyPassword, ScrambleIsItsOwnInverseForEveryByte) {
  QByteArray all;
  for (int b = 0; b < 256; ++b) all.append(static_cast<char>(b));
  const QByteArray scrambled = app::ScrambleProxyPassword(all, app::kProxyPasswordKey);
  EXPECT_EQ(scrambled.size(), all.size());
  EXPECT_NE(scrambled, all);
  EXPECT_EQ(app::ScrambleProxyPassword(scrambled, app::kProxyPasswordKey), all);
  EXPECT_EQ(app::ScrambleProxyPassword(QByteArray(), app::kProxyPasswordKey), QByteArray());
  // No ASCII byte scrambles to 0, which a stored string could not hold.
  for (int b = 1; b < 128; ++b) {
    EXPECT_NE(app::ScrambleProxyPassword(QByteArray(1, static_cast<char>(b)), app::kProxyPasswordKey).at(0),
              0);
  }
}

class ProxyPasswordStore : public ::testing::Test {
 protected:
  // Each test gets its own directory and so a fresh key file. box is declared after dir, so dir is
  // built first and its path is valid when box takes it.
  QTemporaryDir dir;
  platform::SecretBox box{dir.filePath(QStringLiteral("secret.key"))};
};

TEST_F(ProxyPasswordStore, ProtectedFormRoundTripsAndNeverHoldsThePassword) {
  const QString passwords[] = {QStringLiteral("s3cret"), QStringLiteral("p\u00e4ss w\u00f6rd \u20ac"),
                               QStringLiteral("a"), QString(1000, QLatin1Char('x'))};
  for (const QString& password : passwords) {
    const QString stored = app::ProtectProxyPassword(box, password);
    EXPECT_TRUE(platform::SecretBox::IsProtectedForm(stored));
    // A one-letter password may well occur in random Base64 by chance.
    if (password.size() > 1) {
      EXPECT_FALSE(stored.contains(password));
    }
    EXPECT_EQ(app::UnprotectProxyPassword(box, stored), password);
  }
  EXPECT_EQ(app::ProtectProxyPassword(box, QString()), QString());
  EXPECT_EQ(app::UnprotectProxyPassword(box, QString()), QString());
}

TEST_F(ProxyPasswordStore, OlderScrambledFormReadsBackIncludingBytesAbove127) {
  // The stored form is the scrambled bytes read as Latin-1, so each byte above 127 becomes one
  // character and must map back to the same byte.
  const QByteArray typed("pa\xe4\xdf\xff!", 6);  // 8-bit code page bytes
  const QString stored = QString::fromLatin1(app::ScrambleProxyPassword(typed, app::kProxyPasswordKey));
  // The scrambled text must not look like the sealed form, or the older read path would go
  // untested.
  ASSERT_FALSE(platform::SecretBox::IsProtectedForm(stored));
  EXPECT_EQ(app::UnprotectProxyPassword(box, stored), QString::fromLatin1(typed));
}

TEST_F(ProxyPasswordStore, SealedValueFromAnotherKeyGivesAnEmptyPassword) {
  // A second box with its own key file seals the password. The fixture's box cannot open it and
  // must return an empty string.
  QTemporaryDir other;
  platform::SecretBox otherBox(other.filePath(QStringLiteral("secret.key")));
  const QString stored = app::ProtectProxyPassword(otherBox, QStringLiteral("pw"));
  EXPECT_EQ(app::UnprotectProxyPassword(box, stored), QString());
}

}  // namespace
