#pragma once

#include <QByteArray>

namespace http {

// The MD4 digest (RFC 1320) of `data`: 16 bytes.
QByteArray Md4(const QByteArray& data);

}  // namespace http
