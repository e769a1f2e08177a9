/*
 * Supplies the default behaviour of a layer: each byte call and query is passed to the layer
 * below, so a subclass overrides only what it changes. With no layer below, Send and Receive fail
 * with ENOTCONN, and the queries answer false or Nothing.
 */
#include "platform/net/SocketLayer.h"

#include <cerrno>

#include "platform/net/WSocket.h"

namespace platform {

TSocketLayer::~TSocketLayer() = default;

QByteArray TSocketLayer::ErrorText() const { return WSocketErrorDesc(m_error); }

ssize_t TSocketLayer::Send(const char* data, std::size_t len) {
  if (!m_below) {
    errno = ENOTCONN;
    return -1;
  }
  return m_below->Send(data, len);
}

ssize_t TSocketLayer::Receive(iovec* parts, int count) {
  if (!m_below) {
    errno = ENOTCONN;
    return -1;
  }
  return m_below->Receive(parts, count);
}

TSocketLayer::TPeek TSocketLayer::Peek() {
  if (!m_below) return TPeek::Nothing;
  const TPeek peek = m_below->Peek();
  // The lower layer's code is copied so that Error() on this layer explains the Failed it passes
  // up.
  if (peek == TPeek::Failed) m_error = m_below->Error();
  return peek;
}

bool TSocketLayer::HasPending() const { return m_below && m_below->HasPending(); }

bool TSocketLayer::EndedBehindData() const { return m_below && m_below->EndedBehindData(); }

void TSocketLayer::Shutdown() {
  if (m_below) m_below->Shutdown();
}

bool TSocketLayer::CarriesRawBytes() const { return m_below && m_below->CarriesRawBytes(); }

}  // namespace platform
