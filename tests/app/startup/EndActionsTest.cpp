#include <gtest/gtest.h>

#include "app/startup/CommandLine.h"
#include "app/startup/ExternalProgram.h"

namespace {

using Kind = app::CommandLineSwitch::Kind;

TEST(ReplacePlaceholders, ReplacesEveryOccurrenceWithoutRegardToCaseInOnePass) {
  const QList<QPair<QString, QString>> placeholders = {{QStringLiteral("%s"), QStringLiteral("S%d")},
                                                       {QStringLiteral("%d"), QStringLiteral("/dl/")},
                                                       {QString(), QStringLiteral("never")}};
  const std::pair<const char*, const char*> cases[] = {
      {"%S %s", "S%d S%d"},  // an inserted value is not searched again
      {"", ""},
      {"no placeholder", "no placeholder"},
      {"%d%D", "/dl//dl/"},
      {"%%s%", "%S%d%"},
      {"%x %", "%x %"},
  };
  for (const auto& [source, expected] : cases) {
    EXPECT_EQ(app::ReplacePlaceholders(QString::fromUtf8(source), placeholders), QString::fromUtf8(expected))
        << source;
  }
}

TEST(ExternalProgramArguments, SplitsTheTextFirstAndKeepsEveryPathInItsWord) {
  struct Case {
    const char* args;
    const char* path;
    std::vector<const char*> expected;
  };
  const Case cases[] = {
      {"%S %d", "/dl/a.zip", {"/dl/a.zip", "/dl/"}},
      {"%s %s", "/dl/a.zip", {"/dl/a.zip", "/dl/a.zip"}},
      {"%f", "/dl/a.zip", {"a.zip"}},
      {"", "/dl/a.zip", {}},
      {"%d", "/a.zip", {"/"}},  // a file in the root gives a single "/"
      {"\"%s\"", "/my dl/a b.zip", {"/my dl/a b.zip"}},
      {"-o \"%d\"out %s", "/my dl/a.zip", {"-o", "/my dl/out", "/my dl/a.zip"}},
      // Whatever the name holds, it is one argument and never replaced again.
      {"%s", "/dl/a --evil-option b.bin", {"/dl/a --evil-option b.bin"}},
      {"%f", "/dl/--help", {"--help"}},
      {"\"%s\"", "/dl/a\" \"b.bin", {"/dl/a\" \"b.bin"}},
      {"%s", "/dl/x%dy%F.zip", {"/dl/x%dy%F.zip"}},
      {"%f x", "/dl/it's.zip", {"it's.zip", "x"}},
  };
  for (const Case& c : cases) {
    QStringList expected;
    for (const char* word : c.expected) expected << QString::fromUtf8(word);
    EXPECT_EQ(app::ExternalProgramArguments(QString::fromUtf8(c.args), QString::fromUtf8(c.path)), expected)
        << c.args << " " << c.path;
  }
}

TEST(ParseCommandLine, RecognisesEverySwitchWithoutRegardToCase) {
  const std::pair<const char*, Kind> exact[] = {
      {"--minimize", Kind::Minimize},
      {"--DISABLE_SAVE_DIALOG", Kind::DisableSaveDialog},
      {"--ENABLE_SAVE_DIALOG", Kind::EnableSaveDialog},
      {"--ENABLE_RESUME", Kind::EnableResume},
      {"--DISABLE_RESUME", Kind::DisableResume},
      {"--ENABLE_CLIPMON", Kind::EnableClipMon},
      {"--DISABLE_CLIPMON", Kind::DisableClipMon},
      {"--ENABLE_EXIT_WHEN_DONE", Kind::EnableExitWhenDone},
      {"--DISABLE_EXIT_WHEN_DONE", Kind::DisableExitWhenDone},
      {"--ENABLE_SHUTDOWN_WHEN_DONE", Kind::EnableShutdownWhenDone},
      {"--DISBALE_SHUTDOWN_WHEN_DONE", Kind::DisableShutdownWhenDone},
      {"--ENABLE_EXIT_DIALOG", Kind::EnableExitDialog},
      {"--DISABLE_EXIT_DIALOG", Kind::DisableExitDialog},
      {"--Enable_Http_Proxy", Kind::EnableHttpProxy},
      {"--DISABLE_HTTP_PROXY", Kind::DisableHttpProxy},
      {"--ENABLE_FTP_PROXY", Kind::EnableFtpProxy},
      {"--DISABLE_FTP_PROXY", Kind::DisableFtpProxy},
      {"--enable_https", Kind::EnableHttps},
      {"--DISABLE_HTTPS", Kind::DisableHttps},
      {"--enable_ftp_passive", Kind::EnableFtpPassive},
      {"--DISABLE_FTP_PASSIVE", Kind::DisableFtpPassive},
      {"--start_queue", Kind::StartQueue},
      {"--Enable_Socks_Proxy", Kind::EnableSocksProxy},
      {"--DISABLE_SOCKS_PROXY", Kind::DisableSocksProxy},
  };
  for (const auto& [text, kind] : exact) {
    const auto parsed = app::ParseCommandLine({QString::fromUtf8(text)});
    ASSERT_EQ(parsed.size(), 1u) << text;
    EXPECT_EQ(parsed[0], (app::CommandLineSwitch{kind, QString()})) << text;
  }

  const std::tuple<const char*, Kind, const char*> prefixed[] = {
      {"--DEFAULT_DIR:/home/Me/My Files", Kind::DefaultDir, "/home/Me/My Files"},
      {"--default_dir:", Kind::DefaultDir, ""},
      {"--HTTP_PROXY_HOST:Proxy.Lan", Kind::HttpProxyHost, "Proxy.Lan"},
      {"--HTTP_PROXY_PORT:abc", Kind::HttpProxyPort, "abc"},
      {"--HTTP_PROXY_USER: Bob", Kind::HttpProxyUser, " Bob"},
      {"--HTTP_PROXY_PASS:S3cret", Kind::HttpProxyPass, "S3cret"},
      {"--FTP_PROXY_HOST:fp", Kind::FtpProxyHost, "fp"},
      {"--FTP_PROXY_PORT:21", Kind::FtpProxyPort, "21"},
      {"--LOAD_QUEUE_FILE:/tmp/List.txt", Kind::LoadQueueFile, "/tmp/List.txt"},
      {"--socks_proxy_host:Socks.Lan", Kind::SocksProxyHost, "Socks.Lan"},
      {"--SOCKS_PROXY_PORT:1080", Kind::SocksProxyPort, "1080"},
      {"--SOCKS_PROXY_LEVEL:4a", Kind::SocksProxyLevel, "4a"},
      {"--SOCKS_PROXY_USER:Bob", Kind::SocksProxyUser, "Bob"},
      {"--SOCKS_PROXY_PASS: pw", Kind::SocksProxyPass, " pw"},
      {"--connections:8", Kind::Connections, "8"},
  };
  for (const auto& [text, kind, value] : prefixed) {
    const auto parsed = app::ParseCommandLine({QString::fromUtf8(text)});
    ASSERT_EQ(parsed.size(), 1u) << text;
    EXPECT_EQ(parsed[0], (app::CommandLineSwitch{kind, QString::fromUtf8(value)})) << text;
  }
}

TEST(ParseCommandLine, TakesUrlsIgnoresUnknownSwitchesAndKeepsOrder) {
  const auto parsed = app::ParseCommandLine(
      {QStringLiteral(" http://h/f "), QStringLiteral("--DISABLE_SHUTDOWN_WHEN_DONE"),
       QStringLiteral("--ENABLE_RESUME"), QStringLiteral("--MINIMIZEX"), QStringLiteral("-x"),
       QStringLiteral("  "), QStringLiteral("--DISABLE_RESUME"), QStringLiteral("ftp://h/g")});
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed[0], (app::CommandLineSwitch{Kind::Url, QStringLiteral("http://h/f")}));
  EXPECT_EQ(parsed[1].kind, Kind::EnableResume);
  EXPECT_EQ(parsed[2].kind, Kind::DisableResume);
  EXPECT_EQ(parsed[3], (app::CommandLineSwitch{Kind::Url, QStringLiteral("ftp://h/g")}));
}

}  // namespace
