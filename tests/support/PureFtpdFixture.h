#pragma once

#include "tests/support/UnpackedFtpFixture.h"

namespace testsupport {

// pure-ftpd (Debian package pure-ftpd, unpacked) on 127.0.0.1: the system's
// users log in with their passwords (no anonymous login), start in their home
// and see the whole file system (no chroot); passive mode answers with
// 127.0.0.1, active mode connects back from port 20. It sends text files
// unchanged in ASCII mode. Runs as root (see UnpackedFtpFixture).
class PureFtpdFixture : public UnpackedFtpFixture {
 public:
  PureFtpdFixture() : UnpackedFtpFixture("pure-ftpd", "usr/sbin/pure-ftpd") {}

 protected:
  bool Configure(int port, QList<QByteArray>* command) override;
  QStringList Logs() const override { return {FilePath("transfers.log")}; }
};

}  // namespace testsupport
