/*
 * Checks the small helpers that startup and the dialogs rely on, each with its inputs passed in
 * directly so that no window or network is needed. Most tests walk a table of cases through one
 * function and print the case on a mismatch. The proxy password tests share a SecretBox keyed by a
 * file in a fresh temporary directory, so every test gets its own key. Only the Linux OS
 * description test reads the real machine.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/DataDirectory.h"
#include "app/EnablingRules.h"
#include "app/HandOver.h"
#include "app/OSVersion.h"
#include "app/ProxyPassword.h"
#include "app/SocksProxy.h"
#include "app/Usage.h"
#include "app/UserAgent.h"
#include "app/WindowPlacement.h"
#include "platform/OSDescription.h"
#include "platform/SecretBox.h"

namespace {

using app::OSVersionRecord;

// Combinations that match no named row fall back to the generic form "Windows major.minor (build)
// running SP". For example, {2, 5, 3} gives "Windows 5.3 (1234) running SP", as do unknown
// platforms 0 and 3.
TEST(OSVersionText, MapsEveryRowOfTheVersionTable) {
  struct Case {
    std::uint32_t platform, major, minor;
    const char* expected;
  };
  const Case cases[] = {
      {1, 4, 0, "Windows 95"},
      {1, 4, 1, "Windows 98"},
      {1, 4, 10, "Windows 98"},
      {1, 4, 89, "Windows 98"},
      {1, 4, 90, "Windows ME"},
      {1, 4, 95, "Windows 4.95 (1234) running SP"},
      {1, 5, 0, "Windows 5.0 (1234) running SP"},
      {1, 3, 95, "Windows 3.95 (1234) running SP"},
      {2, 3, 51, "Windows 3.51 (1234) running SP"},
      {2, 4, 0, "Windows NT 4"},
      {2, 4, 7, "Windows NT 4"},
      {2, 5, 0, "Windows NT 5.0"},
      {2, 5, 1, "Windows NT 5.1"},
      {2, 5, 2, "Windows NT 5.2"},
      {2, 5, 3, "Windows 5.3 (1234) running SP"},
      {2, 6, 0, "Windows 6.0 (1234) running SP"},
      {0, 4, 0, "Windows 4.0 (1234) running SP"},
      {3, 5, 1, "Windows 5.1 (1234) running SP"},
  };
  for (const Case& c : cases) {
    // The record is filled positionally: major, minor, build 1234, platform, then the service pack
    // text.
    const OSVersionRecord record{c.major, c.minor, 1234, c.platform, QStringLiteral("SP")};
    EXPECT_EQ(app::OSVersionTextOf(record), QLatin1String(c.expected))
        << c.platform << " " << c.major << "." << c.minor;
  }
}

TEST(OSVersionText, GenericFormUsesUnsignedNumbersAndAnEmptyServicePack) {
  EXPECT_EQ(app::OSVersionTextOf({6, 0, 6002, 2, QString()}), QStringLiteral("Windows 6.0 (6002) running "));
  // 4294967295 is the largest 32-bit unsigned value. It must be printed as such, not as -1.
  EXPECT_EQ(app::OSVersionTextOf({4294967295u, 1, 4294967295u, 2, QStringLiteral("x")}),
            QStringLiteral("Windows 4294967295.1 (4294967295) running x"));
}

TEST(OSVersionText, DescribesTheRunningLinuxSystem) {
  // On Linux the version text is the platform's own description, which starts with "Linux ".
  EXPECT_EQ(app::OSVersionText(), platform::OSDescription());
  EXPECT_TRUE(app::OSVersionText().startsWith(QStringLiteral("Linux ")));
}

TEST(UserAgent, IsProductOsAndNotice) {
  // The user agent is product, OS text and notice, joined by "; ".
  EXPECT_EQ(app::BuildUserAgent(QStringLiteral("Windows NT 5.1")),
            QStringLiteral("Vextoro/2.0; Windows NT 5.1; ") + app::AuthorshipNotice());
  EXPECT_FALSE(app::AuthorshipNotice().isEmpty());
  EXPECT_TRUE(app::WindowCaption().startsWith(QStringLiteral("Vextorium v2.0 ")));
}

TEST(ProxyPassword, ScrambleIsItsOwnInverseForEveryByte) {
  QByteArray all;
  for (int b = 0; b < 256; ++b) all.append(static_cast<char>(b));
  // Every byte value from 0 to 255 is scrambled, so the check that scrambling is its own inverse
  // covers the whole byte range, not just ASCII.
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
  QTemporaryDir dir;
  // dir is declared before box, so it is initialized first, and box's key file path is valid when
  // box is built.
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
  // An empty password maps to an empty stored value and back, without passing through the box.
  EXPECT_EQ(app::ProtectProxyPassword(box, QString()), QString());
  EXPECT_EQ(app::UnprotectProxyPassword(box, QString()), QString());
}

TEST_F(ProxyPasswordStore, OlderScrambledFormReadsBackIncludingBytesAbove127) {
  const QByteArray typed("pa\xe4\xdf\xff!", 6);  // 8-bit code page bytes
  // The older form is the scrambled bytes stored as Latin-1. Latin-1 maps each byte to one
  // character, so bytes above 127 such as 0xE4 and 0xFF come back unchanged.
  const QString stored = QString::fromLatin1(app::ScrambleProxyPassword(typed, app::kProxyPasswordKey));
  ASSERT_FALSE(platform::SecretBox::IsProtectedForm(stored));
  EXPECT_EQ(app::UnprotectProxyPassword(box, stored), QString::fromLatin1(typed));
}

TEST_F(ProxyPasswordStore, SealedValueFromAnotherKeyGivesAnEmptyPassword) {
  QTemporaryDir other;
  platform::SecretBox otherBox(other.filePath(QStringLiteral("secret.key")));
  const QString stored = app::ProtectProxyPassword(otherBox, QStringLiteral("pw"));
  // A value sealed under another key file does not fail loudly. It reads back as an empty
  // password.
  EXPECT_EQ(app::UnprotectProxyPassword(box, stored), QString());
}

TEST(EnablingRules, MoveButtons) {
  struct Case {
    int selected, count;
    app::MoveButtonState expected;
  };
  // The first flag is false for the top row and the second for the last row. A selection of -1, or
  // one past the end such as 5 of 3, clears both.
  const Case cases[] = {
      {-1, 0, {false, false}}, {-1, 3, {false, false}}, {0, 1, {false, false}},
      {0, 2, {false, true}},   {1, 2, {true, false}},   {0, 3, {false, true}},
      {1, 3, {true, true}},    {2, 3, {true, false}},   {5, 3, {false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::MoveButtonRule(c.selected, c.count), c.expected) << c.selected << " of " << c.count;
  }
}

TEST(EnablingRules, QueueMenu) {
  EXPECT_EQ(app::QueueMenuRule(false, 0), (app::QueueMenuState{false, false, true}));
  EXPECT_EQ(app::QueueMenuRule(false, 2), (app::QueueMenuState{false, true, true}));
  EXPECT_EQ(app::QueueMenuRule(true, 2), (app::QueueMenuState{true, true, true}));
}

TEST(EnablingRules, HistoryMenu) {
  struct Case {
    int selected, subItems;
    bool fileExists;
    app::HistoryMenuState expected;
  };
  // All five flags are true only for selection 1 with exactly two sub items and an existing file.
  // Selections 0 and 2 clear the first four, and any other sub item count or a missing file clears
  // just the fourth.
  const Case cases[] = {
      {0, 2, true, {false, false, false, false, true}}, {1, 2, true, {true, true, true, true, true}},
      {1, 2, false, {true, true, true, false, true}},   {1, 3, true, {true, true, true, false, true}},
      {1, 1, true, {true, true, true, false, true}},    {2, 2, true, {false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::HistoryMenuRule(c.selected, c.subItems, c.fileExists), c.expected)
        << c.selected << " " << c.subItems << " " << c.fileExists;
  }
}

TEST(DataDirectory, EnvironmentThenTheFolderOfAnUninstalledCopyThenThePrivateOne) {
  const QString exe = QStringLiteral("/home/u/.local/bin");
  const QString own = QStringLiteral("/home/u/.local/share/Vextoro");
  struct Case {
    QString environment;
    bool installed;
    bool exeWritable;
    QString write, readAlso;
  };
  // A set environment value always wins, with nothing extra to read. Without it, only an
  // uninstalled copy with a writable folder uses the executable's folder. Every other case writes
  // to the private directory and also reads the executable's folder.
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

TEST(HandOver, CommandLinesComeBackWholeAndAnythingElseIsRefused) {
  const app::HandedCommandLine lines[] = {
      {QStringLiteral("/home/u"), {}},
      {QStringLiteral("/tmp/dir with blanks"),
       {QStringLiteral(""), QStringLiteral("--DEFAULT_DIR:/srv/Fichiers \u00e9t\u00e9/"),
        QStringLiteral("ftp://127.0.0.1/a b")}},
  };
  for (const app::HandedCommandLine& line : lines)
    EXPECT_EQ(app::DecodeHandOver(app::EncodeHandOver(line)), line);
  const QByteArray good = app::EncodeHandOver(lines[1]);
  // The embedded NULs need the explicit length 25, since a plain char pointer would stop at the
  // first NUL. The other inputs are empty, short by one byte, a lone NUL, or missing the first
  // byte, and each must decode to nullopt.
  for (const QByteArray& bad : {QByteArray(), good.chopped(1), QByteArray("VEXTORO-COMMAND-LINE-2\0/\0", 25),
                                QByteArray("\0", 1), good.mid(1)}) {
    EXPECT_FALSE(app::DecodeHandOver(bad).has_value()) << bad.toHex().constData();
  }
}

TEST(SocksProxy, LevelsAndHowFtpConnects) {
  const std::pair<const char*, std::optional<QByteArray>> levels[] = {
      {"4", "4"}, {"4a", "4A"}, {"5", "5"}, {"", std::nullopt}, {"6", std::nullopt}, {" 5", std::nullopt}};
  for (const auto& [text, level] : levels)
    EXPECT_EQ(app::SocksLevelFromText(QLatin1String(text)), level) << text;

  using ftp::TFtpConnectionType;
  struct Case {
    bool ftpProxy, socks;
    const char* level;
    TFtpConnectionType type;
  };
  const Case cases[] = {
      {false, false, "5", TFtpConnectionType::ftpDirect},
      {false, true, "4", TFtpConnectionType::ftpSocks4},
      {false, true, "4A", TFtpConnectionType::ftpSocks4A},
      {false, true, "5", TFtpConnectionType::ftpSocks5},
      // The FTP proxy is what the client talks to; SOCKS then only carries the way there.
      {true, true, "4", TFtpConnectionType::ftpProxy},
      {true, false, "5", TFtpConnectionType::ftpProxy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::FtpConnectionTypeFor(c.ftpProxy, c.socks, c.level), c.type)
        << c.ftpProxy << c.socks << c.level;
  }
}

TEST(WindowPlacement, AWindowIsBroughtOntoTheScreenItOverlapsMost) {
  const QRect left(0, 0, 1366, 728);       // 1366x768 with a panel below
  const QRect right(1366, 0, 1920, 1080);  // a second screen beside it
  struct Case {
    const char* what;
    QRect frame;
    QPoint expected;
  };
  // The second window spans 1300 to 1934, so it overlaps the left screen by 66 pixels and the
  // right by 568, and it moves to x 1366. The window on no screen goes to the first screen's lower
  // right corner: 1366 - 634 = 732 and 728 - 620 = 108. A window taller than 728 pixels gets y 0.
  const Case cases[] = {
      {"inside the first screen", QRect(100, 50, 634, 620), QPoint(100, 50)},
      {"inside the second", QRect(2000, 300, 634, 620), QPoint(2000, 300)},
      {"half below the edge", QRect(200, 400, 634, 620), QPoint(200, 108)},
      {"off to the left and above", QRect(-300, -50, 634, 620), QPoint(0, 0)},
      {"across both, mostly on the second", QRect(1300, 100, 634, 620), QPoint(1366, 100)},
      {"far away, on no screen", QRect(9000, 9000, 634, 620), QPoint(732, 108)},
      {"taller than the screen: the title bar stays on it", QRect(100, 300, 634, 900), QPoint(100, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(app::PlaceOnScreen(c.frame, {left, right}), c.expected) << c.what;
  // With no screens at all, the frame keeps its position.
  EXPECT_EQ(app::PlaceOnScreen(QRect(5, 5, 10, 10), {}), QPoint(5, 5));
}

TEST(Usage, HelpWinsOverVersionAndOtherArgumentsAreNoRequest) {
  using app::InfoRequest;
  // Only whole arguments count, in any letter case. Help wins over version in either order, while
  // "--help=1", "-help" and a URL that contains --help request nothing.
  const std::pair<QStringList, InfoRequest> cases[] = {
      {{}, InfoRequest::None},
      {{QStringLiteral("--START_QUEUE"), QStringLiteral("http://h/--help")}, InfoRequest::None},
      {{QStringLiteral("--help=1"), QStringLiteral("-help")}, InfoRequest::None},
      {{QStringLiteral("--Version")}, InfoRequest::Version},
      {{QStringLiteral("--version"), QStringLiteral("-h")}, InfoRequest::Help},
      {{QStringLiteral("--MINIMIZE"), QStringLiteral("--HELP"), QStringLiteral("--version")},
       InfoRequest::Help},
  };
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(app::InfoRequested(arguments), expected) << arguments.join(QLatin1Char(' ')).toStdString();
  }
}

}  // namespace
