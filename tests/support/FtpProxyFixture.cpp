#include "tests/support/FtpProxyFixture.h"

#include <QFile>

#include "tests/support/EventPump.h"

namespace testsupport {
namespace {

constexpr int kActivePorts = 40;

}  // namespace

FtpProxyFixture::FtpProxyFixture() = default;

FtpProxyFixture::~FtpProxyFixture() { Stop(); }

QByteArray FtpProxyFixture::ProxyUser(const QByteArray& name, int serverPort) {
  return name + "@127.0.0.1:" + QByteArray::number(serverPort);
}

void FtpProxyFixture::SetOption(const QByteArray& name, const QByteArray& value) { m_options[name] = value; }

QString FtpProxyFixture::Log() const {
  return ReadTail(m_dir.filePath(QStringLiteral("ftp-proxy.log")), 1 << 20);
}

bool FtpProxyFixture::WaitForLog(const QString& text, int timeoutMs) const {
  return PumpUntil([&] { return Log().contains(text); }, timeoutMs);
}

bool FtpProxyFixture::WriteConfig() {
  const int activeMin = PortRangeStart(kActivePorts);
  std::map<QByteArray, QByteArray> options = {
      {"ServerType", "standalone"},
      {"Listen", "127.0.0.1"},
      {"Port", QByteArray::number(m_port)},
      {"DestinationAddress", "127.0.0.1"},
      {"DestinationPort", QByteArray::number(m_defaultServerPort > 0 ? m_defaultServerPort : FreePort())},
      {"AllowMagicUser", "yes"},
      {"LogDestination", m_dir.filePath(QStringLiteral("ftp-proxy.log")).toUtf8()},
      {"LogLevel", "INF"},
      // By default it accepts 40 connections a minute.
      {"ForkLimit", "100000"},
      {"MaxClients", "512"},
      // As root it would connect to the client's data port from port 20.
      {"ActiveMinDataPort", QByteArray::number(activeMin)},
      {"ActiveMaxDataPort", QByteArray::number(activeMin + kActivePorts - 1)},
      {"SockBindRand", "yes"},
      {"WelcomeString", "Test FTP proxy ready"},  // it adds a full stop
  };
  for (const auto& [name, value] : m_options) options[name] = value;
  QByteArray config;
  for (const auto& [name, value] : options) config += name + ' ' + value + '\n';
  QFile file(m_dir.filePath(QStringLiteral("ftp-proxy.conf")));
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(config) == config.size();
}

bool FtpProxyFixture::Start() {
  m_error.clear();
  // -d: standalone, -n: in the foreground. When its port is taken it waits
  // and tries again: the fixture sees the port taken and moves on.
  const ServerProcess::Launch launch{
      kBinary,
      QStringLiteral("ftp-proxy"),
      {"-d", "-n", "-f", m_dir.filePath(QStringLiteral("ftp-proxy.conf")).toUtf8()},
      m_dir.filePath(QStringLiteral("output.log")),
      {m_dir.filePath(QStringLiteral("ftp-proxy.log"))},
      QString()};
  const auto configure = [this](int port) {
    m_port = port;
    return m_dir.isValid() && WriteConfig();
  };
  return m_server.StartOnFreePort(launch, configure, &m_error);
}

void FtpProxyFixture::Stop() { m_server.Stop(); }

}  // namespace testsupport
