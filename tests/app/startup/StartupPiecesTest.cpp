#include <gtest/gtest.h>

#include "app/startup/HandOver.h"
#include "app/startup/OSVersion.h"
#include "app/startup/Usage.h"
#include "app/startup/UserAgent.h"
#include "platform/OSDescription.h"

namespace {

using app::OSVersionRecord;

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
    const OSVersionRecord record{c.major, c.minor, 1234, c.platform, QStringLiteral("SP")};
    EXPECT_EQ(app::OSVersionTextOf(record), QLatin1String(c.expected))
        << c.platform << " " << c.major << "." << c.minor;
  }
}

TEST(OSVersionText, GenericFormUsesUnsignedNumbersAndAnEmptyServicePack) {
  EXPECT_EQ(app::OSVersionTextOf({6, 0, 6002, 2, QString()}), QStringLiteral("Windows 6.0 (6002) running "));
  EXPECT_EQ(app::OSVersionTextOf({4294967295u, 1, 4294967295u, 2, QStringLiteral("x")}),
            QStringLiteral("Windows 4294967295.1 (4294967295) running x"));
}

TEST(OSVersionText, DescribesTheRunningLinuxSystem) {
  EXPECT_EQ(app::OSVersionText(), platform::OSDescription());
  EXPECT_TRUE(app::OSVersionText().startsWith(QStringLiteral("Linux ")));
}

TEST(UserAgent, IsProductOsAndNotice) {
  EXPECT_EQ(app::BuildUserAgent(QStringLiteral("Windows NT 5.1")),
            QStringLiteral("Vextoro/2.0; Windows NT 5.1; ") + app::AuthorshipNotice());
  EXPECT_FALSE(app::AuthorshipNotice().isEmpty());
  EXPECT_TRUE(app::WindowCaption().startsWith(QStringLiteral("Vextorium v2.0 ")));
}

TEST(HandOver, CommandLinesComeBackWholeAndAnythingElseIsRefused) {
  const app::LinkExtras extras{"http://127.0.0.1/page", "a=1; b=\xc3\xa9", "Name \xc3\xa9.iso"};
  const app::HandedCommandLine lines[] = {
      {QStringLiteral("/home/u"), {}, {}},
      {QStringLiteral("/tmp/dir with blanks"),
       {QStringLiteral(""), QStringLiteral("--DEFAULT_DIR:/srv/Fichiers \u00e9t\u00e9/"),
        QStringLiteral("ftp://127.0.0.1/a b")},
       {}},
      // Links from the browser: each URL with its extras; one without arguments too.
      {QStringLiteral("/"),
       {QStringLiteral("http://127.0.0.1/a"), QStringLiteral("--START_QUEUE")},
       {{QStringLiteral("http://127.0.0.1/a"), extras}, {QStringLiteral("ftp://h/b"), {"", "", "b.bin"}}}},
      {QStringLiteral("/"), {}, {{QStringLiteral("http://h/x"), extras}}},
  };
  for (const app::HandedCommandLine& line : lines)
    EXPECT_EQ(app::DecodeHandOver(app::EncodeHandOver(line)), line);
  // Without extras a command line is written as copies without them read it.
  EXPECT_TRUE(app::EncodeHandOver(lines[1]).startsWith(QByteArray("VEXTORO-COMMAND-LINE-1\0", 23)));
  const QByteArray good = app::EncodeHandOver(lines[1]);
  const QByteArray withExtras = app::EncodeHandOver(lines[2]);
  for (const QByteArray& bad :
       {QByteArray(), good.chopped(1), QByteArray("VEXTORO-COMMAND-LINE-2\0/\0", 25), QByteArray("\0", 1),
        good.mid(1), withExtras.chopped(1), withExtras.left(withExtras.lastIndexOf("b.bin")),
        QByteArray("VEXTORO-COMMAND-LINE-2\0/\0"
                   "5\0a\0",
                   29),
        QByteArray("VEXTORO-COMMAND-LINE-2\0/\0-1\0", 28),
        QByteArray("VEXTORO-COMMAND-LINE-2\0/\0x\0", 27)}) {
    EXPECT_FALSE(app::DecodeHandOver(bad).has_value()) << bad.toHex().constData();
  }
}

TEST(HandOver, TheExtrasOfQueuedEntriesComeBackWholeAndDamageIsRefused) {
  const QMap<QByteArray, app::LinkExtras> extras = {
      {"http://127.0.0.1/a", {"http://127.0.0.1/", "s=1", "a.iso"}},
      {"ftp://127.0.0.1/\xff", {"", "", "\xc3\xa9.bin"}},
  };
  for (const QMap<QByteArray, app::LinkExtras>& map : {extras, QMap<QByteArray, app::LinkExtras>()})
    EXPECT_EQ(app::DecodeLinkExtras(app::EncodeLinkExtras(map)), map);
  const QByteArray good = app::EncodeLinkExtras(extras);
  for (const QByteArray& bad : {QByteArray(), good.chopped(1), good.left(good.indexOf("s=1")), good.mid(1),
                                app::EncodeHandOver({QStringLiteral("/"), {}, {}})}) {
    EXPECT_FALSE(app::DecodeLinkExtras(bad).has_value()) << bad.toHex().constData();
  }
}

TEST(Usage, HelpWinsOverVersionAndOtherArgumentsAreNoRequest) {
  using app::InfoRequest;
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
