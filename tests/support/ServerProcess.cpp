#include "tests/support/ServerProcess.h"

#include <QFile>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int FreePort() {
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

bool IsListening(int port) {
  const QByteArray portField = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    QFile table(QString::fromLatin1(path));
    if (!table.open(QIODevice::ReadOnly)) continue;
    table.readLine();  // column titles
    while (!table.atEnd()) {
      // "sl local_address rem_address st ...": state 0A is LISTEN.
      const QList<QByteArray> fields = table.readLine().simplified().split(' ');
      if (fields.size() > 3 && fields[1].endsWith(portField) && fields[3] == "0A") return true;
    }
  }
  return false;
}

QString ReadTail(const QString& path, qsizetype maxBytes) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  if (file.size() > maxBytes) file.seek(file.size() - maxBytes);
  return QString::fromUtf8(file.readAll());
}

bool ServerProcess::Spawn(const QByteArray& program, const QList<QByteArray>& arguments,
                          const QString& outputPath, QString* error) {
  Stop();
  std::vector<QByteArray> strings{program};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (QByteArray& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const QByteArray output = QFile::encodeName(outputPath);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.constData(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a forced stop reaches everything it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.constData(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    *error = QStringLiteral("cannot run %1: %2")
                 .arg(QString::fromLocal8Bit(program), QString::fromUtf8(std::strerror(rc)));
    return false;
  }
  m_pid = pid;
  return true;
}

bool ServerProcess::Reaped(bool block) {
  if (m_pid <= 0) return true;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  m_pid = -1;
  return true;
}

ServerProcess::Outcome ServerProcess::WaitUntil(const std::function<bool()>& ready, int timeoutMs) {
  const std::int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (Reaped(false)) return Outcome::Exited;
    if (ready()) return Outcome::Ready;
    if (NowMs() >= deadline) return Outcome::TimedOut;
    SleepMs(20);
  }
}

void ServerProcess::Stop(int stopSignal, int graceMs) {
  if (m_pid <= 0) return;
  const pid_t group = m_pid;
  ::kill(m_pid, stopSignal);
  const std::int64_t deadline = NowMs() + graceMs;
  while (!Reaped(false) && NowMs() < deadline) SleepMs(10);
  // A server that ignored the signal, or workers that outlived it.
  ::kill(-group, SIGKILL);
  Reaped(true);
}

}  // namespace testsupport
