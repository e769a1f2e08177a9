#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

#include <cstdint>

namespace testsupport {

// Milliseconds of a steady clock.
std::int64_t SteadyMs();
// A port on 127.0.0.1 that is free right now (0 when none can be found).
int FreeLoopbackPort();
// Whether something accepts connections on 127.0.0.1:port.
bool AcceptsOnLoopback(int port);
// The last 4000 bytes of a text file; empty when it cannot be read.
QString ReadTail(const QString& path);

// A real server program run for tests: in its own process group, standard
// input from /dev/null, standard output and error appended to one file, and
// stopped by its PID (never by name).
class ServerProcess {
 public:
  enum class Readiness { Accepting, Exited, TimedOut };

  ServerProcess() = default;
  ~ServerProcess();  // Stop(SIGTERM, 5000)
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts argv[0] (a full path) with the rest of argv as arguments. On
  // failure returns false and sets *error.
  bool Spawn(const QList<QByteArray>& argv, const QByteArray& outputPath, QString* error);
  // Waits until 127.0.0.1:port accepts, the program exits or timeoutMs pass.
  Readiness WaitUntilAccepting(int port, int timeoutMs);
  // Spawn and WaitUntilAccepting. On failure the program is stopped and
  // *error tells why, with the end of its output and of the log at `logPath`.
  bool StartServing(const QList<QByteArray>& argv, const QByteArray& outputPath, int port, int timeoutMs,
                    const QString& logPath, QString* error);
  // Sends `signal`, waits up to graceMs for the exit, then kills the whole
  // process group (helpers the program started included).
  void Stop(int signal, int graceMs);
  bool Running() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

}  // namespace testsupport
