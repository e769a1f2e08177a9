#include <gtest/gtest.h>

#include "app/download/SocksProxy.h"

namespace {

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

}  // namespace
