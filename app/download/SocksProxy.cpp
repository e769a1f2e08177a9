/*
 * Maps settings text to a SOCKS level, and the proxy switches plus that level to an FTP connection
 * type.
 */
#include "app/download/SocksProxy.h"

namespace app {

std::optional<QByteArray> SocksLevelFromText(const QString& text) {
  // Upper-cased so "4a" matches "4A"; the folded text is what is returned.
  const QByteArray folded = text.toLatin1().toUpper();
  for (const char* level : kSocksLevels) {
    if (folded == QByteArray(level)) return folded;
  }
  return std::nullopt;
}

ftp::TFtpConnectionType FtpConnectionTypeFor(bool ftpProxy, bool socksProxy, const QByteArray& socksLevel) {
  using ftp::TFtpConnectionType;
  if (ftpProxy) return TFtpConnectionType::ftpProxy;
  if (!socksProxy) return TFtpConnectionType::ftpDirect;
  if (socksLevel == "4") return TFtpConnectionType::ftpSocks4;
  if (socksLevel == "4A") return TFtpConnectionType::ftpSocks4A;
  // Any other level text, "5" included, gives SOCKS5.
  return TFtpConnectionType::ftpSocks5;
}

}  // namespace app
