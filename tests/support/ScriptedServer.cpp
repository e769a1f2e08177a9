/*
 * Implements a scripted TCP server for byte-exact protocol tests such as HTTP. ScriptStep
 * factories build the steps, AddConnection hands a script to ScriptedSessions, and Serve runs it
 * for one connection. Everything read from the client is appended to received under the sessions
 * mutex. `consumed` tracks how much of it the Expect steps have matched, so bytes that arrive
 * early still satisfy later steps. A Relay step passes the rest of the connection to a loopback
 * port, forwarding both ways and recording the client side. Close, Reset and Relay end the script;
 * otherwise the server reads until the client closes.
 */
#include "tests/support/ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {

ScriptStep ScriptStep::SendBytes(QByteArray b) {
  ScriptStep step;
  step.kind = Send;
  step.bytes = std::move(b);
  return step;
}

ScriptStep ScriptStep::SendSplit(QByteArray b, std::vector<std::size_t> cuts, int pauseMs) {
  ScriptStep step = SendBytes(std::move(b));
  step.cuts = std::move(cuts);
  step.ms = pauseMs;
  return step;
}

ScriptStep ScriptStep::ExpectHead() {
  ScriptStep step;
  step.kind = ExpectRequestHead;
  return step;
}

ScriptStep ScriptStep::ExpectOneLine() {
  ScriptStep step;
  step.kind = ExpectLine;
  return step;
}

ScriptStep ScriptStep::Expect(std::size_t count) {
  ScriptStep step;
  step.kind = ExpectBytes;
  step.count = count;
  return step;
}

ScriptStep ScriptStep::Sleep(int ms) {
  ScriptStep step;
  step.kind = Delay;
  step.ms = ms;
  return step;
}

ScriptStep ScriptStep::CloseGracefully() {
  ScriptStep step;
  step.kind = Close;
  return step;
}

ScriptStep ScriptStep::ResetConnection() {
  ScriptStep step;
  step.kind = Reset;
  return step;
}

ScriptStep ScriptStep::RelayTo(int port) {
  ScriptStep step;
  step.kind = Relay;
  step.port = port;
  return step;
}

// The port is read when the step runs, from two received bytes at offset, big-endian; e.g. bytes
// 0x1F 0x90 give port 8080.
ScriptStep ScriptStep::RelayToRequestedPort(std::size_t offset) {
  ScriptStep step = RelayTo(0);
  step.portOffset = static_cast<int>(offset);
  return step;
}

// Status line, header lines, an optional Content-Length counted from body, a blank line, then the
// body; e.g. (200, "OK", "hi", {}, true) gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
QByteArray HttpResponse(int status, const QByteArray& reason, const QByteArray& body,
                        const std::vector<QByteArray>& headerLines, bool withLength) {
  QByteArray out = QByteArrayLiteral("HTTP/1.1 ") + QByteArray::number(status) + ' ' + reason + "\r\n";
  for (const QByteArray& line : headerLines) out += line + "\r\n";
  if (withLength) out += QByteArrayLiteral("Content-Length: ") + QByteArray::number(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

ScriptedServer::ScriptedServer() : m_sessions([this](Connection* connection) { Serve(connection); }) {}

ScriptedServer::~ScriptedServer() { m_sessions.Stop(); }

void ScriptedServer::AddConnection(std::vector<ScriptStep> steps) { m_sessions.AddScript(std::move(steps)); }

int ScriptedServer::ConnectionCount() const { return m_sessions.Count(); }

std::string ScriptedServer::Failures() const { return m_sessions.Failures(); }

bool ScriptedServer::WaitForConnections(int count, int waitMs) {
  return m_sessions.WaitForCount(count, waitMs);
}

// The lambda maps a null connection to empty bytes.
QByteArray ScriptedServer::Received(int connectionIndex, int waitMs) {
  return m_sessions.Inspect(connectionIndex, waitMs, [](const Connection* connection) {
    return connection ? connection->received : QByteArray();
  });
}

// True after one recv that got data; false on stop, time-out (reported through timedOut), end of
// stream or error.
bool ScriptedServer::ReadSome(Connection* connection, int timeoutMs, bool* timedOut) {
  for (;;) {
    if (!m_sessions.Acceptor().WaitReadable(connection->fd, timeoutMs, timedOut)) return false;
    char buffer[65536];
    const ssize_t n = ::recv(connection->fd, buffer, sizeof buffer, 0);
    // An interrupted recv waits again instead of failing.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    std::lock_guard<std::mutex> lock(m_sessions.Mutex());
    connection->received.append(buffer, n);
    return true;
  }
}

// MSG_NOSIGNAL turns a write to a closed client into an error return instead of SIGPIPE; a
// zero-byte send also counts as failure.
bool ScriptedServer::SendAll(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// A failed connect is noted and the relay returns, and Serve then still finishes the connection.
void ScriptedServer::Relay(Connection* connection, int port, std::size_t consumed) {
  const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    m_sessions.Note("relay: cannot connect to port " + std::to_string(port) + ": " + std::strerror(errno));
    if (target >= 0) ::close(target);
    return;
  }
  // Client bytes already received beyond what the Expect steps matched, e.g. a body sent along
  // with the head, are forwarded first.
  QByteArray early;
  {
    std::lock_guard<std::mutex> lock(m_sessions.Mutex());
    early = connection->received.mid(static_cast<qsizetype>(consumed));
  }
  // If this first forward fails, the client side counts as closed from the start, and only
  // target-to-client traffic goes on.
  bool clientOpen = SendAll(target, early.constData(), static_cast<std::size_t>(early.size()));
  bool targetOpen = true;
  while (clientOpen || targetOpen) {
    // A closed side gets fd -1, which poll ignores; the wake descriptor lets a stop interrupt the
    // wait.
    pollfd fds[3] = {{clientOpen ? connection->fd : -1, POLLIN, 0},
                     {targetOpen ? target : -1, POLLIN, 0},
                     {m_sessions.Acceptor().WakeFd(), POLLIN, 0}};
    const int rc = ::poll(fds, 3, ReadTimeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    // A poll error other than EINTR, or any event on the wake descriptor, ends the relay.
    if (rc < 0 || fds[2].revents) break;
    // A full ReadTimeoutMs with no traffic in either direction is noted as a failure.
    if (rc == 0) {
      m_sessions.Note("relay: nothing moved for " + std::to_string(ReadTimeoutMs) + " ms");
      break;
    }
    char buffer[65536];
    if (fds[0].revents) {
      const ssize_t n = ::recv(connection->fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        {
          std::lock_guard<std::mutex> lock(m_sessions.Mutex());
          connection->received.append(buffer, n);
        }
        SendAll(target, buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        clientOpen = false;
        ::shutdown(target, SHUT_WR);
      }
    }
    if (fds[1].revents) {
      const ssize_t n = ::recv(target, buffer, sizeof buffer, 0);
      if (n > 0) {
        SendAll(connection->fd, buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // The target's end reaches the client as a half-close, so the loop runs until both
        // directions are done.
        targetOpen = false;
        ::shutdown(connection->fd, SHUT_WR);
      }
    }
  }
  ::close(target);
}

void ScriptedServer::Serve(Connection* connection) {
  // finish closes this copy; connection->fd itself keeps its value.
  const int fd = connection->fd;
  // How much of connection->received the Expect steps have consumed.
  std::size_t consumed = 0;
  // Reads until found(received) gives the end offset of the expected part.
  auto expect = [&](auto found, const std::string& what) {
    for (;;) {
      std::size_t end = 0;
      {
        std::lock_guard<std::mutex> lock(m_sessions.Mutex());
        end = found(connection->received);
      }
      if (end != 0) {
        consumed = end;
        return true;
      }
      bool timedOut = false;
      if (!ReadSome(connection, ReadTimeoutMs, &timedOut)) {
        m_sessions.Note(what + (timedOut ? ": timed out" : ": connection ended first"));
        return false;
      }
    }
  };
  auto finish = [&] {
    ::close(fd);
    m_sessions.Finish(connection);
  };

  for (const ScriptStep& step : connection->script) {
    bool ok = true;
    switch (step.kind) {
      case ScriptStep::Send: {
        std::size_t from = 0;
        for (std::size_t cut : step.cuts) {
          // Cuts outside (from, size) are skipped. Once a piece fails, later pieces are not sent,
          // but the pauses still happen.
          if (cut <= from || cut >= static_cast<std::size_t>(step.bytes.size())) continue;
          ok = ok && SendAll(fd, step.bytes.constData() + from, cut - from);
          from = cut;
          std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
        }
        ok = ok && SendAll(fd, step.bytes.constData() + from, step.bytes.size() - from);
        if (!ok) m_sessions.Note("send failed: " + std::string(std::strerror(errno)));
        break;
      }
      case ScriptStep::ExpectRequestHead:
        ok = expect(
            [&](const QByteArray& got) {
              // The head ends at the first blank line after consumed; consumed moves past the
              // CRLFCRLF, leaving any body for later steps.
              const qsizetype at = got.indexOf("\r\n\r\n", static_cast<qsizetype>(consumed));
              return at < 0 ? std::size_t{0} : static_cast<std::size_t>(at + 4);
            },
            "request head");
        break;
      case ScriptStep::ExpectLine:
        ok = expect(
            [&](const QByteArray& got) {
              const qsizetype at = got.indexOf('\n', static_cast<qsizetype>(consumed));
              return at < 0 ? std::size_t{0} : static_cast<std::size_t>(at + 1);
            },
            "line");
        break;
      case ScriptStep::ExpectBytes:
        ok = expect(
            [&](const QByteArray& got) {
              // Counts from what earlier steps consumed; e.g. consumed 120 and count 30 waits
              // until 150 bytes have arrived.
              const std::size_t want = consumed + step.count;
              return static_cast<std::size_t>(got.size()) >= want ? want : std::size_t{0};
            },
            std::to_string(step.count) + " bytes");
        break;
      case ScriptStep::Delay:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
        break;
      case ScriptStep::Close: {
        ::shutdown(fd, SHUT_WR);
        bool timedOut = false;
        while (ReadSome(connection, ReadTimeoutMs, &timedOut)) {
        }
        if (timedOut) m_sessions.Note("client did not close after the server closed");
        finish();
        return;
      }
      case ScriptStep::Reset: {
        // A zero linger timeout makes the close in finish send a reset.
        linger value{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
        finish();
        return;
      }
      case ScriptStep::Relay: {
        int port = step.port;
        // When a port offset is set (RelayToRequestedPort), it replaces step.port; fewer than two
        // bytes at that offset give port 0.
        if (step.portOffset >= 0) {
          std::lock_guard<std::mutex> lock(m_sessions.Mutex());
          const QByteArray named = connection->received.mid(step.portOffset, 2);
          port = named.size() == 2 ? (std::uint8_t(named[0]) << 8) | std::uint8_t(named[1]) : 0;
        }
        // The relay takes over the rest of the connection, so no step after it runs.
        Relay(connection, port, consumed);
        finish();
        return;
      }
    }
    if (!ok) {
      finish();
      return;
    }
  }
  // After the last step, record until the client closes; a time-out is noted as a failure.
  bool timedOut = false;
  while (ReadSome(connection, ReadTimeoutMs, &timedOut)) {
  }
  if (timedOut) m_sessions.Note("client did not close the connection");
  finish();
}

}  // namespace testsupport
