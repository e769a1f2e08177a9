#include "tests/support/NginxFixture.h"

#include <QDir>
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

// A port on 127.0.0.1 that is free right now.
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

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

QString ReadText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll().right(4000));
}

}  // namespace

NginxFixture::NginxFixture() {
  QDir root(m_dir.path());
  root.mkpath(QStringLiteral("html"));
  root.mkpath(QStringLiteral("logs"));
  root.mkpath(QStringLiteral("tmp"));
}

NginxFixture::~NginxFixture() { Stop(); }

void NginxFixture::AddLocation(const QByteArray& block) { m_locations.push_back(block); }

QString NginxFixture::DocRoot() const { return m_dir.filePath(QStringLiteral("html")); }

QByteArray NginxFixture::Url(const QByteArray& path) const {
  return QByteArrayLiteral("http://127.0.0.1:") + QByteArray::number(m_port) + path;
}

char NginxFixture::PatternByte(std::int64_t offset) {
  return static_cast<char>((offset * 7 + offset / 251) & 0xFF);
}

QByteArray NginxFixture::Pattern(std::int64_t offset, std::int64_t length) {
  QByteArray out(static_cast<qsizetype>(length), '\0');
  for (std::int64_t i = 0; i < length; ++i) out[static_cast<qsizetype>(i)] = PatternByte(offset + i);
  return out;
}

QString NginxFixture::CreateFile(const QString& relativePath, std::int64_t size) const {
  const QString path = DocRoot() + QLatin1Char('/') + relativePath;
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return QString();
  constexpr std::int64_t kBlock = 1 << 20;
  for (std::int64_t at = 0; at < size; at += kBlock) {
    const std::int64_t length = size - at < kBlock ? size - at : kBlock;
    const QByteArray block = Pattern(at, length);
    if (file.write(block) != block.size()) return QString();
  }
  return file.flush() ? path : QString();
}

bool NginxFixture::WriteConfig() {
  const QByteArray prefix = m_dir.path().toUtf8();
  QByteArray config;
  // One process in the foreground: it serves as the user that runs the tests
  // (no switch to another user even as root) and leaves no worker behind.
  config += "daemon off;\nmaster_process off;\n";
  config += "pid " + prefix + "/logs/nginx.pid;\n";
  config += "error_log " + prefix + "/logs/error.log notice;\n";
  config += "events { worker_connections 256; }\n";
  config += "http {\n";
  config += "  access_log " + prefix + "/logs/access.log;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    config += QByteArray("  ") + kind + "_temp_path " + prefix + "/tmp/" + kind + ";\n";
  config += "  default_type application/octet-stream;\n";
  config += "  sendfile on;\n  keepalive_timeout 5;\n";
  config += "  server {\n";
  config += "    listen 127.0.0.1:" + QByteArray::number(m_port) + ";\n";
  config += "    server_name localhost;\n";
  config += "    root " + DocRoot().toUtf8() + ";\n";
  for (const QByteArray& block : m_locations) config += "    " + block + "\n";
  config += "  }\n}\n";
  QFile file(m_dir.filePath(QStringLiteral("nginx.conf")));
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(config) == config.size();
}

bool NginxFixture::Start() {
  Stop();
  m_error.clear();
  if (!m_dir.isValid()) {
    m_error = QStringLiteral("cannot create a temporary directory");
    return false;
  }
  if (::access(kBinary, X_OK) != 0) {
    m_error =
        QStringLiteral("nginx not found at %1: install the Debian package nginx-light (scripts/setup does)")
            .arg(QLatin1String(kBinary));
    return false;
  }
  // The free port may be taken by someone else before nginx binds it: retry.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (TryStart()) return true;
    if (!m_error.contains(QLatin1String("Address already in use"))) return false;
  }
  return false;
}

bool NginxFixture::TryStart() {
  m_port = FreePort();
  if (m_port == 0 || !WriteConfig()) {
    m_error = QStringLiteral("cannot prepare the nginx configuration in ") + m_dir.path();
    return false;
  }
  const QByteArray prefix = m_dir.path().toUtf8() + '/';
  const QByteArray config = prefix + "nginx.conf";
  const QByteArray errorLog = prefix + "logs/error.log";
  const QByteArray output = prefix + "logs/stderr.log";
  QByteArray args[] = {QByteArray(kBinary), "-p", prefix, "-c", config, "-e", errorLog};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                  args[4].data(), args[5].data(), args[6].data(), nullptr};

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
  const int rc = ::posix_spawn(&pid, kBinary, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    m_error = QStringLiteral("cannot start nginx: ") + QString::fromUtf8(std::strerror(rc));
    return false;
  }
  m_pid = pid;

  const std::int64_t deadline = NowMs() + kReadyWaitMs;
  while (NowMs() < deadline) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      m_error = QStringLiteral("nginx exited at start:\n") + ReadText(QString::fromUtf8(output)) +
                ReadText(QString::fromUtf8(errorLog));
      return false;
    }
    if (Accepts(m_port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m_error =
      QStringLiteral("nginx did not accept connections in time:\n") + ReadText(QString::fromUtf8(errorLog));
  Stop();
  return false;
}

void NginxFixture::Stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGQUIT);
  const std::int64_t deadline = NowMs() + kQuitWaitMs;
  int status = 0;
  while (NowMs() < deadline) {
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-m_pid, SIGKILL);
  ::waitpid(m_pid, &status, 0);
  m_pid = -1;
}

}  // namespace testsupport
