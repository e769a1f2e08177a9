/*
 * Runs the CONNECT exchange of a proxy tunnel as a non-blocking setup step. Setup queues the
 * owner's request and flushes it with PushOutput, then passes received bytes to ReadAnswer.
 * ReadAnswer walks the response reader's events and asks the owner's answered hook for a verdict.
 * m_phase carries the state between calls: Send queues a fresh request and restarts the reader,
 * while Answer and SkipBody read on. m_kept marks a connection reused after an Again verdict, so
 * that its end outside an answer's header counts as lost rather than closed. Every failure goes
 * through Fail, which records a tunnel code and returns Failed.
 */
#include "http/HttpTunnelLayer.h"

#include <sys/uio.h>

#include <cerrno>

namespace http {

platform::TSocketLayer::TSetup THttpTunnelLayer::Setup() {
  for (;;) {
    // The Send phase runs once per CONNECT. Appending keeps any unsent bytes ahead of the new
    // request. Restarting the reader, with the header bound as both header and line limit, makes
    // each answer start from a clean state.
    if (m_phase == TPhase::Send) {
      m_output += m_hooks.request();
      THttpResponseReader::TLimits limits;
      limits.maxHeaderBytes = kMaxAnswerHeaderBytes;
      limits.maxLineLength = kMaxAnswerHeaderBytes;
      m_reader.Start(false, limits);
      m_header.clear();
      m_phase = TPhase::Answer;
    }
    if (!PushOutput()) {
      m_hooks.closed(errno);
      return Fail(kTunnelClosed);
    }
    // The buffer is sized to the header bound, but one read may hold less than a whole answer. The
    // loop reads again for as long as ReadAnswer asks for more.
    char buffer[kMaxAnswerHeaderBytes];
    iovec part{buffer, sizeof buffer};
    const ssize_t n = TSocketLayer::Receive(&part, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return m_output.isEmpty() ? TSetup::WantRead : TSetup::WantReadWrite;
      m_hooks.closed(errno);
      return Fail(kTunnelClosed);
    }
    if (n == 0) {
      // On a kept connection, an end outside an answer's header means the proxy dropped the
      // connection held for the next CONNECT, so setup asks for a new one. An end in the middle of
      // a header is an ordinary close.
      if (m_kept && !(m_reader.Begun() && m_reader.InHeader())) {
        m_hooks.lost();
        return Fail(kTunnelReconnect);
      }
      m_hooks.closed(0);
      return Fail(kTunnelClosed);
    }
    m_hooks.activity();
    const TSetup step = ReadAnswer(buffer, n);
    // WantRead means read on, so the loop goes round again, passing through the Send phase if the
    // answer ended. Done and Failed end setup.
    if (step != TSetup::WantRead) return step;
  }
}

platform::TSocketLayer::TSetup THttpTunnelLayer::ReadAnswer(const char* data, std::int64_t len) {
  using TEvent = THttpResponseReader::TEvent;
  // pos advances by what the reader consumed, so one buffer can yield several events, such as the
  // status line, the header lines and the header end of one answer.
  std::int64_t pos = 0;
  for (;;) {
    std::int64_t used = 0;
    const TEvent event = m_reader.Next(data + pos, len - pos, &used);
    pos += used;
    switch (event) {
      case TEvent::NeedMore:
        return TSetup::WantRead;
      case TEvent::FirstLine:
      case TEvent::HeaderLine:
        m_header.append(m_reader.Line().trimmed());
        break;
      case TEvent::Body:
        break;  // the body of a 407 whose connection carries the next CONNECT: dropped
      case TEvent::DocumentEnd:
        // Nothing the proxy sent after that body belongs to the next answer.
        m_phase = TPhase::Send;
        return TSetup::WantRead;
      case TEvent::TooLarge:
        m_hooks.tooLarge();
        return Fail(kTunnelRefused);
      // These events also end the header. Their line is kept so that the owner sees it.
      case TEvent::HeaderlessBody:
      case TEvent::InterimEnd:
      case TEvent::Malformed:
        m_header.append(m_reader.Line().trimmed());
        [[fallthrough]];
      case TEvent::HeaderEnd: {
        m_kept = false;
        switch (m_hooks.answered(m_header, m_reader)) {
          case TVerdict::Open:
            // What follows a grant is never part of the tunnel.
            return TSetup::Done;
          case TVerdict::Refused:
            return Fail(kTunnelRefused);
          case TVerdict::Reconnect:
            return Fail(kTunnelReconnect);
          case TVerdict::Again:
            m_kept = true;
            // Only an answer whose header ended normally with length framing has a body to read
            // past on this connection. For any other event or framing, the next CONNECT is sent at
            // once.
            if (event != TEvent::HeaderEnd || m_reader.Framing() != THttpResponseReader::TFraming::Length) {
              m_phase = TPhase::Send;
              return TSetup::WantRead;
            }
            m_phase = TPhase::SkipBody;
            break;
        }
        break;
      }
    }
  }
}

// Sends until m_output is empty or the socket would block. It returns false only on a real send
// error, leaving errno for the closed hook. Sent bytes are removed from the front, so a later call
// resumes where this one stopped.
bool THttpTunnelLayer::PushOutput() {
  while (!m_output.isEmpty()) {
    const ssize_t n = TSocketLayer::Send(m_output.constData(), static_cast<std::size_t>(m_output.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    m_output.remove(0, n);
  }
  return true;
}

platform::TSocketLayer::TSetup THttpTunnelLayer::Fail(int code) {
  SetError(code);
  return TSetup::Failed;
}

}  // namespace http
