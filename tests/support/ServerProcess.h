#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

#include <csignal>
#include <functional>

namespace testsupport {

// A TCP port on 127.0.0.1 that is free right now (another process may take it
// before the caller binds it: servers that cannot report their own port retry).
int FreePort();
// Whether some socket listens on port on 127.0.0.1 or on every address. Reads
// the kernel's socket table, so it opens no connection that a server would log.
bool IsListening(int port);
// The last maxBytes of a text file, or an empty string when it cannot be read.
QString ReadTail(const QString& path, qsizetype maxBytes = 4000);

// A server program run for a test, in its own process group, with stdin from
// /dev/null and stdout and stderr appended to a file. Stop ends the whole group.
class ServerProcess {
 public:
  enum class Outcome { Ready, Exited, TimedOut };

  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts program with the given arguments (argv[0] is the program). False
  // with a reason in *error when it cannot be started.
  bool Spawn(const QByteArray& program, const QList<QByteArray>& arguments, const QString& outputPath,
             QString* error);
  // Polls ready() every 20 ms until it holds, the process exits (then it is
  // reaped and Running() is false) or timeoutMs pass.
  Outcome WaitUntil(const std::function<bool()>& ready, int timeoutMs);
  // Sends stopSignal to the server, waits up to graceMs for it to exit, then
  // kills whatever is left of its process group.
  void Stop(int stopSignal = SIGTERM, int graceMs = 5000);

  bool Running() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

 private:
  bool Reaped(bool block);

  pid_t m_pid = -1;
};

}  // namespace testsupport
