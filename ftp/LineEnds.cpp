/*
 * Turns received CR LF pairs into LF with one flag carried between blocks, so a CR whose LF
 * arrives in the next block is still dropped, and Finish gives back a CR that never got its
 * follower.
 */
#include "ftp/LineEnds.h"

#include <cstring>

namespace ftp {

void TCrLfToLf::Convert(const char* data, std::int64_t len, QByteArray& out) {
  // One byte beyond `len` leaves room for a CR held from the previous block that turns out not to
  // precede LF.
  out.resize(static_cast<qsizetype>(len) + 1);
  char* to = out.data();
  const char* from = data;
  const char* const end = data + len;
  if (m_heldCr && from < end) {
    if (*from != '\n') *to++ = '\r';
    m_heldCr = false;
  }
  while (from < end) {
    const char* cr = static_cast<const char*>(std::memchr(from, '\r', static_cast<size_t>(end - from)));
    const char* stop = cr ? cr : end;
    std::memcpy(to, from, static_cast<size_t>(stop - from));
    to += stop - from;
    if (!cr) break;
    // A CR that ends the block is not written yet: the next Convert or Finish decides it.
    if (cr + 1 == end) {
      m_heldCr = true;
      from = end;
    } else {
      if (cr[1] != '\n') *to++ = '\r';
      from = cr + 1;
    }
  }
  out.resize(to - out.data());
}

QByteArray TCrLfToLf::Finish() {
  const bool held = m_heldCr;
  m_heldCr = false;
  return held ? QByteArray("\r") : QByteArray();
}

}  // namespace ftp
