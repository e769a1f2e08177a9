#include "tests/support/SocksProxyFixture.h"

#include <QFile>

#include <unistd.h>

namespace testsupport {

SocksProxyFixture::SocksProxyFixture(Kind kind) : m_kind(kind) {}

SocksProxyFixture::~SocksProxyFixture() { Stop(); }

void SocksProxyFixture::RequireLogin(const QByteArray& user, const QByteArray& password) {
  m_user = user;
  m_password = password;
}

QString SocksProxyFixture::Log() const {
  return ReadTail(m_dir.filePath(QStringLiteral("output.log"))) +
         ReadTail(m_dir.filePath(QStringLiteral("proxy.log")));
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
  // Each connection it makes is logged, so a test sees what went through it.
  config += "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n  protocol: tcp\n";
  config += "  log: connect\n}\n";
  QFile file(m_dir.filePath(QStringLiteral("danted.conf")));
  // Readable by the unprivileged workers.
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(config) == config.size() &&
         file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther |
                             QFileDevice::ReadGroup);
}

bool SocksProxyFixture::Start() {
  m_error.clear();
  if (!m_dir.isValid()) {
    m_error = QStringLiteral("cannot create a temporary directory");
    return false;
  }
  const bool dante = m_kind == Kind::Dante;
  ServerProcess::Launch launch{Binary(),
                               dante ? QStringLiteral("dante-server") : QStringLiteral("microsocks"),
                               {},
                               m_dir.filePath(QStringLiteral("output.log")),
                               {m_dir.filePath(QStringLiteral("proxy.log"))},
                               QStringLiteral("Address already in use")};
  // microsocks takes its port on the command line, dante from its
  // configuration; both are set for each port tried, before the start.
  const auto configure = [&](int port) {
    m_port = port;
    if (dante) {
      // In the foreground (no -D), with one process accepting connections.
      launch.arguments = {"-f", m_dir.filePath(QStringLiteral("danted.conf")).toUtf8(), "-N", "1"};
      return WriteDanteConfig();
    }
    launch.arguments = {"-i", "127.0.0.1", "-p", QByteArray::number(port)};
    if (!m_user.isEmpty()) launch.arguments += {"-u", m_user, "-P", m_password};
    return true;
  };
  return m_process.StartOnFreePort(launch, configure, &m_error);
}

// Dante's workers end with their parent; whatever is left goes with the group.
void SocksProxyFixture::Stop() { m_process.Stop(SIGTERM); }

}  // namespace testsupport
