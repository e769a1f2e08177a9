#include "tests/support/SquidFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "tests/support/PasswordFile.h"

namespace testsupport {
namespace {

constexpr int kStopWaitMs = 10000;

// Squid names its shared memory after its service name ("squid" unless -n
// says otherwise), so two that run at once under one name collide and the
// second refuses to start. Each fixture's squid gets a name of its own.
QByteArray UniqueServiceName() {
  // One counter for the whole program, so each call gives a new name: in process 4242 the second
  // call returns "vextorotest4242x2".
  static int started = 0;
  return "vextorotest" + QByteArray::number(::getpid()) + "x" + QByteArray::number(++started);
}

}  // namespace

SquidFixture::SquidFixture(Scheme scheme) : m_scheme(scheme) {}

SquidFixture::~SquidFixture() { Stop(); }

void SquidFixture::AddUser(const QByteArray& user, const QByteArray& password) {
  m_users.emplace_back(user, password);
}

QByteArray SquidFixture::Address() const { return "127.0.0.1:" + QByteArray::number(m_port); }

QString SquidFixture::AccessLog() const {
  // Passes 1 << 20 (1 MiB) to ReadTail, so long runs of logged requests stay readable.
  return ReadTail(m_dir.filePath(QStringLiteral("access.log")), 1 << 20);
}

QString SquidFixture::HelperPath(const QString& name) {
  // Directories are tried in this order and the first executable match wins; an empty string means
  // none of them has the helper.
  for (const char* dir : {"/usr/lib/squid", "/usr/lib64/squid", "/usr/libexec/squid", "/usr/lib/squid3"}) {
    const QString path = QLatin1String(dir) + QLatin1Char('/') + name;
    if (QFileInfo(path).isExecutable()) return path;
  }
  return QString();
}

bool SquidFixture::WriteConfig() {
  const QByteArray dir = m_dir.path().toUtf8();
  QByteArray config;
  config += "http_port 127.0.0.1:" + QByteArray::number(m_port) + "\n";
  config += "pid_filename " + dir + "/squid.pid\n";
  config += "cache_log " + dir + "/cache.log\n";
  config += "access_log stdio:" + dir + "/access.log\n";
  config += "cache_store_log none\n";
  config += "coredump_dir " + dir + "\n";
  // Nothing is kept: every request goes to the server behind.
  config += "cache deny all\ncache_mem 0 MB\n";
  config += "netdb_filename none\npinger_enable off\n";
  config += "visible_hostname localhost\nshutdown_lifetime 0 seconds\n";
  // m_runAs is set by Start before this runs; without this line a squid started as root would pick
  // its own user, who might not own the files.
  if (!m_runAs.isEmpty()) config += "cache_effective_user " + m_runAs + "\n";
  if (m_scheme == Scheme::None) {
    config += "http_access allow all\n";
  } else if (m_scheme == Scheme::Basic) {
    const QString helper = HelperPath(QStringLiteral("basic_ncsa_auth"));
    const QString passwords = m_dir.filePath(QStringLiteral("passwd"));
    // Basic fails here when basic_ncsa_auth is absent or the password file from m_users cannot be
    // written, so Start reports a failure instead of running an open proxy.
    if (helper.isEmpty() || !WritePasswordFile(passwords, m_users)) return false;
    config += "auth_param basic program " + helper.toUtf8() + ' ' + passwords.toUtf8() + "\n";
    config += "auth_param basic children 2\n";
    config += "auth_param basic realm Vextoro test\n";
  } else {
    const QString helper = HelperPath(QStringLiteral("ntlm_fake_auth"));
    if (helper.isEmpty()) return false;
    config += "auth_param ntlm program " + helper.toUtf8() + "\n";
    config += "auth_param ntlm children 2\n";
  }
  if (m_scheme != Scheme::None) {
    // Squid applies the first http_access rule that matches, so "allow authenticated" must come
    // before "deny all".
    config += "acl authenticated proxy_auth REQUIRED\n";
    config += "http_access allow authenticated\nhttp_access deny all\n";
  }
  QFile file(m_dir.filePath(QStringLiteral("squid.conf")));
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(config) == config.size();
}

// Runs after WriteConfig, so squid.conf and the password file already exist. Only regular files
// are chowned, then the directory itself so squid can create its PID file and logs there.
bool SquidFixture::HandOverToSquidUser() {
  if (m_runAs.isEmpty()) return true;
  const passwd* account = ::getpwnam(m_runAs.constData());
  if (!account) return false;
  QDir dir(m_dir.path());
  const QStringList entries = dir.entryList(QDir::Files | QDir::NoDotAndDotDot);
  for (const QString& entry : entries) {
    if (::chown(dir.filePath(entry).toUtf8().constData(), account->pw_uid, account->pw_gid) != 0)
      return false;
  }
  return ::chown(m_dir.path().toUtf8().constData(), account->pw_uid, account->pw_gid) == 0;
}

bool SquidFixture::Start() {
  m_error.clear();
  // Squid refuses to serve as root: it switches to an unprivileged user, who
  // must be able to read and write its files.
  m_runAs.clear();
  // The choice must be made before the configure callback, which writes it into the configuration
  // and chowns to it; "nobody" is used when no "proxy" account exists.
  if (::geteuid() == 0)
    m_runAs = ::getpwnam("proxy") ? QByteArrayLiteral("proxy") : QByteArrayLiteral("nobody");
  const ServerProcess::Launch launch{
      kBinary,
      QStringLiteral("squid"),
      {"-N", "-n", UniqueServiceName(), "-f", m_dir.filePath(QStringLiteral("squid.conf")).toUtf8()},
      m_dir.filePath(QStringLiteral("stderr.log")),
      {m_dir.filePath(QStringLiteral("cache.log"))},
      QStringLiteral("already in use")};
  // m_dir is checked in the callback, so an unusable temp directory makes every port attempt fail.
  const auto configure = [this](int port) {
    m_port = port;
    return m_dir.isValid() && WriteConfig() && HandOverToSquidUser();
  };
  if (m_server.StartOnFreePort(launch, configure, &m_error)) return true;
  // The note is added whenever either helper is missing, whatever the scheme, because a missing
  // helper is a common reason for squid to fail at start-up.
  if (HelperPath(QStringLiteral("basic_ncsa_auth")).isEmpty() ||
      HelperPath(QStringLiteral("ntlm_fake_auth")).isEmpty())
    m_error += QStringLiteral(" (squid's helpers basic_ncsa_auth and ntlm_fake_auth not found)");
  return false;
}

// kStopWaitMs gives squid up to 10 s after SIGTERM.
void SquidFixture::Stop() { m_server.Stop(SIGTERM, kStopWaitMs); }

}  // namespace testsupport
