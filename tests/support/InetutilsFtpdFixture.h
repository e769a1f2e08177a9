#pragma once

#include "tests/support/UnpackedFtpFixture.h"

namespace testsupport {

// inetutils ftpd (Debian package inetutils-ftpd, unpacked) on 127.0.0.1. Its
// standalone mode has no port switch, so it runs as from inetd: the script
// tests/support/inetd_launcher.py (python3) listens on the port and starts
// an ftpd for each connection. The system's users log in through PAM (the
// service "ftp", which the system's default rules answer), start in their
// home and see the whole file system; passive mode answers with the control
// connection's address, active mode connects back from port 20. Text files
// are sent with CR LF in ASCII mode. Runs as root (see UnpackedFtpFixture).
class InetutilsFtpdFixture : public UnpackedFtpFixture {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";

  InetutilsFtpdFixture() : UnpackedFtpFixture("inetutils ftpd", "usr/sbin/ftpd") {}

 protected:
  bool Configure(int port, QList<QByteArray>* command) override;
  QStringList Logs() const override { return {FilePath("sessions.log")}; }
};

}  // namespace testsupport
