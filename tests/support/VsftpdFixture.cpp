/*
 * Runs /usr/sbin/vsftpd from a vsftpd.conf that is written into a temp directory, beside its logs
 * and the anonymous root. The constructor makes the root and empty folders, and it records whether
 * the effective user is root. SetOption, AllowLocalUsers and ListenOnIpv6 only store settings.
 * Start hands StartOnFreePort a callback that takes the offered port, picks a passive range and
 * writes the config, so these settings must come before Start. The file helpers write under
 * Root(), and the log readers read the files that the config points vsftpd at.
 */
#include "tests/support/VsftpdFixture.h"

#include <QFile>

#include <unistd.h>

#include "tests/support/EventPump.h"
#include "tests/support/TestFiles.h"

namespace testsupport {
namespace {

constexpr int kPassivePorts = 40;

}  // namespace

// The effective user is read once here; it decides both the config that is written and how
// ServerPath names files.
VsftpdFixture::VsftpdFixture() : m_asRoot(::geteuid() == 0) {
  MakeDirectory(m_dir.path(), QStringLiteral("root"));
  // vsftpd's process that needs no file access is jailed in an empty directory.
  MakeDirectory(m_dir.path(), QStringLiteral("empty"));
}

VsftpdFixture::~VsftpdFixture() { Stop(); }

void VsftpdFixture::SetOption(const QByteArray& name, const QByteArray& value) { m_options[name] = value; }

QString VsftpdFixture::Root() const { return m_dir.filePath(QStringLiteral("root")); }

QString VsftpdFixture::ServerPath(const QString& relativePath) const {
  // For "pub/a.bin" this gives "/pub/a.bin" as root (chrooted) and Root() + "/pub/a.bin"
  // otherwise.
  return (m_asRoot ? QString() : Root()) + QLatin1Char('/') + relativePath;
}

QByteArray VsftpdFixture::Url(const QByteArray& path) const {
  return UrlWithHost(m_ipv6 ? QByteArrayLiteral("[::1]") : QByteArrayLiteral("127.0.0.1"), path);
}

QByteArray VsftpdFixture::UrlWithHost(const QByteArray& host, const QByteArray& path) const {
  return "ftp://" + host + ':' + QByteArray::number(m_port) + path;
}

QString VsftpdFixture::CreateFile(const QString& relativePath, std::int64_t size) const {
  return WritePatternFile(Root(), relativePath, size);
}

QString VsftpdFixture::PutFile(const QString& relativePath, const QByteArray& bytes) const {
  return WriteBytesFile(Root(), relativePath, bytes);
}

QString VsftpdFixture::CreateSparseFile(const QString& relativePath, std::int64_t size) const {
  return WriteSparseFile(Root(), relativePath, size);
}

QString VsftpdFixture::CreateDirectory(const QString& relativePath) const {
  return MakeDirectory(Root(), relativePath);
}

QString VsftpdFixture::ServerLog() const {
  return ReadTail(m_dir.filePath(QStringLiteral("vsftpd.log")), 1 << 20);
}

QString VsftpdFixture::TransferLog() const {
  return ReadTail(m_dir.filePath(QStringLiteral("xferlog")), 1 << 20);
}

bool VsftpdFixture::WaitForLog(const QString& text, int timeoutMs) const {
  // Each check rereads the whole server log, so text written between pumps is still found.
  return PumpUntil([&] { return ServerLog().contains(text); }, timeoutMs);
}

void VsftpdFixture::AllowLocalUsers() {
  m_options["local_enable"] = "YES";
  m_options["chroot_local_user"] = "NO";
  m_options["pam_service_name"] = "vsftpd";
}

// Static, so a test can skip before building the fixture.
bool VsftpdFixture::Missing() { return ::access(kBinary, X_OK) != 0; }

bool VsftpdFixture::WriteConfig() {
  const QByteArray dir = m_dir.path().toUtf8();
  // std::map holds each name once, sorted, so the file gets one line per option, in name order.
  std::map<QByteArray, QByteArray> options = {
      {"background", "NO"},
      {"listen", "YES"},
      {"listen_ipv6", "NO"},
      {"listen_address", "127.0.0.1"},
      {"listen_port", QByteArray::number(m_port)},
      // The sandbox kills the server on system calls that newer C libraries make.
      {"seccomp_sandbox", "NO"},
      {"anonymous_enable", "YES"},
      {"anon_root", Root().toUtf8()},
      {"local_enable", "NO"},
      {"write_enable", "NO"},
      {"pasv_enable", "YES"},
      {"pasv_address", "127.0.0.1"},
      {"pasv_min_port", QByteArray::number(m_passiveMinPort)},
      {"pasv_max_port", QByteArray::number(m_passiveMaxPort)},
      {"port_enable", "YES"},
      {"connect_from_port_20", "NO"},
      {"xferlog_enable", "YES"},
      {"dual_log_enable", "YES"},
      {"log_ftp_protocol", "YES"},
      {"xferlog_file", dir + "/xferlog"},
      {"vsftpd_log_file", dir + "/vsftpd.log"},
      {"syslog_enable", "NO"},
      {"tcp_wrappers", "NO"},
      {"secure_chroot_dir", dir + "/empty"},
      {"nopriv_user", "nobody"},
  };
  if (m_ipv6) {
    // One listening socket of either family: ::1 alone.
    options["listen"] = "NO";
    options["listen_ipv6"] = "YES";
    // The IPv4 address is dropped so it is not left beside listen_address6.
    options.erase("listen_address");
    options["listen_address6"] = "::1";
  }
  // Without root vsftpd can neither chroot nor change user.
  if (!m_asRoot) options["run_as_launching_user"] = "YES";
  // Options set by the test are applied last, so they override these defaults and the IPv6 and
  // non-root changes.
  for (const auto& [name, value] : m_options) options[name] = value;
  QByteArray config;
  for (const auto& [name, value] : options) config += name + '=' + value + '\n';
  QFile file(m_dir.filePath(QStringLiteral("vsftpd.conf")));
  // Fails when the file cannot be opened or the write comes up short.
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(config) == config.size();
}

bool VsftpdFixture::Start() {
  m_error.clear();
  const ServerProcess::Launch launch{kBinary,
                                     QStringLiteral("vsftpd"),
                                     {m_dir.filePath(QStringLiteral("vsftpd.conf")).toUtf8()},
                                     m_dir.filePath(QStringLiteral("output.log")),
                                     {},
                                     QStringLiteral("could not bind")};
  // StartOnFreePort may call this once per port it tries, so the config is rewritten each time. It
  // also fails when the temp directory or the root folder made by the constructor is missing.
  const auto configure = [this](int port) {
    m_port = port;
    m_passiveMinPort = PortRangeStart(kPassivePorts);
    m_passiveMaxPort = m_passiveMinPort + kPassivePorts - 1;
    return m_dir.isValid() && QFile::exists(Root()) && WriteConfig();
  };
  return m_server.StartOnFreePort(launch, configure, &m_error);
}

void VsftpdFixture::Stop() { m_server.Stop(); }

}  // namespace testsupport
