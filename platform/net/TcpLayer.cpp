/*
 * Maps the layer interface onto the connected descriptor with plain socket calls, whose results
 * and errno pass through unchanged.
 */
#include "platform/net/TcpLayer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace platform {

// MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of a SIGPIPE that would end the
// process.
ssize_t TTcpLayer::Send(const char* data, std::size_t len) { return ::send(m_fd, data, len, MSG_NOSIGNAL); }

ssize_t TTcpLayer::Receive(iovec* parts, int count) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<std::size_t>(count);
  return ::recvmsg(m_fd, &message, 0);
}

TSocketLayer::TPeek TTcpLayer::Peek() {
  char probe;
  const ssize_t n = ::recv(m_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return TPeek::Data;
  if (n == 0) return TPeek::Ended;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return TPeek::Nothing;
  SetError(errno);
  return TPeek::Failed;
}

}  // namespace platform
