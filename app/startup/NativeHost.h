#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace app {

// Hands an encoded command line to the running copy, starting one when none
// runs; empty on success, else why it could not.
using HandOverFunction = std::function<QString(const QByteArray& message)>;

// The native messaging host: reads the extension's messages from `inFd` (each
// a 32-bit length in native byte order, then that many bytes of UTF-8 JSON, at
// most 1 MiB), hands each link over with `handOver`, and answers each message
// on `outFd` in the same framing with {"ok":true} or {"ok":false,"error":...}.
// Nothing else is written to `outFd`. Returns the exit status once the input
// ends: 0 at the end of a message, 1 when it ends inside one, when a length is
// over the limit (answered, then no more is read) or an answer cannot be written.
int RunNativeHost(int inFd, int outFd, const QString& workingDir, const HandOverFunction& handOver);

}  // namespace app
