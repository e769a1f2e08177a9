#include "tests/support/NginxFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <signal.h>

namespace testsupport {
namespace {

constexpr int kStartAttempts = 5;
constexpr int kReadyWaitMs = 10000;
constexpr int kQuitWaitMs = 5000;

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
  const QString errorLog = m_dir.filePath(QStringLiteral("logs/error.log"));
  const QString output = m_dir.filePath(QStringLiteral("logs/stderr.log"));
  if (!m_process.Spawn(kBinary, {"-p", prefix, "-c", prefix + "nginx.conf", "-e", errorLog.toUtf8()}, output,
                       &m_error))
    return false;
  switch (m_process.WaitUntil([this] { return IsListening(m_port); }, kReadyWaitMs)) {
    case ServerProcess::Outcome::Ready:
      return true;
    case ServerProcess::Outcome::Exited:
      m_error = QStringLiteral("nginx exited at start:\n") + ReadTail(output) + ReadTail(errorLog);
      return false;
    case ServerProcess::Outcome::TimedOut:
      break;
  }
  m_error = QStringLiteral("nginx did not accept connections in time:\n") + ReadTail(errorLog);
  Stop();
  return false;
}

void NginxFixture::Stop() { m_process.Stop(SIGQUIT, kQuitWaitMs); }

}  // namespace testsupport
