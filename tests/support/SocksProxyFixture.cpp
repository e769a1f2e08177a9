#include "tests/support/SocksProxyFixture.h"

#include <QFile>

namespace testsupport {
namespace {

constexpr int kStartAttempts = 5;
constexpr int kReadyWaitMs = 10000;

}  // namespace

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
  m_port = FreePort();
  if (m_port == 0 || (m_kind == Kind::Dante && !WriteDanteConfig())) {
    m_error = QStringLiteral("cannot prepare the proxy configuration in ") + m_dir.path();
    return false;
  }
  const QByteArray port = QByteArray::number(m_port);
  QList<QByteArray> arguments;
  if (m_kind == Kind::Microsocks) {
    arguments = {"-i", "127.0.0.1", "-p", port};
    if (!m_user.isEmpty()) arguments += {"-u", m_user, "-P", m_password};
  } else {
    // In the foreground (no -D), with one process accepting connections.
    arguments = {"-f", m_dir.filePath(QStringLiteral("danted.conf")).toUtf8(), "-N", "1"};
  }
  if (!m_process.Spawn(Binary(), arguments, m_dir.filePath(QStringLiteral("output.log")), &m_error))
    return false;
  switch (m_process.WaitUntil([this] { return IsListening(m_port); }, kReadyWaitMs)) {
    case ServerProcess::Outcome::Ready:
      return true;
    case ServerProcess::Outcome::Exited:
      m_error = QStringLiteral("%1 exited at start:\n").arg(QLatin1String(Binary())) + Log();
      return false;
    case ServerProcess::Outcome::TimedOut:
      break;
  }
  m_error = QStringLiteral("%1 did not listen in time:\n").arg(QLatin1String(Binary())) + Log();
  Stop();
  return false;
}

// Dante's workers end with their parent; whatever is left goes with the group.
void SocksProxyFixture::Stop() { m_process.Stop(SIGTERM); }

}  // namespace testsupport
