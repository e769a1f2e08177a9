/*
 * Drives a pyftpdlib server from a temporary directory. AddUser, AllowAnonymous, Refuse and
 * SetBanner only collect settings in members, and Start writes them to config.json, spawns the
 * Python script on it and waits. The script reports its port through a file, which Start polls
 * before checking that the port accepts connections. Served files live under Root(), the root
 * subdirectory of that same directory, which also holds the server log and the captured process
 * output.
 */
#include "tests/support/PyftpdFixture.h"

#include <QFile>
#include <QJsonDocument>

#include <unistd.h>

#include "tests/support/EventPump.h"
#include "tests/support/TestFiles.h"

namespace testsupport {
namespace {

// Each of Start's two waits (port named, then listening) may take up to this long.
constexpr int kReadyWaitMs = 15000;
const char* const kScript = VEXTORO_SUPPORT_SOURCE_DIR "/tests/support/pyftpd_server.py";

// An empty relative path means root itself, so a login or anonymous without a home is served root;
// e.g. home "pub" gives root + "/pub".
QString Under(const QString& root, const QString& relativePath) {
  return relativePath.isEmpty() ? root : root + QLatin1Char('/') + relativePath;
}

}  // namespace

// Root() must exist before Start, which refuses to run without it.
PyftpdFixture::PyftpdFixture() { MakeDirectory(m_dir.path(), QStringLiteral("root")); }

PyftpdFixture::~PyftpdFixture() { Stop(); }

void PyftpdFixture::AddUser(const QByteArray& name, const QByteArray& password, const QString& home) {
  MakeDirectory(Root(), home);
  m_users.append(QJsonObject{{QStringLiteral("name"), QString::fromUtf8(name)},
                             {QStringLiteral("password"), QString::fromUtf8(password)},
                             {QStringLiteral("home"), Under(Root(), home)}});
}

void PyftpdFixture::AllowAnonymous(const QString& home) {
  MakeDirectory(Root(), home);
  m_anonymous = true;
  m_anonymousHome = home;
}

void PyftpdFixture::Refuse(const QByteArray& command, const QByteArray& reply) {
  m_refused.insert(QString::fromUtf8(command), QString::fromUtf8(reply));
}

void PyftpdFixture::SetBanner(const QByteArray& text) { m_banner = text; }

QString PyftpdFixture::Root() const { return m_dir.filePath(QStringLiteral("root")); }

QByteArray PyftpdFixture::Url(const QByteArray& path) const {
  return QByteArrayLiteral("ftp://127.0.0.1:") + QByteArray::number(m_port) + path;
}

QString PyftpdFixture::CreateFile(const QString& relativePath, std::int64_t size) const {
  return WritePatternFile(Root(), relativePath, size);
}

QString PyftpdFixture::PutFile(const QString& relativePath, const QByteArray& bytes) const {
  return WriteBytesFile(Root(), relativePath, bytes);
}

QString PyftpdFixture::CreateSparseFile(const QString& relativePath, std::int64_t size) const {
  return WriteSparseFile(Root(), relativePath, size);
}

QString PyftpdFixture::CreateDirectory(const QString& relativePath) const {
  return MakeDirectory(Root(), relativePath);
}

// Passes ReadTail a limit of 1 << 20 bytes (1 MiB).
QString PyftpdFixture::Log() const { return ReadTail(m_dir.filePath(QStringLiteral("server.log")), 1 << 20); }

bool PyftpdFixture::WaitForLog(const QString& text, int timeoutMs) const {
  return PumpUntil([&] { return Log().contains(text); }, timeoutMs);
}

// The anonymous and banner keys are written only when set. Returns false if the file cannot be
// opened or is not written in full.
bool PyftpdFixture::WriteConfig() {
  QJsonObject config{{QStringLiteral("port_file"), m_dir.filePath(QStringLiteral("port"))},
                     {QStringLiteral("log"), m_dir.filePath(QStringLiteral("server.log"))},
                     {QStringLiteral("users"), m_users},
                     {QStringLiteral("refuse"), m_refused}};
  if (m_anonymous) config.insert(QStringLiteral("anonymous"), Under(Root(), m_anonymousHome));
  if (!m_banner.isEmpty()) config.insert(QStringLiteral("banner"), QString::fromUtf8(m_banner));
  const QByteArray json = QJsonDocument(config).toJson();
  QFile file(m_dir.filePath(QStringLiteral("config.json")));
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(json) == json.size();
}

bool PyftpdFixture::Start() {
  // Stopping first lets a second Start replace a running server. Clearing m_port keeps an old port
  // from satisfying the readiness check below.
  Stop();
  m_error.clear();
  m_port = 0;
  if (!m_dir.isValid() || !QFile::exists(Root()) || !WriteConfig()) {
    m_error = QStringLiteral("cannot prepare the pyftpdlib configuration in ") + m_dir.path();
    return false;
  }
  if (::access(kPython, X_OK) != 0) {
    m_error =
        QStringLiteral("%1 not found: install the Debian package python3-pyftpdlib (scripts/setup does)")
            .arg(QLatin1String(kPython));
    return false;
  }
  const QString portFile = m_dir.filePath(QStringLiteral("port"));
  // A port file left from an earlier run would let the wait below succeed before the new server
  // listens.
  QFile::remove(portFile);
  const QString output = m_dir.filePath(QStringLiteral("output.log"));
  // -I: the Debian python with its own packages only, whatever PYTHONPATH or
  // user site a developer has.
  if (!m_server.Spawn(kPython, {"-I", kScript, m_dir.filePath(QStringLiteral("config.json")).toUtf8()},
                      output, &m_error))
    return false;
  // The script binds port 0 and names the port once it listens.
  const auto portNamed = [&] {
    QFile file(portFile);
    // An empty file gives toInt 0, and an unopened one leaves m_port at 0, so polling continues
    // either way.
    if (file.open(QIODevice::ReadOnly)) m_port = file.readAll().trimmed().toInt();
    return m_port > 0;
  };
  ServerProcess::Outcome outcome = m_server.WaitUntil(portNamed, kReadyWaitMs);
  // A named port alone is not taken as ready; WaitListening checks it with the same limit.
  if (outcome == ServerProcess::Outcome::Ready) outcome = m_server.WaitListening(m_port, kReadyWaitMs);
  if (outcome == ServerProcess::Outcome::Ready) return true;
  m_error = QStringLiteral("the pyftpdlib server did not start (is python3-pyftpdlib installed?):\n");
  // The explanation line comes first; the tail of the process output is appended after Stop.
  Stop();
  m_error += ReadTail(output);
  return false;
}

void PyftpdFixture::Stop() { m_server.Stop(); }

}  // namespace testsupport
