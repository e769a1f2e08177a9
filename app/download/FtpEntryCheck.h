#pragma once

#include <QByteArray>

#include "app/download/FtpUrl.h"

namespace app {

// Why the parts of an FTP entry cannot go to a server, or an empty text when
// they can: a CR, LF or NUL in any part that becomes a command argument
// (user, password, host and port, directory, file name) would let the URL
// write commands of its own. `proxyHost` is the FTP proxy in use, empty
// without one.
QByteArray FtpEntryProblem(const FtpUrlParts& parts, const QByteArray& proxyHost);

}  // namespace app
