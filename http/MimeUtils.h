#pragma once

#include <QByteArray>

#include <optional>

namespace http {

// Standard Base64 (RFC 4648) with "=" padding.
QByteArray EncodeBase64(const QByteArray& data);

// The bytes of a standard Base64 text; nullopt when `text` is not one
// (a character outside the alphabet, a wrong length or misplaced padding).
std::optional<QByteArray> DecodeBase64(const QByteArray& text);

}  // namespace http
