/*
 * Parses URLs into parts by scanning bytes and supplies small helpers for hosts, ports,
 * percent-decoding and hexadecimal numbers. SplitUrl resolves "./" and "../" forms against a base
 * path, then handles a scheme before "://", then schemeless forms. In each case it hands what
 * remains to SplitAuthority, which separates path, user info, host and port. SplitBracketedHost
 * strips the brackets from an IPv6 host. HostLiteralError, BracketedHost and HostAndPort work on
 * the host SplitUrl gives, where a ":" marks an address that had brackets.
 */
#include "http/Url.h"

#include <algorithm>

#include "platform/net/AddressList.h"

namespace http {
namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool StartsWithNoCase(const QByteArray& text, const char* prefix) {
  const QByteArray p(prefix);
  // Only the text's prefix is lowercased, so `prefix` must be given in lower case.
  return text.size() >= p.size() && text.left(p.size()).toLower() == p;
}

// The base path up to and including its last "/", or "/" without one.
QByteArray BaseDirectory(const QByteArray& basePath) {
  const int slash = basePath.lastIndexOf('/');
  // For example, "/a/b.html" gives "/a/", while "" or "page" gives "/".
  return slash < 0 ? QByteArrayLiteral("/") : basePath.left(slash + 1);
}

void SplitUserPart(const QByteArray& userPart, QByteArray& user, QByteArray& password) {
  // The first colon splits user from password, so a password may itself hold ":". Without a colon,
  // `password` is left as it was.
  const int colon = userPart.indexOf(':');
  if (colon < 0) {
    user = userPart;
  } else {
    user = userPart.left(colon);
    password = userPart.mid(colon + 1);
  }
}

// "[address]" or "[address]:port": the address's own colons are no port
// separator. Anything else after "]", or no "]", leaves the whole text as the
// host, where HostLiteralError finds the brackets.
void SplitBracketedHost(const QByteArray& hostPort, QByteArray& host, QByteArray& port) {
  const int close = hostPort.indexOf(']');
  // mid(1, …) skips the leading "[" that the caller's text starts with. For example, "[::1]:8080"
  // gives inside "::1" and after ":8080", so port becomes "8080". For "[::1]x" the whole text
  // stays as the host.
  const QByteArray inside = close < 0 ? QByteArray() : hostPort.mid(1, close - 1);
  const QByteArray after = close < 0 ? QByteArray() : hostPort.mid(close + 1);
  if (!inside.contains(':') || (!after.isEmpty() && after[0] != ':')) {
    host = hostPort;
    return;
  }
  host = inside;
  port = after.mid(1);
}

// Steps 5 and 6: authority and path of what is left after the scheme.
void SplitAuthority(const QByteArray& rest, QByteArray& user, QByteArray& password, QByteArray& host,
                    QByteArray& port, QByteArray& path) {
  int pathStart = -1;
  // The path starts at the first "/" or "?", so the authority never includes a query.
  for (int i = 0; i < rest.size(); ++i) {
    if (rest[i] == '/' || rest[i] == '?') {
      pathStart = i;
      break;
    }
  }
  QByteArray authority = rest;
  if (pathStart >= 0) {
    path = rest.mid(pathStart);
    authority = rest.left(pathStart);
  }
  // Both searches take the last match. For "u:p@host:81", a=3 and c=8, giving port "81", host
  // "host" and user part "u:p". For "u:p@host", c=1 < a=3, so the else branch takes host "host".
  const int c = authority.lastIndexOf(':');
  const int a = authority.lastIndexOf('@');
  QByteArray userPart;
  // With no "@", a is -1, so this tests the authority's first byte.
  if (authority.size() > a + 1 && authority[a + 1] == '[') {
    SplitBracketedHost(authority.mid(a + 1), host, port);
    if (a >= 0) SplitUserPart(authority.left(a), user, password);
    return;
  }
  if (c < 0 && a < 0) {
    host = authority;
    return;
  }
  if (a < c) {
    port = authority.mid(c + 1);
    host = authority.mid(a + 1, c - a - 1);
    if (a < 0) return;
    userPart = authority.left(a);
  } else {
    host = authority.mid(a + 1);
    userPart = authority.left(a);
  }
  SplitUserPart(userPart, user, password);
}

}  // namespace

void SplitUrl(const QByteArray& url, QByteArray& protocol, QByteArray& user, QByteArray& password,
              QByteArray& host, QByteArray& port, QByteArray& path) {
  // The base path is saved before the outputs are cleared, because `path` is both input and
  // output.
  const QByteArray basePath = path;
  protocol.clear();
  user.clear();
  password.clear();
  host.clear();
  port.clear();
  path.clear();
  if (url.isEmpty()) return;

  if (url.startsWith("./")) {
    path = BaseDirectory(basePath) + url.mid(2);
    return;
  }
  if (url.startsWith("../")) {
    QByteArray dir = BaseDirectory(basePath);
    QByteArray rest = url.mid(3);
    // Each round drops one directory. Base "/a/b/c.html" with "../../x" goes from "/a/b/" to "/a/"
    // to "/", giving "/x". At the root, dir stays "/".
    for (;;) {
      dir.chop(1);
      const int slash = dir.lastIndexOf('/');
      dir = slash < 0 ? QByteArrayLiteral("/") : dir.left(slash + 1);
      if (!rest.startsWith("../")) break;
      rest.remove(0, 3);
    }
    path = dir + rest;
    return;
  }

  const int sep = url.indexOf("://");
  if (sep >= 0) {
    const QByteArray scheme = url.left(sep).toLower();
    bool valid = true;
    for (char ch : scheme) valid = valid && IsSchemeChar(ch);
    if (valid) {
      protocol = scheme;
      SplitAuthority(url.mid(sep + 3), user, password, host, port, path);
      return;
    }
    // An invalid scheme name falls through to the schemeless checks below, with the whole URL.
    protocol = "http";
  }

  QByteArray rest = url;
  if (url.startsWith('/')) {
    protocol = "http";
    // A single leading "/" followed by more text makes the URL a bare path with no authority.
    if (url.size() > 1 && url[1] != '/') {
      path = url;
      return;
    }
    rest = url.mid(1);
  } else if (StartsWithNoCase(url, "http:")) {
    protocol = "http";
    if (url.size() > 6 && url[6] != '/') {
      path = url.mid(5);
      return;
    }
    rest = url.mid(6);
  } else if (StartsWithNoCase(url, "mailto:")) {
    protocol = "mailto";
    // The rest starts after the first colon, which ends "mailto".
    rest = url.mid(url.indexOf(':') + 1);
  }
  SplitAuthority(rest, user, password, host, port, path);
}

TUrlParts SplitUrl(const QByteArray& url, const QByteArray& basePath) {
  TUrlParts parts;
  parts.path = basePath;
  SplitUrl(url, parts.protocol, parts.user, parts.password, parts.host, parts.port, parts.path);
  return parts;
}

QByteArray HostLiteralError(const QByteArray& host) {
  // Brackets are checked first. A host without ":" (a name or IPv4 address) passes, and a zone
  // index is reported before the address is parsed.
  if (host.contains('[') || host.contains(']')) return kMalformedIpv6Text;
  if (!host.contains(':')) return QByteArray();
  if (host.contains('%')) return kIpv6ZoneIndexText;
  return platform::IsIpv6Literal(host) ? QByteArray() : QByteArray(kMalformedIpv6Text);
}

QByteArray BracketedHost(const QByteArray& host) { return host.contains(':') ? '[' + host + ']' : host; }

QByteArray HostAndPort(const QByteArray& host, const QByteArray& port, const QByteArray& defaultPort) {
  const QByteArray bracketed = BracketedHost(host);
  // For example, host "::1" with port "443" and default "443" gives "[::1]"; with an empty default
  // it gives "[::1]:443".
  return port.isEmpty() || port == defaultPort ? bracketed : bracketed + ':' + port;
}

int LastPos(const QByteArray& what, const QByteArray& in) {
  if (what.isEmpty()) return -1;
  return in.lastIndexOf(what);
}

QByteArray PercentDecode(const QByteArray& text) {
  QByteArray result;
  result.reserve(text.size());
  const char* p = text.constData();  // NUL-terminated, which bounds HexToInt
  const int n = text.size();
  for (int i = 0; i < n && p[i] != '&'; ++i) {
    const char c = p[i];
    if (c == '%' && i + 1 < n) {
      // Example: "a%41+b&c" decodes to "aA b". Two digits are read when at least two characters
      // follow the "%", otherwise one.
      const int digits = (n - i - 1) < 2 ? 1 : 2;
      result.append(static_cast<char>(HexToInt(p + i + 1, digits)));
      i += digits;
    } else if (c == '+') {
      result.append(' ');
    } else {
      result.append(c);
    }
  }
  return result;
}

QByteArray DirectoryPart(const QByteArray& pathOrUrl) {
  const int query = pathOrUrl.indexOf('?');
  const QByteArray head = query < 0 ? pathOrUrl : pathOrUrl.left(query);
  const int cut = std::max(head.lastIndexOf('/'), head.lastIndexOf(':'));
  return cut < 0 ? QByteArray() : head.left(cut + 1);
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

std::int64_t HexToInt(const char* text, int maxCount) {
  std::uint64_t value = 0;
  int i = 0;
  while (i < maxCount && text[i] == ' ') ++i;
  while (i < maxCount && IsHexDigit(text[i])) {
    // Unsigned arithmetic makes wrapping well defined before the final cast.
    value = value * 16 + static_cast<std::uint64_t>(HexDigitValue(text[i]));
    ++i;
  }
  return static_cast<std::int64_t>(value);
}

int PortNumber(const QByteArray& text) {
  // Rejecting more than 5 characters bounds the value at 99999, so int cannot overflow. For
  // example, "080" gives 80 and "65536" gives 0.
  if (text.isEmpty() || text.size() > 5) return 0;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

}  // namespace http
