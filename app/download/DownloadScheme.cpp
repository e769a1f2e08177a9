/*
 * Classifies a URL by its prefix, with letters folded to upper case, and gives each scheme's
 * prefix length, so a caller can cut the scheme off the URL it classified.
 */
#include "app/download/DownloadScheme.h"

namespace app {

DownloadScheme SchemeOfUrl(const QByteArray& url, bool httpsEnabled) {
  if (url.left(7).toUpper() == "HTTP://") return DownloadScheme::Http;
  if (httpsEnabled && url.left(8).toUpper() == "HTTPS://") return DownloadScheme::Https;
  if (url.left(6).toUpper() == "FTP://") return DownloadScheme::Ftp;
  return DownloadScheme::Unsupported;
}

int SchemePrefixLength(DownloadScheme scheme) {
  switch (scheme) {
    case DownloadScheme::Http:
      return 7;
    case DownloadScheme::Https:
      return 8;
    case DownloadScheme::Ftp:
      return 6;
    case DownloadScheme::Unsupported:
      break;
  }
  return 0;
}

bool IsHttpScheme(DownloadScheme scheme) {
  return scheme == DownloadScheme::Http || scheme == DownloadScheme::Https;
}

}  // namespace app
