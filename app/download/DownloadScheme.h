#pragma once

#include <QByteArray>

namespace app {

// Which download path a URL takes. Decided once per item, from the decoded URL;
// every other place that needs the kind of the item asks the driver.
enum class DownloadScheme { Unsupported, Http, Https, Ftp };

// The scheme of `url` by its first characters, letters folded to upper case:
// "HTTP://", "FTP://", and "HTTPS://" when `httpsEnabled` (the HTTPS setting);
// anything else is unsupported.
DownloadScheme SchemeOfUrl(const QByteArray& url, bool httpsEnabled = false);

// Whether the item goes through the HTTP client (http and https).
bool IsHttpScheme(DownloadScheme scheme);

// The length of the scheme with its "://" (0 when unsupported).
int SchemePrefixLength(DownloadScheme scheme);

}  // namespace app
