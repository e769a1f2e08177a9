#pragma once

#include <QByteArray>

#include <cstdint>

// Stateless URL routines. Texts are byte strings; positions are 0-based.
namespace http {

// The six parts of a URL. Only `protocol` is lowercased; the others keep the
// bytes of the URL (no percent-decoding). The path runs from the first "/" or
// "?" to the end, query and fragment included.
struct TUrlParts {
  QByteArray protocol;
  QByteArray user;
  QByteArray password;
  QByteArray host;
  QByteArray port;
  QByteArray path;
};

// Splits `url` into its parts. A host in brackets ("http://[::1]:8080/")
// is given without them ("::1", port "8080"); brackets that do not frame an
// address with ":" followed by nothing or ":port" stay in the host (see
// HostLiteralError). The incoming value of `path` is the base path
// against which "./" and "../" URLs are resolved; every output is cleared
// first. A URL without a scheme but starting with "/" or "http:" gets protocol
// "http"; so does one whose text before "://" is not a valid scheme name.
void SplitUrl(const QByteArray& url, QByteArray& protocol, QByteArray& user, QByteArray& password,
              QByteArray& host, QByteArray& port, QByteArray& path);

// The same with a struct; `basePath` resolves relative URLs.
TUrlParts SplitUrl(const QByteArray& url, const QByteArray& basePath = QByteArray());

// Failures of a host that SplitUrl took from brackets.
inline constexpr const char* kMalformedIpv6Text = "Malformed IPv6 address in URL";
inline constexpr const char* kIpv6ZoneIndexText = "IPv6 address with a zone index is not supported";

// Why `host`, as SplitUrl or SplitFTPURL gives it, cannot be used; empty when
// it can. A host holding ":" came from brackets and must be an IPv6 address
// without a zone index ("%"); one holding "[" or "]" had brackets that did not
// close, held no IPv6 address, or were followed by something other than ":".
// Names and IPv4 addresses are not judged here: the lookup does that.
QByteArray HostLiteralError(const QByteArray& host);

// `host` as it stands in a URL, a "Host:" line or a CONNECT request: an IPv6
// address (any host holding ":") in brackets, anything else unchanged.
QByteArray BracketedHost(const QByteArray& host);

// BracketedHost(host) followed by ":" + port, unless `port` is empty or
// `defaultPort`: the "Host:" value (defaultPort "80" or "443") and, with an
// empty defaultPort, a CONNECT authority.
QByteArray HostAndPort(const QByteArray& host, const QByteArray& port, const QByteArray& defaultPort);

// Index at which the last occurrence of `what` in `in` begins, -1 when it does
// not occur (also for an empty `what`).
int LastPos(const QByteArray& what, const QByteArray& in);

// Decodes `text` up to (not including) its first "&": "%" followed by up to
// two characters becomes the byte HexToInt reads from them (0 when they are not
// hexadecimal), and both characters are skipped; "+" becomes a space. A "%" that
// is the last character is kept as it is.
QByteArray PercentDecode(const QByteArray& text);

// Leading part of `pathOrUrl` up to and including its last "/" or ":" before
// any "?"; empty when there is none.
QByteArray DirectoryPart(const QByteArray& pathOrUrl);

// The port a text names: decimal digits only, 1 to 65535; 0 for anything else.
int PortNumber(const QByteArray& text);

bool IsHexDigit(char c);
// 0-15 for a hexadecimal digit (either case); 0 for any other character.
int HexDigitValue(char c);
// Skips leading spaces, then reads hexadecimal digits; spaces and digits
// together use at most `maxCount` characters of `text`. Reading stops at the
// first other character (a NUL byte included), so `text` must hold `maxCount`
// readable bytes or end in a NUL. 0 when no digit was read. Values beyond 64
// bits wrap.
std::int64_t HexToInt(const char* text, int maxCount);

}  // namespace http
