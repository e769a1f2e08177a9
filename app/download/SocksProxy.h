#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "ftp/FtpCli.h"

namespace app {

// The SOCKS levels the program offers, as the socket layer names them.
inline constexpr const char* kSocksLevels[] = {"4", "4A", "5"};
inline constexpr const char* kDefaultSocksLevel = "5";

// "4", "4A" or "5" for a text naming one of them (letter case aside); nullopt otherwise.
std::optional<QByteArray> SocksLevelFromText(const QString& text);

// How the FTP client connects. The FTP proxy, when on, is what the client
// talks to (through the SOCKS proxy when that is on too); else the SOCKS
// proxy's level; else directly.
ftp::TFtpConnectionType FtpConnectionTypeFor(bool ftpProxy, bool socksProxy, const QByteArray& socksLevel);

}  // namespace app
