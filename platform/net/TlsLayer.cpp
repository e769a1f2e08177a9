/*
 * Maps TlsSession's results onto the layer interface. Setup starts the session on its first call
 * and then drives the handshake. Send, Receive and Peek turn the session's Io outcomes into the
 * byte counts, errno values and TPeek results the socket expects from every layer. A session
 * wanting more I/O becomes EAGAIN or EWOULDBLOCK, and a close from the peer becomes the end of the
 * stream.
 */
#include "platform/net/TlsLayer.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstdint>

#include "platform/net/TlsSession.h"

namespace platform {

TTlsLayer::TTlsLayer(int fd, const QByteArray& host) : m_fd(fd), m_host(host) {}

TTlsLayer::~TTlsLayer() = default;

TSocketLayer::TSetup TTlsLayer::Setup() {
  // The session is created once; later calls only resume the handshake after the readiness it
  // waited for has come.
  if (!m_session) {
    m_session = std::make_unique<TlsSession>();
    if (const int error = m_session->Start(m_fd, m_host)) {
      SetError(error);
      return TSetup::Failed;
    }
  }
  switch (m_session->Handshake()) {
    case TlsSession::Io::Ok:
      return TSetup::Done;
    case TlsSession::Io::WantRead:
      return TSetup::WantRead;
    case TlsSession::Io::WantWrite:
      return TSetup::WantWrite;
    case TlsSession::Io::Closed:
      SetError(kTlsProtocolError);
      return TSetup::Failed;
    case TlsSession::Io::Failed:
      break;
  }
  SetError(m_session->Error());
  return TSetup::Failed;
}

ssize_t TTlsLayer::Send(const char* data, std::size_t len) {
  if (!m_session) {
    errno = ENOTCONN;
    return -1;
  }
  std::size_t done = 0;
  switch (m_session->Write(data, len, &done)) {
    case TlsSession::Io::Ok:
      return static_cast<ssize_t>(done);
    case TlsSession::Io::WantRead:
    // Either want becomes EAGAIN, so the caller waits and retries as it would after a full socket
    // buffer.
    case TlsSession::Io::WantWrite:
      errno = EAGAIN;
      return -1;
    case TlsSession::Io::Closed:
      errno = EPIPE;
      return -1;
    case TlsSession::Io::Failed:
      break;
  }
  errno = m_session->Error();
  return -1;
}

ssize_t TTlsLayer::Receive(iovec* parts, int count) {
  if (!m_session) {
    errno = ENOTCONN;
    return -1;
  }
  std::int64_t total = 0;
  TlsSession::Io io = TlsSession::Io::Ok;
  // Fills each part in turn until it is full or the session stops answering Ok; the first result
  // other than Ok ends both loops.
  for (int i = 0; i < count && io == TlsSession::Io::Ok; ++i) {
    auto* at = static_cast<char*>(parts[i].iov_base);
    std::size_t left = parts[i].iov_len;
    while (left > 0) {
      std::size_t done = 0;
      io = m_session->Read(at, left, &done);
      if (io != TlsSession::Io::Ok) break;
      at += done;
      left -= done;
      total += static_cast<std::int64_t>(done);
    }
  }
  // Bytes already read are returned first, whatever result stopped the loop.
  if (total > 0) {
    // close_notify came behind the data: the stream ends here even if the
    // peer keeps the TCP connection open, when no readable event would come to say so.
    if (io == TlsSession::Io::Closed) m_endedBehindData = true;
    return static_cast<ssize_t>(total);
  }
  switch (io) {
    case TlsSession::Io::Closed:
      return 0;
    case TlsSession::Io::Failed:
      errno = m_session->Error();
      return -1;
    // With nothing read, WantRead or WantWrite is reported as a would-block.
    default:
      errno = EWOULDBLOCK;
      return -1;
  }
}

TSocketLayer::TPeek TTlsLayer::Peek() {
  if (!m_session) return TPeek::Nothing;
  switch (m_session->Peek()) {
    case TlsSession::Io::Closed:
      return TPeek::Ended;
    case TlsSession::Io::Failed:
      SetError(m_session->Error());
      return TPeek::Failed;
    case TlsSession::Io::Ok:
      return TPeek::Data;
    default:
      return TPeek::Nothing;
  }
}

bool TTlsLayer::HasPending() const { return m_session && m_session->HasPending(); }

void TTlsLayer::Shutdown() {
  if (m_session) m_session->Shutdown();
}

}  // namespace platform
