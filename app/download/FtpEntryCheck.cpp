/*
 * Gives the first reason an FTP entry cannot go to a server. It checks each URL part for a line
 * break or NUL, then the proxy host, then the host literal.
 */
#include "app/download/FtpEntryCheck.h"

#include "ftp/FtpText.h"
#include "http/Url.h"

namespace app {

QByteArray FtpEntryProblem(const FtpUrlParts& parts, const QByteArray& proxyHost) {
  // The table holds references, so each part is tested in place, and the first part that fails
  // names itself in the message.
  const struct {
    const char* what;
    const QByteArray& text;
  } checked[] = {
      {"user name", parts.userName}, {"password", parts.passWord},     {"host", parts.hostName},
      {"port", parts.port},          {"directory", parts.hostDirName}, {"file name", parts.hostFileName},
  };
  for (const auto& part : checked) {
    if (ftp::HoldsLineBreakOrNul(part.text))
      return QByteArray("Invalid URL: its ") + part.what + " holds a line break or NUL byte.";
  }
  if (ftp::HoldsLineBreakOrNul(proxyHost))
    return "Invalid FTP proxy host: it holds a line break or NUL byte.";
  // A host from brackets that holds no usable IPv6 address never reaches the lookup.
  const QByteArray hostError = http::HostLiteralError(parts.hostName);
  if (!hostError.isEmpty()) return "Invalid URL: " + hostError + ".";
  return QByteArray();
}

}  // namespace app
