#pragma once

#include <QByteArray>

namespace app {

// The settings value "FTPAnonPassword": the identification sent as the password
// of anonymous logins, in the form of an e-mail address that belongs to nobody.
inline constexpr const char* kFtpAnonymousPasswordSetting = "FTPAnonPassword";
inline constexpr const char* kDefaultFtpAnonymousPassword = "vextoro@example.invalid";

// What an FTP URL tells the FTP client: server, login, directory, file and
// transfer type.
struct FtpUrlParts {
  QByteArray hostName;
  QByteArray port = "21";
  QByteArray userName = "anonymous";
  QByteArray passWord;     // the anonymous identification unless the URL has one
  QByteArray hostDirName;  // begins and ends with "/"
  QByteArray hostFileName;
  bool binary = true;  // false for the text extensions (ASCII mode)
};

// Takes apart a decoded "ftp://[user[:password]@]host[:port]/dir/file" URL.
// The login and the port are looked for in the part before the first "/" after
// the host only, so an "@" or ":" in a path never names another server.
FtpUrlParts SplitFTPURL(const QByteArray& decodedUrl, const QByteArray& anonymousPassword);

// The extension of the last element of `text` with its leading dot, or empty
// (".txt" for "a/b.txt", empty for "a.d/readme").
QByteArray ExtensionFromURL(const QByteArray& text);

// True when files with `extension` (as ExtensionFromURL gives it, any case)
// are fetched in ASCII mode.
bool IsTextExtension(const QByteArray& extension);

}  // namespace app
