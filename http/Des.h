#pragma once

#include <QByteArray>

namespace http {

// The 8-byte DES key (FIPS 46) that carries the 56 bits of `key7` (7 bytes,
// most significant bit first), seven bits per byte with odd parity in the
// lowest bit.
QByteArray DesKeyFrom56(const QByteArray& key7);

// One 8-byte block encrypted with DES in ECB mode under the 56-bit key given
// as 7 bytes. `key7` must hold 7 bytes and `block` 8.
QByteArray DesEncryptBlock(const QByteArray& key7, const QByteArray& block);

}  // namespace http
