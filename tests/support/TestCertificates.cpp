/*
 * Builds a small PKI with the openssl command in a temp directory, all from the constructor. Two
 * self-signed CAs are made first, "ca" and "rogue", then four server certificates signed by one or
 * the other. The construction stops at the first failed step. Run executes openssl inside the
 * directory, so every file name passed to it is relative to that directory, and it records the
 * command and output in m_error on failure. Each CA keeps its "openssl ca" database in a directory
 * named "<name>-db". Each certificate leaves name.key, name.csr, name.ext and name.pem.
 */
#include "tests/support/TestCertificates.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace testsupport {
namespace {

bool WriteText(const QString& path, const QByteArray& text) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// openssl -startdate and -enddate take UTC in this fixed form, digits of year, month, day, hours,
// minutes, seconds followed by Z, which is also the form of the literal dates given to "expired".
QString Stamp(const QDateTime& when) { return when.toUTC().toString(QStringLiteral("yyyyMMddHHmmss'Z'")); }

}  // namespace

TestCertificates::TestCertificates() {
  if (!m_dir.isValid()) {
    m_error = QStringLiteral("no temp directory");
    return;
  }
  const QDateTime now = QDateTime::currentDateTimeUtc();
  // The start is one day back, so a peer whose clock runs slightly behind still sees the
  // certificate as valid.
  const QString start = Stamp(now.addDays(-1));
  const QString end = Stamp(now.addDays(30));
  // "IP:::1" is the "IP:" prefix followed by the IPv6 loopback "::1".
  const QString loopbackNames = QStringLiteral("IP:127.0.0.1,IP:::1,DNS:localhost");
  // Order matters: each CA must exist before Issue signs with its .cnf, .pem and .key. The ||
  // chain stops at the first failure.
  if (!MakeCa(QStringLiteral("ca"), QStringLiteral("/CN=Vextoro Test CA")) ||
      !MakeCa(QStringLiteral("rogue"), QStringLiteral("/CN=Vextoro Untrusted CA")) ||
      !Issue(QStringLiteral("ca"), QStringLiteral("loopback"), loopbackNames, start, end) ||
      !Issue(QStringLiteral("ca"), QStringLiteral("expired"), loopbackNames,
             QStringLiteral("20200101000000Z"), QStringLiteral("20200201000000Z")) ||
      !Issue(QStringLiteral("ca"), QStringLiteral("other"), QStringLiteral("DNS:other.example"), start,
             end) ||
      !Issue(QStringLiteral("rogue"), QStringLiteral("untrusted"), loopbackNames, start, end)) {
    // Run fills m_error itself; an empty message here means a WriteText or directory step failed.
    if (m_error.isEmpty()) m_error = QStringLiteral("cannot write the openssl files");
  }
}

TestCertificates::Pair TestCertificates::PairOf(const QString& name) const {
  return {m_dir.filePath(name + QStringLiteral(".pem")), m_dir.filePath(name + QStringLiteral(".key"))};
}

bool TestCertificates::Run(const QStringList& arguments) {
  QProcess openssl;
  // The working directory makes the relative names such as "ca.key" and "loopback.ext" resolve
  // inside m_dir.
  openssl.setWorkingDirectory(m_dir.path());
  openssl.setProcessChannelMode(QProcess::MergedChannels);
  openssl.start(QStringLiteral("openssl"), arguments);
  // A 60 s limit, a crash and a non-zero exit all count as failure.
  if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit ||
      openssl.exitCode() != 0) {
    m_error = QStringLiteral("openssl ") + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") +
              QString::fromUtf8(openssl.readAll());
    return false;
  }
  return true;
}

bool TestCertificates::MakeCa(const QString& name, const QString& subject) {
  // "openssl ca" keeps its books in a directory of its own per CA.
  QDir(m_dir.path()).mkpath(name + QStringLiteral("-db"));
  const QString db = m_dir.filePath(name + QStringLiteral("-db"));
  // unique_subject = no lets the CA sign several certificates with the same subject.
  // copy_extensions = none ignores any extensions in the request, so only the -extfile file
  // decides them. The "any" policy requires only a commonName.
  const QByteArray config = "[ca]\ndefault_ca = own\n[own]\ndatabase = " + db.toUtf8() +
                            "/index.txt\nnew_certs_dir = " + db.toUtf8() + "\nserial = " + db.toUtf8() +
                            "/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                            "copy_extensions = none\n[any]\ncommonName = supplied\n";
  // "openssl ca" needs the index file to exist, even empty, and reads the next serial from the
  // serial file, here starting at 1000.
  if (!WriteText(db + QStringLiteral("/index.txt"), QByteArray()) ||
      !WriteText(db + QStringLiteral("/serial"), "1000\n") ||
      !WriteText(m_dir.filePath(name + QStringLiteral(".cnf")), config))
    return false;
  // A self-signed P-256 certificate valid for 30 days, with an unencrypted key (-nodes) so servers
  // can load it without a passphrase. The critical CA and keyCertSign usage let verifiers accept
  // it as an issuer.
  return Run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
              QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
              QStringLiteral("-nodes"), QStringLiteral("-keyout"), name + QStringLiteral(".key"),
              QStringLiteral("-out"), name + QStringLiteral(".pem"), QStringLiteral("-days"),
              QStringLiteral("30"), QStringLiteral("-subj"), subject, QStringLiteral("-addext"),
              QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
              QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
}

bool TestCertificates::Issue(const QString& ca, const QString& name, const QString& altNames,
                             const QString& start, const QString& end) {
  const QString extensions = name + QStringLiteral(".ext");
  // CA:FALSE and serverAuth keep the issued certificate usable only as a TLS server certificate;
  // subjectAltName carries the names a client checks.
  if (!WriteText(m_dir.filePath(extensions), "subjectAltName = " + altNames.toUtf8() +
                                                 "\nbasicConstraints = CA:FALSE\n"
                                                 "extendedKeyUsage = serverAuth\n"))
    return false;
  // The key and request come first with CN set to the name. "ca -batch" signs without prompting,
  // and -notext writes the PEM alone. The name.pem it writes replaces nothing from the CA, whose
  // own PEM has a different name.
  return Run({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"),
              QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
              QStringLiteral("-nodes"), QStringLiteral("-keyout"), name + QStringLiteral(".key"),
              QStringLiteral("-out"), name + QStringLiteral(".csr"), QStringLiteral("-subj"),
              QStringLiteral("/CN=") + name}) &&
         Run({QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-notext"),
              QStringLiteral("-config"), ca + QStringLiteral(".cnf"), QStringLiteral("-cert"),
              ca + QStringLiteral(".pem"), QStringLiteral("-keyfile"), ca + QStringLiteral(".key"),
              QStringLiteral("-in"), name + QStringLiteral(".csr"), QStringLiteral("-out"),
              name + QStringLiteral(".pem"), QStringLiteral("-startdate"), start, QStringLiteral("-enddate"),
              end, QStringLiteral("-extfile"), extensions});
}

}  // namespace testsupport
