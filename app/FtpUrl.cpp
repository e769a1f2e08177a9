/*
 * Splits a decoded FTP URL into the server, login, directory, file and transfer type the FTP
 * client is given. The transfer type comes from the extension of the last path element, checked in
 * upper case against a fixed list of text extensions. Login and port come only from the authority
 * before the first slash; any part the URL lacks keeps its default from FtpUrlParts.
 */
#include "app/FtpUrl.h"

#include <array>

#include "app/TargetFile.h"

namespace app {
namespace {

// The entries are upper case because IsTextExtension upper-cases its argument before comparing.
constexpr std::array<const char*, 26> kTextExtensions = {
    ".TXT", ".BAT",  ".C",   ".CGI", ".HTM",  ".HTML",  ".INI",   ".PAS", ".BAS",
    ".PHP", ".NFO",  ".ASP", ".CPP", ".CFM",  ".CSS",   ".DHTML", ".DIZ", ".H",
    ".MAK", ".PHP3", ".PL",  ".SFV", ".SHTM", ".SHTML", ".TCL",   ".XML"};

constexpr int kSchemeLength = 6;  // "ftp://"

}  // namespace

QByteArray ExtensionFromURL(const QByteArray& text) {
  for (qsizetype i = text.size() - 1; i >= 0; --i) {
    if (text[i] == '.') return text.mid(i);
    // Stopping at a slash keeps a dot in a directory name from counting as the file's extension.
    if (text[i] == '/') break;
  }
  return QByteArray();
}

bool IsTextExtension(const QByteArray& extension) {
  const QByteArray upper = extension.toUpper();
  for (const char* entry : kTextExtensions) {
    if (upper == entry) return true;
  }
  return false;
}

FtpUrlParts SplitFTPURL(const QByteArray& decodedUrl, const QByteArray& anonymousPassword) {
  FtpUrlParts parts;
  parts.binary = !IsTextExtension(ExtensionFromURL(decodedUrl));
  parts.hostFileName = FileNameFromURL(decodedUrl);
  parts.passWord = anonymousPassword;

  // The six-byte scheme is dropped without being checked.
  QByteArray rest = decodedUrl.mid(kSchemeLength);
  const qsizetype firstSlash = rest.indexOf('/');
  QByteArray authority = firstSlash < 0 ? rest : rest.left(firstSlash);
  const QByteArray path = firstSlash < 0 ? QByteArray() : rest.mid(firstSlash + 1);

  const qsizetype at = authority.indexOf('@');
  if (at >= 0) {
    const QByteArray userInfo = authority.left(at);
    const qsizetype colon = userInfo.indexOf(':');
    if (colon >= 0) {
      parts.userName = userInfo.left(colon);
      parts.passWord = userInfo.mid(colon + 1);
    } else {
      // A user given without a password keeps the anonymous identification as the password.
      parts.userName = userInfo;
    }
    authority = authority.mid(at + 1);
  }
  const qsizetype colon = authority.indexOf(':');
  if (colon >= 0) {
    parts.hostName = authority.left(colon);
    parts.port = authority.mid(colon + 1);
  } else {
    parts.hostName = authority;
  }
  // With no slash after the host, the directory stays empty; a file directly under the host gets
  // "/".
  if (firstSlash >= 0) {
    const qsizetype lastSlash = path.lastIndexOf('/');
    parts.hostDirName = lastSlash < 0 ? QByteArray("/") : "/" + path.left(lastSlash) + "/";
  }
  return parts;
}

}  // namespace app
