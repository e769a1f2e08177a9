#pragma once

#include <functional>
#include <thread>

namespace testsupport {

// The listening half of the scripted servers: a socket on 127.0.0.1 (port
// chosen by the system) and a thread that accepts connections and hands each
// descriptor to `onAccept`, which runs on that thread and owns the
// descriptor from then on. The owner's connection threads wait through
// WaitReadable, which gives up once Stop has been called.
class LoopbackAcceptor {
 public:
  explicit LoopbackAcceptor(std::function<void(int fd)> onAccept);
  // Stops, and closes the listening socket and the wake pipe: the owner's
  // connection threads must have ended by then.
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  int Port() const { return m_port; }
  // Readable once Stop has been called, for polls that watch several sockets.
  int WakeFd() const { return m_wakePipe[0]; }
  // Wakes every WaitReadable and ends the accept thread.
  void Stop();
  // Waits until fd is readable (or, listening, has a connection); false when
  // stopped, on a poll error, or after timeoutMs with *timedOut set.
  bool WaitReadable(int fd, int timeoutMs, bool* timedOut) const;

 private:
  void AcceptLoop();

  std::function<void(int)> m_onAccept;
  int m_listenFd = -1;
  int m_wakePipe[2] = {-1, -1};
  int m_port = 0;
  std::thread m_thread;
};

}  // namespace testsupport
