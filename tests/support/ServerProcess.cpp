#include "tests/support/ServerProcess.h"

#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

std::int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

bool AcceptsOnLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

QString ReadTail(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll().right(4000));
}

ServerProcess::~ServerProcess() { Stop(SIGTERM, 5000); }

bool ServerProcess::Spawn(const QList<QByteArray>& argv, const QByteArray& outputPath, QString* error) {
  QList<QByteArray> args = argv;
  std::vector<char*> pointers;
  for (QByteArray& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.constData(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a forced stop reaches everything it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    *error = QStringLiteral("cannot start %1: %2")
                 .arg(QString::fromUtf8(argv.value(0)), QString::fromUtf8(std::strerror(rc)));
    return false;
  }
  m_pid = pid;
  return true;
}

ServerProcess::Readiness ServerProcess::WaitUntilAccepting(int port, int timeoutMs) {
  const std::int64_t deadline = SteadyMs() + timeoutMs;
  while (SteadyMs() < deadline) {
    int status = 0;
    if (m_pid <= 0 || ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return Readiness::Exited;
    }
    if (AcceptsOnLoopback(port)) return Readiness::Accepting;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Readiness::TimedOut;
}

bool ServerProcess::StartServing(const QList<QByteArray>& argv, const QByteArray& outputPath, int port,
                                 int timeoutMs, const QString& logPath, QString* error) {
  if (!Spawn(argv, outputPath, error)) return false;
  const QString name = QFileInfo(QString::fromUtf8(argv.value(0))).fileName();
  switch (WaitUntilAccepting(port, timeoutMs)) {
    case Readiness::Accepting:
      return true;
    case Readiness::Exited:
      *error = name + QStringLiteral(" exited at start:\n") + ReadTail(QString::fromUtf8(outputPath)) +
               ReadTail(logPath);
      return false;
    case Readiness::TimedOut:
      break;
  }
  *error = name + QStringLiteral(" did not accept connections in time:\n") + ReadTail(logPath);
  Stop(SIGKILL, 0);
  return false;
}

void ServerProcess::Stop(int signal, int graceMs) {
  if (m_pid <= 0) return;
  ::kill(m_pid, signal);
  const std::int64_t deadline = SteadyMs() + graceMs;
  int status = 0;
  while (SteadyMs() < deadline) {
    // Looked at without reaping it: until it is reaped its PID, and so its
    // group, cannot be given to another process.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == m_pid)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever of its group is left (helpers it started) goes with it.
  ::kill(-m_pid, SIGKILL);
  ::waitpid(m_pid, &status, 0);
  m_pid = -1;
}

}  // namespace testsupport
