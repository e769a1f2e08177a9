#pragma once

#include "tests/support/UnpackedFtpFixture.h"

namespace testsupport {

// proftpd (Debian package proftpd-core, unpacked) standalone on 127.0.0.1,
// in the foreground, from a configuration file of its own: the system's users
// log in with their passwords (checked against the shadow file, not PAM, and
// whatever their shell), start in their home and see the whole file system
// (no DefaultRoot); passive ports from a small range. Text files are sent
// with CR LF in ASCII mode. Runs as root (see UnpackedFtpFixture).
class ProftpdFixture : public UnpackedFtpFixture {
 public:
  ProftpdFixture() : UnpackedFtpFixture("proftpd", "usr/sbin/proftpd") {}

  // "PORT 127,0,0,1,200,7 -> 200": a command with its reply code.
  QString CommandLog() const override { return ReadTail(FilePath("commands.log"), 1 << 20); }

 protected:
  bool Configure(int port, QList<QByteArray>* command) override;
  QStringList Logs() const override { return {FilePath("proftpd.log"), FilePath("commands.log")}; }
};

}  // namespace testsupport
