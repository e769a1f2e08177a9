#include "tests/support/ServerProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

constexpr int kReadyWaitMs = 15000;
constexpr int kStartAttempts = 5;

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The inodes of the sockets that listen on port, from the kernel's tables.
QList<QByteArray> ListeningSockets(int port) {
  QList<QByteArray> inodes;
  const QByteArray portField = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    QFile table(QString::fromLatin1(path));
    if (!table.open(QIODevice::ReadOnly)) continue;
    table.readLine();  // column titles
    while (!table.atEnd()) {
      // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...";
      // the state 0A is LISTEN.
      const QList<QByteArray> fields = table.readLine().simplified().split(' ');
      if (fields.size() > 9 && fields[1].endsWith(portField) && fields[3] == "0A") inodes.append(fields[9]);
    }
  }
  return inodes;
}

// Whether pid holds one of the sockets; true as well when its descriptors
// cannot be read (a server that made itself undumpable, run without root).
bool HoldsOneOf(pid_t pid, const QList<QByteArray>& inodes) {
  const QByteArray fdDir = "/proc/" + QByteArray::number(pid) + "/fd";
  DIR* descriptors = ::opendir(fdDir.constData());
  if (descriptors == nullptr) return true;
  bool holds = false;
  while (const dirent* entry = ::readdir(descriptors)) {
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(descriptors), entry->d_name, target, sizeof target);
    const QByteArray link(target, n > 0 ? n : 0);
    if (link.startsWith("socket:[") && inodes.contains(link.mid(8).chopped(1))) holds = true;
  }
  ::closedir(descriptors);
  return holds;
}

// Every process below root, from the parent links in /proc/*/stat.
std::vector<pid_t> Descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> links;  // (pid, parent)
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& entry : entries) {
    bool numeric = false;
    const pid_t pid = entry.toInt(&numeric);
    if (!numeric) continue;
    QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (rest.size() > 1) links.emplace_back(pid, static_cast<pid_t>(rest[1].toInt()));
  }
  std::vector<pid_t> found{root};
  for (std::size_t next = 0; next < found.size(); ++next)
    for (const auto& [pid, parent] : links)
      if (parent == found[next]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

// The child's side of Spawn, between fork and exec: only async-signal-safe calls.
[[noreturn]] void RunChild(pid_t parent, const char* program, char* const* argv, const char* output,
                           int errorPipe) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent ended before the line above
  // Signals that the test program ignores or blocks would stay so across exec.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) ::sigaction(number, &byDefault, nullptr);
  const int input = ::open("/dev/null", O_RDONLY);
  const int logged = ::open(output, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (input < 0 || logged < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(logged, STDOUT_FILENO) < 0 ||
      ::dup2(logged, STDERR_FILENO) < 0) {
    const int error = errno;
    (void)!::write(errorPipe, &error, sizeof error);
    ::_exit(127);
  }
  // No socket or file of the test program leaks into the server.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program, argv, environ);
  const int error = errno;
  (void)!::write(errorPipe, &error, sizeof error);
  ::_exit(127);
}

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

int PortRangeStart(int count) {
  static std::mt19937 random{std::random_device{}()};
  return std::uniform_int_distribution<int>(20000, 32000 - count)(random);
}

bool IsListening(int port) { return !ListeningSockets(port).isEmpty(); }

QString ReadTail(const QString& path, qsizetype maxBytes) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  if (file.size() > maxBytes) file.seek(file.size() - maxBytes);
  return QString::fromUtf8(file.readAll());
}

bool ServerProcess::Spawn(const QByteArray& program, const QList<QByteArray>& arguments,
                          const QString& outputPath, QString* error) {
  Stop();
  // Everything the child needs is made before fork.
  std::vector<QByteArray> strings{program};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (QByteArray& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const QByteArray output = QFile::encodeName(outputPath);
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    *error = QStringLiteral("pipe: ") + QString::fromUtf8(std::strerror(errno));
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) RunChild(parent, program.constData(), argv.data(), output.constData(), errorPipe[1]);
  ::close(errorPipe[1]);
  if (pid < 0) {
    *error = QStringLiteral("fork: ") + QString::fromUtf8(std::strerror(errno));
    ::close(errorPipe[0]);
    return false;
  }
  // Also here, so that a Stop right after Spawn reaches the group.
  ::setpgid(pid, pid);
  m_pid = pid;
  int childError = 0;
  ssize_t n;
  do {
    n = ::read(errorPipe[0], &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (n > 0) {  // exec failed: the pipe closes without data only on a successful exec
    Reaped(true);
    *error = QStringLiteral("cannot run %1: %2")
                 .arg(QString::fromLocal8Bit(program), QString::fromUtf8(std::strerror(childError)));
    return false;
  }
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

ServerProcess::Outcome ServerProcess::WaitListening(int port, int timeoutMs) {
  bool taken = false;
  const Outcome outcome = WaitUntil(
      [&] {
        const QList<QByteArray> inodes = ListeningSockets(port);
        if (inodes.isEmpty()) return false;
        taken = !HoldsOneOf(m_pid, inodes);
        return true;
      },
      timeoutMs);
  return outcome == Outcome::Ready && taken ? Outcome::PortTaken : outcome;
}

bool ServerProcess::StartOnFreePort(const Launch& launch, const std::function<bool(int port)>& configure,
                                    QString* error) {
  Stop();
  const QString name = QFileInfo(QFile::decodeName(launch.program)).fileName();
  if (::access(launch.program.constData(), X_OK) != 0) {
    *error = QStringLiteral("%1 not found: install the Debian package %2 (scripts/setup does)")
                 .arg(QFile::decodeName(launch.program), launch.package);
    return false;
  }
  // The free port may be taken by someone else before the server binds it.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    const int port = FreePort();
    if (port == 0 || !configure(port)) {
      *error = QStringLiteral("cannot write the configuration of ") + name;
      return false;
    }
    if (!Spawn(launch.program, launch.arguments, launch.outputPath, error)) return false;
    bool portTaken = false;
    switch (WaitListening(port, kReadyWaitMs)) {
      case Outcome::Ready:
        return true;
      case Outcome::Exited:
        *error = name + QStringLiteral(" exited at start:\n");
        break;
      case Outcome::TimedOut:
        *error = name + QStringLiteral(" did not listen in time:\n");
        break;
      case Outcome::PortTaken:
        *error = name + QStringLiteral(": another process took port %1\n").arg(port);
        portTaken = true;
        break;
    }
    Stop();
    for (const QString& log : QStringList{launch.outputPath} + launch.logs) *error += ReadTail(log);
    if (!launch.bindFailure.isEmpty() && error->contains(launch.bindFailure)) portTaken = true;
    if (!portTaken) return false;
  }
  return false;
}

void ServerProcess::Stop(int stopSignal, int graceMs) {
  if (m_pid <= 0) return;
  const pid_t group = m_pid;
  // Servers that fork a process per connection may give it a session of its
  // own, out of reach of the group: those are found before the server ends.
  const std::vector<pid_t> descendants = Descendants(m_pid);
  ::kill(m_pid, stopSignal);
  const std::int64_t deadline = NowMs() + graceMs;
  while (!Reaped(false) && NowMs() < deadline) SleepMs(10);
  // Whatever is left: a server that ignored the signal, or the processes it
  // started for connections that are still open.
  ::kill(-group, SIGKILL);
  Reaped(true);
  for (const pid_t pid : descendants) ::kill(pid, SIGKILL);
}

}  // namespace testsupport
