#pragma once

#include <QByteArray>

namespace platform {

// The name of this machine as the system gives it; empty when it cannot.
QByteArray LocalHostName();

}  // namespace platform
