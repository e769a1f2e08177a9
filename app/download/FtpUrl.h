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
  QByteArray passWord;  // the anonymous identification unless the URL has one
  // The directory to change to after the login: relative to the login
  // directory ("pub/docs"), absolute when the URL's path begins with an
  // encoded "/" ("/etc"), empty for a file in the login directory itself.
  QByteArray hostDirName;
  QByteArray hostFileName;  // empty when the URL names no file
  bool binary = true;       // false for the text extensions (ASCII mode)
};

// Takes apart a raw (not yet decoded) "ftp://[user[:password]@]host[:port]/dir/file"
// URL. The parts are found on the raw text, so an encoded "/", "@" or ":" never
// moves a boundary: the login ends at the last "@" before the first "/", the
// password at the first ":" of the login. Each part is then percent-decoded on
// its own; a "+" stays a "+" and an "&" is a character of the path like any other.
// A host in brackets ("ftp://[::1]:2121/f") is given without them; see
// http::HostLiteralError for the hosts that cannot be used.
FtpUrlParts SplitFTPURL(const QByteArray& rawUrl, const QByteArray& anonymousPassword);

// Decodes the percent escapes of one part of an FTP URL; nothing else changes.
QByteArray DecodeFtpUrlPart(const QByteArray& part);

// The extension of the last element of `text` with its leading dot, or empty
// (".txt" for "a/b.txt", empty for "a.d/readme").
QByteArray ExtensionFromURL(const QByteArray& text);

// True when files with `extension` (as ExtensionFromURL gives it, any case)
// are fetched in ASCII mode.
bool IsTextExtension(const QByteArray& extension);

}  // namespace app
