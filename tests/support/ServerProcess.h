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
// The first of count ports for a server's data connections, at random below
// the ports that the system hands out (and FreePort returns), so that two
// fixtures rarely share one. A port of the range may still be in use.
int PortRangeStart(int count);
// Whether some socket listens on port on 127.0.0.1 or on every address. Reads
// the kernel's socket table, so it opens no connection that a server would log.
bool IsListening(int port);
// The last maxBytes of a text file, or an empty string when it cannot be read.
QString ReadTail(const QString& path, qsizetype maxBytes = 4000);

// A server program run for a test. It runs in its own process group, with
// stdin from /dev/null and stdout and stderr appended to a file, and it gets
// SIGKILL when the thread that started it ends (so a test program that dies
// leaves no server listening). Stop ends the whole group.
class ServerProcess {
 public:
  // PortTaken: another process listens on the port (servers that cannot
  // bind may also wait and retry instead of exiting).
  enum class Outcome { Ready, Exited, TimedOut, PortTaken };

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
  // Waits until the server itself listens on port on 127.0.0.1 (or on every
  // address).
  Outcome WaitListening(int port, int timeoutMs);
  // Starts a server that listens on a port its configuration names: checks
  // that the program is installed, then up to five times takes a FreePort,
  // lets configure(port) write the configuration (false when it cannot),
  // spawns the server and waits until it listens, trying another port when
  // this one was taken. On failure returns false with *error naming the
  // server and ending with the tail of its output and of each log.
  struct Launch {
    QByteArray program;  // full path
    QString package;     // the Debian package that installs it
    QList<QByteArray> arguments;
    QString outputPath;
    QStringList logs;
    QString bindFailure;  // what it says when its port is taken (it may also wait instead)
  };
  bool StartOnFreePort(const Launch& launch, const std::function<bool(int port)>& configure, QString* error);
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
