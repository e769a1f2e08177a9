#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <vector>

#include "tests/support/ServerProcess.h"

namespace testsupport {

// A real nginx on 127.0.0.1 for integration tests, with its prefix, config,
// logs and document root in a temp directory. Meant to be started once per
// test program, for example from a suite's SetUpTestSuite:
//
//   static NginxFixture* nginx;
//   static void SetUpTestSuite() {
//     nginx = new NginxFixture;
//     nginx->AddLocation("location /r1 { return 302 /r2; }");
//     nginx->Start();
//   }
//   static void TearDownTestSuite() { delete nginx; }
//   ... ASSERT_TRUE(nginx->Running()) << nginx->Error();
class NginxFixture {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  NginxFixture();
  // Stops nginx (SIGQUIT, then SIGKILL to its process group after a while).
  ~NginxFixture();

  NginxFixture(const NginxFixture&) = delete;
  NginxFixture& operator=(const NginxFixture&) = delete;

  // A block added to the server section, e.g. "location /r1 { return 302 /r2; }".
  // Takes effect at the next Start.
  void AddLocation(const QByteArray& block);
  // A directive of the http section, e.g. a log_format. Takes effect at the next Start.
  void AddHttpDirective(const QByteArray& directive) { m_httpDirectives.push_back(directive); }
  // A location under `prefix` (e.g. "/private/") that only `user` with
  // `password` may read (nginx's auth_basic with a password file of its own).
  // Takes effect at the next Start; false when the file cannot be written.
  bool AddBasicAuthLocation(const QByteArray& prefix, const QByteArray& user, const QByteArray& password);
  // The loopback addresses nginx listens on from the next Start: 127.0.0.1
  // (the default), ::1, or both on the same port.
  enum class Family { Ipv4, Ipv6, Both };
  void SetFamily(Family family) { m_family = family; }
  // Serves https with this certificate and key (PEM files) from the next
  // Start on; Url then gives https URLs.
  void EnableTls(const QString& certFile, const QString& keyFile);
  // Writes the config and starts nginx on a free port; returns once it
  // accepts connections. On failure returns false and Error() says why.
  bool Start();
  void Stop();
  bool Running() const { return m_server.Running(); }
  QString Error() const { return m_error; }

  int Port() const { return m_port; }
  // "http://127.0.0.1:<port>" + path ("https://..." with TLS), with "[::1]"
  // for the host when nginx listens on ::1 only.
  QByteArray Url(const QByteArray& path) const;
  // The same URL with `host` as it stands in a URL ("dual.test", "[::1]").
  QByteArray UrlWithHost(const QByteArray& host, const QByteArray& path) const;
  QString DocRoot() const;
  QString Prefix() const { return m_dir.path(); }

  // Writes a file of size bytes of Pattern() under the document root
  // (directories created as needed) and returns its full path.
  QString CreateFile(const QString& relativePath, std::int64_t size) const;
  // The known content: byte i of every created file is PatternByte(i)
  // (testsupport::Pattern of TestFiles.h).
  static char PatternByte(std::int64_t offset);
  static QByteArray Pattern(std::int64_t offset, std::int64_t length);

 private:
  bool WriteConfig();

  QTemporaryDir m_dir;
  std::vector<QByteArray> m_locations;
  std::vector<QByteArray> m_httpDirectives;
  QString m_tlsCert;
  QString m_tlsKey;
  ServerProcess m_server;
  Family m_family = Family::Ipv4;
  int m_port = 0;
  QString m_error;
};

}  // namespace testsupport
