// Arbitrary bytes as a URL for SplitUrl: a host that HostLiteralError lets
// pass and that holds ":" is an IPv6 address, and what HostAndPort composes
// from a usable host and port splits back into the same two.
#include <QByteArray>

#include <cstddef>
#include <cstdint>

#include "http/Url.h"
#include "platform/net/AddressList.h"

namespace {

bool HoldsAnyOf(const QByteArray& text, const char* bytes) {
  for (const char* b = bytes; *b != '\0'; ++b) {
    if (text.contains(*b)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const QByteArray url(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const http::TUrlParts parts = http::SplitUrl(url, "/base/x.html");
  const bool usable = http::HostLiteralError(parts.host).isEmpty();
  if (usable && parts.host.contains(':') && !platform::IsIpv6Literal(parts.host)) __builtin_trap();
  if (usable && HoldsAnyOf(parts.host, "[]")) __builtin_trap();

  // The round trip, for a host and port that a URL can carry as they are.
  const bool hostFits = usable && (parts.host.contains(':') || !HoldsAnyOf(parts.host, "/?@"));
  const bool portFits = !HoldsAnyOf(parts.port, "/?@:");
  if (hostFits && portFits) {
    const QByteArray authority = http::HostAndPort(parts.host, parts.port, QByteArray());
    const http::TUrlParts back = http::SplitUrl("http://" + authority + "/p");
    if (back.host != parts.host || back.port != parts.port || back.path != "/p") __builtin_trap();
  }
  return 0;
}
