#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <map>

#include "tests/support/ServerProcess.h"

namespace testsupport {

// A real vsftpd on 127.0.0.1 for integration tests: anonymous logins ("USER
// anonymous" or "USER ftp", any password; any other name gets "530 This FTP
// server is anonymous only."), read-only, passive (227 with 127.0.0.1, ports
// from a small range) and active mode (data connections from an ordinary
// port). Its configuration, logs and anonymous root live in a temp directory.
// Meant to be started once per test program:
//
//   static VsftpdFixture* ftp;
//   static void SetUpTestSuite() {
//     ftp = new VsftpdFixture;
//     ftp->SetOption("delay_failed_login", "0");  // any vsftpd.conf line
//     ftp->CreateFile("pub/big.bin", 3 << 20);    // Pattern bytes
//     ftp->Start();
//   }
//   static void TearDownTestSuite() { delete ftp; }
//   ... ASSERT_TRUE(ftp->Running()) << ftp->Error().toStdString();
//   ... client logs in as "anonymous" on ftp->Port(), RETR pub/big.bin ...
//   ... EXPECT_TRUE(ftp->WaitForLog("OK DOWNLOAD")) << ftp->ServerLog().toStdString();
//
// Run as root (as CI does), vsftpd chroots anonymous sessions into Root() and
// serves them as the user "ftp" (made by the vsftpd package), which cannot
// write there; a path "/x" is Root()/x.
// Run as an ordinary user, it runs as that user without chroot (vsftpd cannot
// chroot then): a session starts in Root() and sees absolute paths of the real
// file system, so tests use relative paths or ServerPath(). Logins with a
// password need PAM services in /etc, which a test does not touch: the
// pyftpdlib fixture serves those.
class VsftpdFixture {
 public:
  static constexpr const char* kBinary = "/usr/sbin/vsftpd";

  VsftpdFixture();
  // Stops vsftpd and every session process it started.
  ~VsftpdFixture();

  VsftpdFixture(const VsftpdFixture&) = delete;
  VsftpdFixture& operator=(const VsftpdFixture&) = delete;

  // Adds or replaces a line "name=value" of vsftpd.conf; takes effect at the
  // next Start.
  void SetOption(const QByteArray& name, const QByteArray& value);
  // The system's users log in as well (see SystemFtpUser), through the PAM
  // rules "vsftpd" that its package installs; they start in their home and
  // see the whole file system (no chroot, the packaged default). Needs root;
  // takes effect at the next Start.
  void AllowLocalUsers();
  // Listens on ::1 instead of 127.0.0.1 from the next Start (vsftpd takes
  // one address); data connections then go over IPv6 too (EPSV, EPRT).
  void ListenOnIpv6() { m_ipv6 = true; }
  // Writes the config and starts vsftpd on a free port; returns once it
  // listens. On failure returns false and Error() says why.
  bool Start();
  void Stop();
  bool Running() const { return m_server.Running(); }
  // vsftpd is not installed.
  static bool Missing();
  QString Error() const { return m_error; }
  pid_t Pid() const { return m_server.Pid(); }

  int Port() const { return m_port; }
  // "ftp://127.0.0.1:<port>" + path ("ftp://[::1]:<port>" on IPv6).
  QByteArray Url(const QByteArray& path) const;
  // The same URL with `host` as it stands in a URL ("v6only.test", "[::1]").
  QByteArray UrlWithHost(const QByteArray& host, const QByteArray& path) const;
  // The anonymous root.
  QString Root() const;
  // How a session names Root()/relativePath: "/relativePath" under chroot,
  // the full path without.
  QString ServerPath(const QString& relativePath) const;
  bool Chrooted() const { return m_asRoot; }
  int PassiveMinPort() const { return m_passiveMinPort; }
  int PassiveMaxPort() const { return m_passiveMaxPort; }

  // Files under Root() (see TestFiles.h); each returns the full path or "".
  QString CreateFile(const QString& relativePath, std::int64_t size) const;  // Pattern bytes
  QString PutFile(const QString& relativePath, const QByteArray& bytes) const;
  QString CreateSparseFile(const QString& relativePath, std::int64_t size) const;
  QString CreateDirectory(const QString& relativePath) const;

  // vsftpd's own log: connections, logins, every command and reply, and a line
  // per transfer ("OK DOWNLOAD: Client "127.0.0.1", "/a.bin", 1000 bytes, ..."
  // or "FAIL DOWNLOAD: ...").
  QString ServerLog() const;
  // The transfer log in xferlog format: one line per transfer, whose last
  // fields say whether it completed ("c") or not ("i").
  QString TransferLog() const;
  // vsftpd may write a log line just after its reply: runs the event loop
  // until the server log contains text, true when it does.
  bool WaitForLog(const QString& text, int timeoutMs = 10000) const;

 private:
  bool WriteConfig();

  QTemporaryDir m_dir;
  std::map<QByteArray, QByteArray> m_options;
  ServerProcess m_server;
  bool m_asRoot = false;
  bool m_ipv6 = false;
  int m_port = 0;
  int m_passiveMinPort = 0;
  int m_passiveMaxPort = 0;
  QString m_error;
};

}  // namespace testsupport
