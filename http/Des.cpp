/*
 * Spreads a 7-byte key into the 8-byte DES form and encrypts one block with nettle. Both functions
 * throw std::invalid_argument on wrong sizes.
 */
#include "http/Des.h"

#include <nettle/des.h>

#include <stdexcept>

namespace http {

QByteArray DesKeyFrom56(const QByteArray& key7) {
  if (key7.size() != 7) throw std::invalid_argument("a 56-bit DES key has 7 bytes");
  const auto* k = reinterpret_cast<const unsigned char*>(key7.constData());
  // Each byte takes the next seven key bits in its top seven bits. Byte 1, for example, is the
  // last bit of k[0] followed by the first six bits of k[1]; its lowest bit is left for parity.
  unsigned char spread[8] = {
      k[0],
      static_cast<unsigned char>((k[0] << 7) | (k[1] >> 1)),
      static_cast<unsigned char>((k[1] << 6) | (k[2] >> 2)),
      static_cast<unsigned char>((k[2] << 5) | (k[3] >> 3)),
      static_cast<unsigned char>((k[3] << 4) | (k[4] >> 4)),
      static_cast<unsigned char>((k[4] << 3) | (k[5] >> 5)),
      static_cast<unsigned char>((k[5] << 2) | (k[6] >> 6)),
      static_cast<unsigned char>(k[6] << 1),
  };
  QByteArray key(8, '\0');
  // des_fix_parity copies the spread bytes into `key`, setting each lowest bit so that every byte
  // has odd parity.
  des_fix_parity(sizeof spread, reinterpret_cast<uint8_t*>(key.data()), spread);
  return key;
}

QByteArray DesEncryptBlock(const QByteArray& key7, const QByteArray& block) {
  if (block.size() != DES_BLOCK_SIZE) throw std::invalid_argument("a DES block has 8 bytes");
  const QByteArray key = DesKeyFrom56(key7);
  des_ctx context;
  // A weak key still gives its schedule; the password decides the key, so it
  // is used whatever it is.
  des_set_key(&context, reinterpret_cast<const uint8_t*>(key.constData()));
  QByteArray out(DES_BLOCK_SIZE, '\0');
  des_encrypt(&context, DES_BLOCK_SIZE, reinterpret_cast<uint8_t*>(out.data()),
              reinterpret_cast<const uint8_t*>(block.constData()));
  return out;
}

}  // namespace http
