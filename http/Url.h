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

// Splits `url` into its parts. The incoming value of `path` is the base path
// against which "./" and "../" URLs are resolved; every output is cleared
// first. A URL without a scheme but starting with "/" or "http:" gets protocol
// "http"; so does one whose text before "://" is not a valid scheme name.
void SplitUrl(const QByteArray& url, QByteArray& protocol, QByteArray& user, QByteArray& password,
              QByteArray& host, QByteArray& port, QByteArray& path);

// The same with a struct; `basePath` resolves relative URLs.
TUrlParts SplitUrl(const QByteArray& url, const QByteArray& basePath = QByteArray());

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
