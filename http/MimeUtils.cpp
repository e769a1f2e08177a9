/*
 * Wraps Qt's Base64 codec. Decoding aborts on any error, so a malformed text yields nullopt rather
 * than partially decoded bytes.
 */
#include "http/MimeUtils.h"

namespace http {

QByteArray EncodeBase64(const QByteArray& data) { return data.toBase64(); }

std::optional<QByteArray> DecodeBase64(const QByteArray& text) {
  const QByteArray::FromBase64Result result =
      QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  return result.decoded;
}

}  // namespace http
