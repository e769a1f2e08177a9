#include "app/DownloadScheme.h"

namespace app {

DownloadScheme SchemeOfUrl(const QByteArray& url) {
  if (url.left(7).toUpper() == "HTTP://") return DownloadScheme::Http;
  if (url.left(6).toUpper() == "FTP://") return DownloadScheme::Ftp;
  return DownloadScheme::Unsupported;
}

int SchemePrefixLength(DownloadScheme scheme) {
  switch (scheme) {
    case DownloadScheme::Http:
      return 7;
    case DownloadScheme::Ftp:
      return 6;
    case DownloadScheme::Unsupported:
      break;
  }
  // Unsupported has no prefix, so nothing is stripped.
  return 0;
}

}  // namespace app
