/*
 * Computes a one-shot MD4 with Nettle: the whole input goes through a single update, and the
 * digest is written into a zero-filled array of MD4_DIGEST_SIZE bytes.
 */
#include "http/Md4.h"

#include <nettle/md4.h>

namespace http {

QByteArray Md4(const QByteArray& data) {
  md4_ctx context;
  md4_init(&context);
  md4_update(&context, static_cast<size_t>(data.size()), reinterpret_cast<const uint8_t*>(data.constData()));
  QByteArray digest(MD4_DIGEST_SIZE, '\0');
  md4_digest(&context, MD4_DIGEST_SIZE, reinterpret_cast<uint8_t*>(digest.data()));
  return digest;
}

}  // namespace http
