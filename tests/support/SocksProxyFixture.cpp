#include "tests/support/SocksProxyFixture.h"

#include <QFile>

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
namespace {

constexpr int kStartAttempts = 5;
constexpr int kReadyWaitMs = 10000;
constexpr int kQuitWaitMs = 5000;

std::int64_t NowMs() {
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

QString Tail(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll().right(4000));
}

}  // namespace

SocksProxyFixture::SocksProxyFixture(Kind kind) : m_kind(kind) {}

SocksProxyFixture::~SocksProxyFixture() { Stop(); }

void SocksProxyFixture::RequireLogin(const QByteArray& user, const QByteArray& password) {
  m_user = user;
  m_password = password;
}

QString SocksProxyFixture::Log() const {
  return Tail(m_dir.filePath(QStringLiteral("output.log"))) +
         Tail(m_dir.filePath(QStringLiteral("proxy.log")));
}

bool SocksProxyFixture::WriteDanteConfig() {
  QByteArray config;
  config += "logoutput: " + m_dir.filePath(QStringLiteral("proxy.log")).toUtf8() + "\n";
  config += "internal: 127.0.0.1 port = " + QByteArray::number(m_port) + "\n";
  config += "external: 127.0.0.1\n";
  config += "clientmethod: none\nsocksmethod: none\n";
  // Started as root it would otherwise keep root's rights for its workers.
  if (::geteuid() == 0) config += "user.unprivileged: nobody\n";
  config += "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n";
  config += "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n  protocol: tcp\n}\n";
  QFile file(m_dir.filePath(QStringLiteral("danted.conf")));
  // Readable by the unprivileged workers.
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(config) == config.size() &&
         file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther |
                             QFileDevice::ReadGroup);
}

bool SocksProxyFixture::Start() {
  Stop();
  m_error.clear();
  if (!m_dir.isValid()) {
    m_error = QStringLiteral("cannot create a temporary directory");
    return false;
  }
  if (::access(Binary(), X_OK) != 0) {
    m_error = QStringLiteral("%1 not found: install the Debian package %2 (scripts/setup does)")
                  .arg(QLatin1String(Binary()),
                       QLatin1String(m_kind == Kind::Microsocks ? "microsocks" : "dante-server"));
    return false;
  }
  // The free port may be taken by someone else before the proxy binds it: retry.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (TryStart()) return true;
    if (!m_error.contains(QLatin1String("in use"))) return false;
  }
  return false;
}

bool SocksProxyFixture::TryStart() {
  m_port = FreeLoopbackPort();
  if (m_port == 0 || (m_kind == Kind::Dante && !WriteDanteConfig())) {
    m_error = QStringLiteral("cannot prepare the proxy configuration in ") + m_dir.path();
    return false;
  }
  const QByteArray port = QByteArray::number(m_port);
  std::vector<QByteArray> args{Binary()};
  if (m_kind == Kind::Microsocks) {
    args.insert(args.end(), {"-i", "127.0.0.1", "-p", port});
    if (!m_user.isEmpty()) args.insert(args.end(), {"-u", m_user, "-P", m_password});
  } else {
    // In the foreground (no -D), with one process accepting connections.
    args.insert(args.end(), {"-f", m_dir.filePath(QStringLiteral("danted.conf")).toUtf8(), "-N", "1"});
  }
  std::vector<char*> argv;
  for (QByteArray& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const QByteArray output = m_dir.filePath(QStringLiteral("output.log")).toUtf8();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.constData(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a forced stop reaches every worker.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, Binary(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    m_error = QStringLiteral("cannot start %1: %2")
                  .arg(QLatin1String(Binary()), QString::fromUtf8(std::strerror(rc)));
    return false;
  }
  m_pid = pid;

  const std::int64_t deadline = NowMs() + kReadyWaitMs;
  while (NowMs() < deadline) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      m_error = QStringLiteral("%1 exited at start:\n").arg(QLatin1String(Binary())) + Log();
      return false;
    }
    if (AcceptsOnLoopback(m_port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m_error = QStringLiteral("%1 did not accept connections in time:\n").arg(QLatin1String(Binary())) + Log();
  Stop();
  return false;
}

void SocksProxyFixture::Stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  const std::int64_t deadline = NowMs() + kQuitWaitMs;
  int status = 0;
  bool reaped = false;
  while (!reaped && NowMs() < deadline) {
    reaped = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Workers that outlived their parent, or a proxy that ignored the signal.
  ::kill(-m_pid, SIGKILL);
  if (!reaped) ::waitpid(m_pid, &status, 0);
  m_pid = -1;
}

}  // namespace testsupport
