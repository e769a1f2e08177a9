#include "app/download/FtpUrl.h"

#include <array>

#include "http/Url.h"

namespace app {
namespace {

// Kept in upper case with the dot: IsTextExtension upper-cases what it is given, so ".Txt" and
// ".txt" both match ".TXT".
constexpr std::array<const char*, 26> kTextExtensions = {
    ".TXT", ".BAT",  ".C",   ".CGI", ".HTM",  ".HTML",  ".INI",   ".PAS", ".BAS",
    ".PHP", ".NFO",  ".ASP", ".CPP", ".CFM",  ".CSS",   ".DHTML", ".DIZ", ".H",
    ".MAK", ".PHP3", ".PL",  ".SFV", ".SHTM", ".SHTML", ".TCL",   ".XML"};

constexpr int kSchemeLength = 6;  // "ftp://"

// "[address]" or "[address]:port". Brackets that frame no text with ":", or
// are followed by anything but ":port", stay in the host name, where
// http::HostLiteralError finds them.
void SplitBracketedHost(const QByteArray& authority, FtpUrlParts& parts) {
  const qsizetype close = authority.indexOf(']');
  const QByteArray inside = close < 0 ? QByteArray() : authority.mid(1, close - 1);
  const QByteArray after = close < 0 ? QByteArray() : authority.mid(close + 1);
  // Traced: "[::1]:2121" gives inside "::1" and after ":2121", so the host is "::1" and the port
  // "2121". "[host]x" has no ':' inside and is followed by "x", so the whole authority stays the
  // host name.
  if (!inside.contains(':') || (!after.isEmpty() && after[0] != ':')) {
    parts.hostName = DecodeFtpUrlPart(authority);
    return;
  }
  parts.hostName = DecodeFtpUrlPart(inside);
  if (!after.isEmpty()) parts.port = DecodeFtpUrlPart(after.mid(1));
}

}  // namespace

QByteArray ExtensionFromURL(const QByteArray& text) {
  // The scan runs backwards and stops at the first '/', so a dot in a directory name is never
  // taken: "b.tar.gz" gives ".gz", "a.d/readme" gives nothing.
  for (qsizetype i = text.size() - 1; i >= 0; --i) {
    if (text[i] == '.') return text.mid(i);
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

QByteArray DecodeFtpUrlPart(const QByteArray& part) {
  QByteArray out;
  out.reserve(part.size());
  for (qsizetype i = 0; i < part.size(); ++i) {
    // An escape needs two hex digits behind the '%'; "50%" or "%4" at the end, or "%zz", is copied
    // unchanged.
    if (part[i] == '%' && i + 2 < part.size() && http::IsHexDigit(part[i + 1]) &&
        http::IsHexDigit(part[i + 2])) {
      out.append(static_cast<char>(http::HexDigitValue(part[i + 1]) * 16 + http::HexDigitValue(part[i + 2])));
      i += 2;
    } else {
      out.append(part[i]);
    }
  }
  return out;
}

FtpUrlParts SplitFTPURL(const QByteArray& rawUrl, const QByteArray& anonymousPassword) {
  FtpUrlParts parts;
  parts.passWord = anonymousPassword;

  // The scheme is skipped by its length alone; its spelling and case are not checked.
  const QByteArray rest = rawUrl.mid(kSchemeLength);
  const qsizetype firstSlash = rest.indexOf('/');
  QByteArray authority = firstSlash < 0 ? rest : rest.left(firstSlash);
  const QByteArray path = firstSlash < 0 ? QByteArray() : rest.mid(firstSlash + 1);

  // Traced: "u:p@x@host" ends the login at the second '@', so the user is "u", the password "p@x"
  // and the host "host".
  const qsizetype at = authority.lastIndexOf('@');
  if (at >= 0) {
    const QByteArray userInfo = authority.left(at);
    const qsizetype colon = userInfo.indexOf(':');
    if (colon >= 0) {
      parts.userName = DecodeFtpUrlPart(userInfo.left(colon));
      parts.passWord = DecodeFtpUrlPart(userInfo.mid(colon + 1));
    } else {
      parts.userName = DecodeFtpUrlPart(userInfo);
    }
    authority = authority.mid(at + 1);
  }
  if (authority.startsWith('[')) {
    SplitBracketedHost(authority, parts);
  } else if (const qsizetype colon = authority.indexOf(':'); colon >= 0) {
    parts.hostName = DecodeFtpUrlPart(authority.left(colon));
    parts.port = DecodeFtpUrlPart(authority.mid(colon + 1));
  } else {
    parts.hostName = DecodeFtpUrlPart(authority);
  }

  // The path is taken relative to the login directory, and the whole directory
  // goes in one CWD: an encoded "/" at its start ("%2Fetc/motd") gives "/etc",
  // an absolute directory. A file directly in the login directory needs none.
  const QByteArray decodedPath = DecodeFtpUrlPart(path);
  const qsizetype lastSlash = decodedPath.lastIndexOf('/');
  if (lastSlash >= 0) {
    // "%2Fmotd" decodes to "/motd" with its slash at 0; taking the text before it would give an
    // empty directory, which means the login directory, so "/" is set instead.
    parts.hostDirName = lastSlash == 0 ? QByteArray("/") : decodedPath.left(lastSlash);
    parts.hostFileName = decodedPath.mid(lastSlash + 1);
  } else {
    parts.hostFileName = decodedPath;
  }
  // A URL without a file name has an empty extension and stays binary.
  parts.binary = !IsTextExtension(ExtensionFromURL(parts.hostFileName));
  return parts;
}

}  // namespace app
