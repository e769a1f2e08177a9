/*
 * Implements the scripted FTP server. The FtpStep factories each build one step, scripts go to a
 * ScriptedSessions object, and that object hands each Session to Serve. Serve runs the steps in
 * order, appending what the client sends to controlBytes and dataBytes under the sessions mutex,
 * so test threads can read them through Inspect meanwhile. A data connection is either accepted on
 * a per-session listener (passive) or dialled to the last PORT address (active). A failed step, or
 * the end of the script, ends the session through finish, which closes all three descriptors and
 * reports it finished.
 */
#include "tests/support/ScriptedFtpServer.h"

#include <QList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

// Builds an IPv4 socket address from a dotted address and a host-order port; the port is stored in
// network order by htons.
sockaddr_in Loopback(const QByteArray& address, int port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.constData(), &out.sin_addr);
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return out;
}

// A write failed because the client has closed: that ends the script
// quietly, as the client's own outcome tells whether it should have.
bool PeerGone() { return errno == EPIPE || errno == ECONNRESET; }

// Setting fd to -1 makes a second call harmless, e.g. finish after CloseData already closed the
// data socket.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// SO_LINGER on with a zero timeout makes the close discard unsent data and send a reset instead of
// an orderly FIN.
void ResetFd(int& fd) {
  if (fd < 0) return;
  linger value{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
  CloseFd(fd);
}

}  // namespace

FtpStep FtpStep::Send(QByteArray b) {
  FtpStep step;
  step.kind = Reply;
  step.bytes = std::move(b);
  return step;
}

// The cut offsets split the write into pieces with a pause after each, so the client receives the
// bytes in fragments.
FtpStep FtpStep::SendSplit(QByteArray b, std::vector<std::size_t> cuts, int pauseMs) {
  FtpStep step = Send(std::move(b));
  step.cuts = std::move(cuts);
  step.ms = pauseMs;
  return step;
}

FtpStep FtpStep::Expect() {
  FtpStep step;
  step.kind = ExpectCommand;
  return step;
}

FtpStep FtpStep::Sleep(int ms) {
  FtpStep step;
  step.kind = Delay;
  step.ms = ms;
  return step;
}

FtpStep FtpStep::Close() {
  FtpStep step;
  step.kind = CloseControl;
  return step;
}

FtpStep FtpStep::Reset() {
  FtpStep step;
  step.kind = ResetControl;
  return step;
}

FtpStep FtpStep::CloseControlOnly() {
  FtpStep step;
  step.kind = CloseControlKeepData;
  return step;
}

FtpStep FtpStep::ResetControlOnly() {
  FtpStep step;
  step.kind = ResetControlKeepData;
  return step;
}

FtpStep FtpStep::Listen() {
  FtpStep step;
  step.kind = ListenData;
  return step;
}

FtpStep FtpStep::Accept() {
  FtpStep step;
  step.kind = AcceptData;
  return step;
}

FtpStep FtpStep::Connect(QByteArray fromAddress) {
  FtpStep step;
  step.kind = ConnectData;
  step.address = std::move(fromAddress);
  return step;
}

// Reuses SendSplit's fields and changes only the kind, so Serve writes to the data connection
// instead of the control one.
FtpStep FtpStep::Data(QByteArray b, std::vector<std::size_t> cuts, int pauseMs) {
  FtpStep step = SendSplit(std::move(b), std::move(cuts), pauseMs);
  step.kind = SendData;
  return step;
}

FtpStep FtpStep::ReadAllData() {
  FtpStep step;
  step.kind = ReadData;
  return step;
}

FtpStep FtpStep::CloseDataConnection() {
  FtpStep step;
  step.kind = CloseData;
  return step;
}

FtpStep FtpStep::ResetDataConnection() {
  FtpStep step;
  step.kind = ResetData;
  return step;
}

// The client's USER and PASS lines are consumed by Expect without checking their content.
std::vector<FtpStep> FtpWelcomeAndLogin() {
  return {FtpStep::Send("220 Scripted FTP ready\r\n"), FtpStep::Expect(),
          FtpStep::Send("331 Password please\r\n"), FtpStep::Expect(), FtpStep::Send("230 Logged in\r\n")};
}

// The left vector is taken by value, so a temporary on the left is moved in and extended.
std::vector<FtpStep> operator+(std::vector<FtpStep> steps, const std::vector<FtpStep>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// Serve runs each session's script through this callback.
ScriptedFtpServer::ScriptedFtpServer() : m_sessions([this](Session* session) { Serve(session); }) {}

ScriptedFtpServer::~ScriptedFtpServer() { m_sessions.Stop(); }

void ScriptedFtpServer::AddConnection(std::vector<FtpStep> steps) { m_sessions.AddScript(std::move(steps)); }

int ScriptedFtpServer::ConnectionCount() const { return m_sessions.Count(); }

std::string ScriptedFtpServer::Failures() const { return m_sessions.Failures(); }

bool ScriptedFtpServer::WaitForConnections(int count, int waitMs) {
  return m_sessions.WaitForCount(count, waitMs);
}

// The lambda maps a null session to empty bytes.
QByteArray ScriptedFtpServer::ControlBytes(int index, int waitMs) {
  return m_sessions.Inspect(
      index, waitMs, [](const Session* session) { return session ? session->controlBytes : QByteArray(); });
}

QByteArray ScriptedFtpServer::DataBytes(int index, int waitMs) {
  return m_sessions.Inspect(
      index, waitMs, [](const Session* session) { return session ? session->dataBytes : QByteArray(); });
}

// Splits on LF and drops a trailing CR and empty lines; e.g. "USER a\r\nPASS b\r\n" gives {"USER
// a", "PASS b"}.
std::vector<QByteArray> ScriptedFtpServer::Commands(int index, int waitMs) {
  std::vector<QByteArray> out;
  for (QByteArray line : ControlBytes(index, waitMs).split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    if (!line.isEmpty()) out.push_back(line);
  }
  return out;
}

void ScriptedFtpServer::Serve(Session* session) {
  // Waits until fd is readable (or, listening, has a connection); false on
  // stop or time-out (noted as `what`).
  auto wait = [&](int fd, const std::string& what) {
    // timedOut distinguishes a time-out from a stop; only time-outs are noted as failures.
    bool timedOut = false;
    const bool ready = m_sessions.Acceptor().WaitReadable(fd, ReadTimeoutMs, &timedOut);
    if (timedOut) m_sessions.Note(what + ": timed out");
    return ready;
  };
  // One read into `into`; false at end of stream, error, stop or time-out.
  auto readSome = [&](int fd, QByteArray Session::*into, const std::string& what) {
    if (!wait(fd, what)) return false;
    char buffer[65536];
    ssize_t n;
    // recv is retried when a signal interrupts it; 0 (client closed) or any other error makes the
    // read fail.
    do {
      n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    // The lock is needed because test threads read these arrays through Inspect while Serve runs.
    std::lock_guard<std::mutex> lock(m_sessions.Mutex());
    (session->*into).append(buffer, n);
    return true;
  };
  // `from` is shared with the inner write, so each piece continues where the previous one stopped.
  auto sendAll = [&](int fd, const QByteArray& bytes, const std::vector<std::size_t>& cuts, int pauseMs) {
    std::size_t from = 0;
    auto write = [&](std::size_t to) {
      while (from < to) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which PeerGone then recognises.
        const ssize_t n = ::send(fd, bytes.constData() + from, to - from, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        from += static_cast<std::size_t>(n);
      }
      return true;
    };
    for (std::size_t cut : cuts) {
      // Cuts at or before what was already sent, or at or past the end, are skipped. E.g. 10 bytes
      // with cuts {4, 4, 12}: write 4, pause once, then write the last 6.
      if (cut <= from || cut >= static_cast<std::size_t>(bytes.size())) continue;
      if (!write(cut)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return write(static_cast<std::size_t>(bytes.size()));
  };
  auto finish = [&] {
    CloseFd(session->data);
    CloseFd(session->listener);
    CloseFd(session->fd);
    m_sessions.Finish(session);
  };

  // Lines are searched from this offset, so commands the client sent early satisfy later Expect
  // steps without another read.
  std::size_t consumed = 0;  // control bytes the Expect steps have taken
  for (const FtpStep& step : session->script) {
    bool ok = true;
    switch (step.kind) {
      case FtpStep::Reply: {
        QByteArray bytes = step.bytes;
        const int p = session->listenPort;
        // High byte, then low: e.g. listenPort 40123 gives "156,187" (156*256+187). Before any
        // ListenData, listenPort is 0 and gives "0,0".
        bytes.replace("{port}", QByteArray::number(p >> 8) + ',' + QByteArray::number(p & 0xFF));
        ok = sendAll(session->fd, bytes, step.cuts, step.ms);
        // A failed write to a client that has closed ends the session without a note.
        if (!ok && !PeerGone()) m_sessions.Note("control send failed: " + std::string(std::strerror(errno)));
        break;
      }
      case FtpStep::ExpectCommand:
        for (;;) {
          qsizetype at;
          {
            std::lock_guard<std::mutex> lock(m_sessions.Mutex());
            // Only bytes past consumed are searched, and under the mutex because readSome appends
            // to the same array.
            at = session->controlBytes.indexOf('\n', static_cast<qsizetype>(consumed));
          }
          if (at >= 0) {
            consumed = static_cast<std::size_t>(at + 1);
            break;
          }
          // No complete line yet, so read more. End of stream or a time-out fails the step.
          if (!readSome(session->fd, &Session::controlBytes, "command")) {
            ok = false;
            break;
          }
        }
        break;
      case FtpStep::Delay:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
        break;
      case FtpStep::CloseControl:
        ::shutdown(session->fd, SHUT_WR);
        while (readSome(session->fd, &Session::controlBytes, "close after the server closed")) {
        }
        finish();
        return;
      case FtpStep::ResetControl:
        ResetFd(session->fd);
        finish();
        return;
      case FtpStep::CloseControlKeepData:
        ::shutdown(session->fd, SHUT_WR);
        break;
      case FtpStep::ResetControlKeepData:
        // ResetFd sets fd to -1, so the final control drain after the script is skipped.
        ResetFd(session->fd);
        break;
      case FtpStep::ListenData: {
        // A second ListenData replaces the earlier listener.
        CloseFd(session->listener);
        session->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the system choose; getsockname then reads the chosen port into listenPort
        // for {port}.
        sockaddr_in address = Loopback("127.0.0.1", 0);
        socklen_t length = sizeof address;
        ok = ::bind(session->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(session->listener, 4) == 0 &&
             ::getsockname(session->listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        session->listenPort = ntohs(address.sin_port);
        if (!ok) m_sessions.Note("data listen failed");
        break;
      }
      case FtpStep::AcceptData:
        // Fails at once without a listener. A pending connection makes the listener readable, so
        // the read time-out limits the wait.
        ok = session->listener >= 0 && wait(session->listener, "data accept");
        if (ok) {
          CloseFd(session->data);
          session->data = ::accept4(session->listener, nullptr, nullptr, SOCK_CLOEXEC);
          ok = session->data >= 0;
        }
        break;
      case FtpStep::ConnectData: {
        // The address of the last PORT command the client sent.
        QByteArray port;
        {
          std::lock_guard<std::mutex> lock(m_sessions.Mutex());
          // The last PORT wins, so a repeated PORT replaces an earlier one; its argument runs to
          // the first CR or LF.
          const qsizetype at = session->controlBytes.lastIndexOf("PORT ");
          if (at >= 0) port = session->controlBytes.mid(at + 5).split('\r').first().split('\n').first();
        }
        const QList<QByteArray> parts = port.split(',');
        if (parts.size() != 6) {
          m_sessions.Note("no PORT command to connect to");
          ok = false;
          break;
        }
        const QByteArray target = parts[0] + '.' + parts[1] + '.' + parts[2] + '.' + parts[3];
        sockaddr_in to = Loopback(target, parts[4].toInt() * 256 + parts[5].toInt());
        // Binding before connect fixes the source address the client sees; port 0 lets the system
        // pick the source port.
        sockaddr_in from = Loopback(step.address, 0);
        CloseFd(session->data);
        session->data = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = ::bind(session->data, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
             ::connect(session->data, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (!ok) m_sessions.Note("data connect failed: " + std::string(std::strerror(errno)));
        break;
      }
      case FtpStep::SendData:
        ok = sendAll(session->data, step.bytes, step.cuts, step.ms);
        if (!ok && !PeerGone()) m_sessions.Note("data send failed: " + std::string(std::strerror(errno)));
        break;
      case FtpStep::ReadData:
        // Drains until the client ends the data connection or a read times out; the socket stays
        // open until a later close step or finish.
        while (readSome(session->data, &Session::dataBytes, "data")) {
        }
        break;
      case FtpStep::CloseData:
        ::shutdown(session->data, SHUT_WR);
        while (readSome(session->data, &Session::dataBytes, "data close")) {
        }
        CloseFd(session->data);
        break;
      case FtpStep::ResetData:
        ResetFd(session->data);
        break;
    }
    // A failed step ends the session at once, and its remaining steps are not run.
    if (!ok) {
      finish();
      return;
    }
  }
  // After the script, keep reading commands until the client closes; a reset control connection
  // (fd -1) skips this.
  while (session->fd >= 0 && readSome(session->fd, &Session::controlBytes, "control close")) {
  }
  finish();
}

}  // namespace testsupport
