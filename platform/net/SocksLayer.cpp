/*
 * Runs a SocksNegotiation over the layers below during Setup. It sends each request through the
 * lower Send and reads each reply only up to the length the negotiation wants. It reports Done
 * once the proxy grants the connection. Unsent request bytes stay in m_output between calls, so a
 * Setup that stopped because the socket would block resumes where it stopped. A failure stores a
 * code and a text, which Error and ErrorText report.
 */
#include "platform/net/SocksLayer.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "platform/net/WSocket.h"

namespace platform {

TSocketLayer::TSetup TSocksLayer::Setup() {
  // After the first call this is usually empty, because the loop below takes each new request as
  // soon as its reply is fed; what is left to send is m_output.
  m_output += m_negotiation.TakeOutput();
  if (!PushOutput()) return Fail(Error(), m_errorText);
  char buffer[SocksNegotiation::kMaxReplySize];
  while (!m_negotiation.Done()) {
    // For a SOCKS 5 reply head this asks for 4 bytes; the buffer holds the longest reply, so the
    // min never cuts a wanted length short.
    iovec part{buffer, std::min(m_negotiation.BytesWanted(), sizeof buffer)};
    const ssize_t n = TSocketLayer::Receive(&part, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return m_output.isEmpty() ? TSetup::WantRead : TSetup::WantReadWrite;
      const int error = errno;
      return Fail(error, WSocketErrorDesc(error));
    }
    if (n == 0) {
      // An end of stream before the grant becomes kSocksProxyClosed, which the Granted check below
      // reports.
      m_negotiation.FailClosed();
      break;
    }
    m_negotiation.Feed(buffer, static_cast<std::size_t>(n));
    if (m_negotiation.Done()) break;
    m_output += m_negotiation.TakeOutput();
    if (!PushOutput()) return Fail(Error(), m_errorText);
  }
  if (!m_negotiation.Granted()) return Fail(m_negotiation.Error(), m_negotiation.ErrorText());
  return TSetup::Done;
}

bool TSocksLayer::PushOutput() {
  while (!m_output.isEmpty()) {
    const ssize_t n = TSocketLayer::Send(m_output.constData(), static_cast<std::size_t>(m_output.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      SetError(errno);
      m_errorText = WSocketErrorDesc(errno);
      return false;
    }
    // A partial send drops only the bytes taken, and the loop retries the rest until the socket
    // would block.
    m_output.remove(0, n);
  }
  return true;
}

TSocketLayer::TSetup TSocksLayer::Fail(int code, const QByteArray& text) {
  SetError(code);
  m_errorText = text;
  return TSetup::Failed;
}

bool SocksProxyResolvesNames(const QByteArray& socksServer, const QByteArray& socksLevel) {
  return !socksServer.isEmpty() && socksLevel == "4A";
}

SocksProtocol SocksProtocolOfLevel(const QByteArray& socksLevel) {
  return socksLevel == "4"    ? SocksProtocol::Socks4
         : socksLevel == "4A" ? SocksProtocol::Socks4A
                              : SocksProtocol::Socks5;
}

}  // namespace platform
