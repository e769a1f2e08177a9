#include "tests/support/NginxFixture.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

#include "tests/support/TestFiles.h"

namespace testsupport {
namespace {

constexpr int kStartAttempts = 5;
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

char NginxFixture::PatternByte(std::int64_t offset) { return testsupport::PatternByte(offset); }

QByteArray NginxFixture::Pattern(std::int64_t offset, std::int64_t length) {
  return testsupport::Pattern(offset, length);
}

QString NginxFixture::CreateFile(const QString& relativePath, std::int64_t size) const {
  return WritePatternFile(DocRoot(), relativePath, size);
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
  bool portTaken = true;
  for (int attempt = 0; attempt < kStartAttempts && portTaken; ++attempt)
    if (TryStart(&portTaken)) return true;
  return false;
}

bool NginxFixture::TryStart(bool* portTaken) {
  *portTaken = false;
  m_port = FreePort();
  if (m_port == 0 || !WriteConfig()) {
    m_error = QStringLiteral("cannot prepare the nginx configuration in ") + m_dir.path();
    return false;
  }
  const QByteArray prefix = m_dir.path().toUtf8() + '/';
  const QString errorLog = m_dir.filePath(QStringLiteral("logs/error.log"));
  return m_server.SpawnListening(kBinary,
                                 {"-p", prefix, "-c", prefix + "nginx.conf", "-e", errorLog.toUtf8()},
                                 m_dir.filePath(QStringLiteral("logs/stderr.log")), m_port, {errorLog},
                                 QStringLiteral("Address already in use"), &m_error, portTaken);
}

void NginxFixture::Stop() { m_server.Stop(SIGQUIT, kQuitWaitMs); }

}  // namespace testsupport
