/*
 * Builds an nginx configuration in the fixture's temporary directory from the locations, http
 * directives, address family and TLS files collected beforehand, then starts nginx through
 * ServerProcess on a free port. Start hands ServerProcess a callback that records the port and
 * then writes the config, so each config written names the port being tried. For the same reason,
 * setters only take effect at the next Start. URLs are built from that same port, family and TLS
 * state.
 */
#include "tests/support/NginxFixture.h"

#include <QDir>
#include <QFile>
#include <QList>

#include "tests/support/PasswordFile.h"
#include "tests/support/TestFiles.h"

namespace testsupport {
namespace {

constexpr int kQuitWaitMs = 5000;

}  // namespace

// The config puts the pid file and logs under logs/, the temp paths under tmp/ and the root at
// html/, so these directories must exist before nginx starts.
NginxFixture::NginxFixture() {
  QDir root(m_dir.path());
  root.mkpath(QStringLiteral("html"));
  root.mkpath(QStringLiteral("logs"));
  root.mkpath(QStringLiteral("tmp"));
}

NginxFixture::~NginxFixture() { Stop(); }

void NginxFixture::AddLocation(const QByteArray& block) { m_locations.push_back(block); }

bool NginxFixture::AddBasicAuthLocation(const QByteArray& prefix, const QByteArray& user,
                                        const QByteArray& password) {
  // The file is named by the current location count, so each call gets a file of its own: the
  // first call on an empty list writes htpasswd-0.
  const QString file = m_dir.filePath(QStringLiteral("htpasswd-%1").arg(m_locations.size()));
  // The password file is written now; when that fails, no location is added.
  if (!WritePasswordFile(file, {{user, password}})) return false;
  AddLocation("location " + prefix + " { auth_basic \"Vextoro test\"; auth_basic_user_file " + file.toUtf8() +
              "; }");
  return true;
}

QString NginxFixture::DocRoot() const { return m_dir.filePath(QStringLiteral("html")); }

void NginxFixture::EnableTls(const QString& certFile, const QString& keyFile) {
  m_tlsCert = certFile;
  m_tlsKey = keyFile;
}

QByteArray NginxFixture::Url(const QByteArray& path) const {
  // Only Ipv6 alone uses [::1]; with Both the URL still names 127.0.0.1.
  return UrlWithHost(m_family == Family::Ipv6 ? QByteArrayLiteral("[::1]") : QByteArrayLiteral("127.0.0.1"),
                     path);
}

QByteArray NginxFixture::UrlWithHost(const QByteArray& host, const QByteArray& path) const {
  return (m_tlsCert.isEmpty() ? QByteArrayLiteral("http") : QByteArrayLiteral("https")) + "://" + host + ':' +
         QByteArray::number(m_port) + path;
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
  // Each module's temp path is moved into the fixture's own tmp/ directory.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    config += QByteArray("  ") + kind + "_temp_path " + prefix + "/tmp/" + kind + ";\n";
  config += "  default_type application/octet-stream;\n";
  config += "  sendfile on;\n  keepalive_timeout 5;\n";
  for (const QByteArray& directive : m_httpDirectives) config += "  " + directive + "\n";
  config += "  server {\n";
  QList<QByteArray> addresses;
  if (m_family != Family::Ipv6) addresses << "127.0.0.1";
  if (m_family != Family::Ipv4) addresses << "[::1]";
  // Both yields two listen lines on the same port; with TLS, each line gets ssl.
  for (const QByteArray& address : addresses) {
    config += "    listen " + address + ':' + QByteArray::number(m_port) +
              (m_tlsCert.isEmpty() ? "" : " ssl") + ";\n";
  }
  if (!m_tlsCert.isEmpty()) {
    config += "    ssl_certificate " + m_tlsCert.toUtf8() + ";\n";
    config += "    ssl_certificate_key " + m_tlsKey.toUtf8() + ";\n";
    config += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  }
  config += "    server_name localhost;\n";
  config += "    root " + DocRoot().toUtf8() + ";\n";
  // Added blocks come after root, in the order they were added.
  for (const QByteArray& block : m_locations) config += "    " + block + "\n";
  config += "  }\n}\n";
  QFile file(m_dir.filePath(QStringLiteral("nginx.conf")));
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(config) == config.size();
}

bool NginxFixture::Start() {
  m_error.clear();
  // The trailing slash makes -p a directory prefix and lets the config file name be appended
  // directly.
  const QByteArray prefix = m_dir.path().toUtf8() + '/';
  const QString errorLog = m_dir.filePath(QStringLiteral("logs/error.log"));
  // -e sends the errors nginx logs before it has read its config to the same log that
  // ServerProcess is given.
  const ServerProcess::Launch launch{kBinary,
                                     QStringLiteral("nginx-light"),
                                     {"-p", prefix, "-c", prefix + "nginx.conf", "-e", errorLog.toUtf8()},
                                     m_dir.filePath(QStringLiteral("logs/stderr.log")),
                                     {errorLog},
                                     QStringLiteral("Address already in use")};
  const auto configure = [this](int port) {
    // m_port is set first because WriteConfig reads it; an invalid temporary directory fails
    // before anything is written.
    m_port = port;
    return m_dir.isValid() && WriteConfig();
  };
  return m_server.StartOnFreePort(launch, configure, &m_error);
}

void NginxFixture::Stop() { m_server.Stop(SIGQUIT, kQuitWaitMs); }

}  // namespace testsupport
