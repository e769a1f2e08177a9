#pragma once

#include <QString>
#include <QTemporaryDir>

namespace testsupport {

// A test CA and server certificates, made with the openssl command in a temp
// directory: PEM files to give nginx or a scripted TLS peer, and the CA
// bundle to trust through VEXTORO_CA_FILE.
class TestCertificates {
 public:
  // One certificate and its key.
  struct Pair {
    QString cert;
    QString key;
  };

  // Makes everything; Error() tells what failed.
  TestCertificates();
  bool Ok() const { return m_error.isEmpty(); }
  QString Error() const { return m_error; }

  QString CaFile() const { return m_dir.filePath(QStringLiteral("ca.pem")); }
  // Issued by the CA for IP 127.0.0.1 and DNS localhost, valid now.
  Pair Loopback() const { return PairOf(QStringLiteral("loopback")); }
  // The same names, valid only in 2020.
  Pair Expired() const { return PairOf(QStringLiteral("expired")); }
  // Valid now, for DNS other.example only.
  Pair OtherName() const { return PairOf(QStringLiteral("other")); }
  // For 127.0.0.1, valid now, issued by a CA nobody trusts.
  Pair Untrusted() const { return PairOf(QStringLiteral("untrusted")); }

 private:
  Pair PairOf(const QString& name) const;
  bool Run(const QStringList& arguments);
  bool MakeCa(const QString& name, const QString& subject);
  bool Issue(const QString& ca, const QString& name, const QString& altNames, const QString& start,
             const QString& end);

  QTemporaryDir m_dir;
  QString m_error;
};

}  // namespace testsupport
