/*
 * Turns SIGTERM, SIGINT and SIGHUP into calls on the event loop through one pipe per instance. The
 * write end of each pipe sits in one of eight global slots, and the signal handler writes the
 * signal number as a single byte into every slot in use. A QSocketNotifier on the read end runs
 * Drain, which calls OnSignal once for each byte. The first live instance installs the handlers,
 * and the last one to be destroyed restores the previous ones.
 */
#include "platform/TerminationSignals.h"

#include <QPointer>
#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// Each of these numbers fits in the one byte the handler writes.
constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

// Write ends of the pipes of the live instances; -1 marks a free slot. Read by
// the signal handler, so only lock-free atomics.
std::array<std::atomic<int>, 8> g_writeFds = {-1, -1, -1, -1, -1, -1, -1, -1};
// Counts the instances that hold a slot; the first one installs the handlers and the last one
// restores them.
int g_liveInstances = 0;
// The actions that were in place before, at the same index as their signal in kSignals.
std::array<struct sigaction, kSignals.size()> g_previous{};

extern "C" void OnTerminationSignal(int signalNumber) {
  // The write below can change errno, and the interrupted code may be about to read it.
  const int savedErrno = errno;
  const auto byte = static_cast<unsigned char>(signalNumber);
  for (auto& slot : g_writeFds) {
    const int fd = slot.load();
    // A full pipe drops the byte: the program is being told to end already.
    if (fd >= 0) {
      [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
  }
  errno = savedErrno;
}

void InstallHandlers() {
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  // With SA_RESTART, system calls interrupted elsewhere in the program resume instead of failing
  // with EINTR.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
}

void RestoreHandlers() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  int fds[2];
  // With O_NONBLOCK, a full pipe makes the handler's write fail instead of blocking inside the
  // handler, and Drain's read loop ends with EAGAIN once the pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("vextoro: cannot watch termination signals");
    return;
  }
  for (std::size_t i = 0; i < g_writeFds.size(); ++i) {
    int expected = -1;
    // Claims the first free slot atomically, so the handler only ever sees -1 or a complete
    // descriptor.
    if (g_writeFds[i].compare_exchange_strong(expected, fds[1])) {
      m_slot = static_cast<int>(i);
      break;
    }
  }
  // Without a slot the instance stays inert: there is no notifier, and the destructor returns at
  // once because m_slot is -1.
  if (m_slot < 0) {
    std::fprintf(stderr, "vextoro: too many termination signal watchers\n");
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  m_readFd = fds[0];
  m_writeFd = fds[1];
  m_notifier = new QSocketNotifier(m_readFd, QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::Drain);
  if (g_liveInstances++ == 0) InstallHandlers();
}

TerminationSignals::~TerminationSignals() {
  if (m_slot < 0) return;
  if (--g_liveInstances == 0) RestoreHandlers();
  // The slot is freed before the pipe is closed, so the handler never writes to a closed
  // descriptor number that may already be reused.
  g_writeFds[static_cast<std::size_t>(m_slot)].store(-1);
  delete m_notifier;
  ::close(m_readFd);
  ::close(m_writeFd);
}

void TerminationSignals::Drain() {
  // The handler may delete this object (an exit sequence tearing down the window).
  const QPointer<TerminationSignals> self(this);
  unsigned char buffer[64];
  for (;;) {
    const ssize_t n = ::read(m_readFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      // Runs a copy, so a callback that reassigns or clears OnSignal does not destroy the function
      // while it is running.
      const auto handler = OnSignal;
      if (handler) handler(buffer[i]);
      // Stops as soon as the object is gone; bytes not yet handled are discarded along with the
      // pipe.
      if (!self) return;
    }
  }
}

}  // namespace platform
