/*
 * Listens on a loopback port the kernel picks and runs one thread that waits on the listening
 * socket and passes each accepted descriptor to the callback. A pipe is the stop signal: Stop
 * writes one byte that is never read, so the read end stays readable and each later WaitReadable,
 * on any thread, returns false at once. The destructor stops and joins the thread before it closes
 * the descriptors the thread polls.
 */
#include "tests/support/LoopbackAcceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testsupport {
namespace {

// Steady clock, so a change of wall-clock time cannot stretch or cut a deadline.
std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

LoopbackAcceptor::LoopbackAcceptor(std::function<void(int fd)> onAccept) : m_onAccept(std::move(onAccept)) {
  if (::pipe2(m_wakePipe, O_CLOEXEC) != 0) throw std::runtime_error("LoopbackAcceptor: pipe failed");
  m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listenFd, 64) != 0 ||
      ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("LoopbackAcceptor: cannot listen: ") + std::strerror(errno));
  }
  // Port 0 was bound, so getsockname supplies the port the kernel actually assigned.
  m_port = ntohs(address.sin_port);
  m_thread = std::thread([this] { AcceptLoop(); });
}

LoopbackAcceptor::~LoopbackAcceptor() {
  Stop();
  ::close(m_listenFd);
  ::close(m_wakePipe[0]);
  ::close(m_wakePipe[1]);
}

void LoopbackAcceptor::Stop() {
  if (!m_thread.joinable()) return;
  // Every poll of the server threads watches the pipe's read end.
  const char wake = 'x';
  [[maybe_unused]] const ssize_t written = ::write(m_wakePipe[1], &wake, 1);
  m_thread.join();
}

bool LoopbackAcceptor::WaitReadable(int fd, int timeoutMs, bool* timedOut) const {
  *timedOut = false;
  const std::int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const std::int64_t left = deadline - NowMs();
    // Each pass polls only for the time left, and after EINTR or a zero result the deadline is
    // checked again: for example, 500 ms asked and interrupted at 300 ms polls 200 ms more.
    if (left <= 0) {
      *timedOut = true;
      return false;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    // The wake pipe is checked before fd, so a stop wins even when fd is readable as well.
    if (rc < 0 || fds[1].revents) return false;
    if (rc > 0) return true;
  }
}

void LoopbackAcceptor::AcceptLoop() {
  for (;;) {
    bool timedOut = false;
    if (!WaitReadable(m_listenFd, 24 * 3600 * 1000, &timedOut)) {
      // A day-long wait that runs out just starts another, so only a stop or a poll error ends the
      // thread.
      if (timedOut) continue;
      return;
    }
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is dropped and the loop waits again.
    if (fd >= 0) m_onAccept(fd);
  }
}

}  // namespace testsupport
