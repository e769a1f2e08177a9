// The real program, headless and driven by its command line only, with https
// off and on, against loopback nginx servers with certificates of a test CA.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include "tests/program/ProgramRun.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/TestCertificates.h"

namespace {

using programtest::ReadFile;
using testsupport::NginxFixture;
using testsupport::TestCertificates;

// Shares one set of test certificates and two TLS nginx servers across the suite. `nginx` presents
// the loopback certificate, while `wrongName` presents a certificate issued for another name, so
// the program's name check fails against it.
class HttpsProgram : public ::testing::Test, protected programtest::ProgramRun {
 protected:
  static void SetUpTestSuite() {
    // Created first, because both servers and the VEXTORO_CA_FILE variable use its files.
    certs = new TestCertificates;
    // The program inherits it.
    qputenv("VEXTORO_CA_FILE", certs->CaFile().toUtf8());
    nginx = new NginxFixture;
    // TLS is enabled before Start; the files are created only after a successful start.
    nginx->EnableTls(certs->Loopback().cert, certs->Loopback().key);
    if (nginx->Start()) {
      nginx->CreateFile(QStringLiteral("files/a.bin"), 100000);
      // 2 * 1024 * 1024 + 3 is 2097155 bytes. The 54321 bytes written before the run are resumed
      // from here.
      nginx->CreateFile(QStringLiteral("files/c.bin"), 2 * 1024 * 1024 + 3);
    }
    wrongName = new NginxFixture;
    wrongName->EnableTls(certs->OtherName().cert, certs->OtherName().key);
    // Only bad.bin is created on this server. kept.bin exists only on disk, so its resume fails at
    // the certificate step.
    if (wrongName->Start()) wrongName->CreateFile(QStringLiteral("files/bad.bin"), 1000);
  }
  static void TearDownTestSuite() {
    delete wrongName;
    delete nginx;
    delete certs;
    // Removes the variable so that code running later in this process does not inherit it.
    qunsetenv("VEXTORO_CA_FILE");
  }

  void SetUp() override {
    ASSERT_TRUE(certs->Ok()) << certs->Error().toStdString();
    ASSERT_TRUE(nginx->Running()) << nginx->Error().toStdString();
    ASSERT_TRUE(wrongName->Running()) << wrongName->Error().toStdString();
  }

  static TestCertificates* certs;
  static NginxFixture* nginx;
  static NginxFixture* wrongName;
};

TestCertificates* HttpsProgram::certs = nullptr;
NginxFixture* HttpsProgram::nginx = nullptr;
NginxFixture* HttpsProgram::wrongName = nullptr;

TEST_F(HttpsProgram, OffByDefaultRefusesHttpsAsBefore) {
  const QByteArray a = nginx->Url("/files/a.bin");
  ASSERT_EQ(RunProgram({a}, {QStringLiteral("--ENABLE_EXIT_WHEN_DONE")}), 0);
  // Without --ENABLE_HTTPS, an https URL gets the unsupported-scheme message and no file is
  // written.
  EXPECT_EQ(History().value(a), QByteArray("Invalid URL. Only support for HTTP and FTP."));
  EXPECT_FALSE(QFileInfo::exists(DownloadDir() + QStringLiteral("a.bin")));
}

TEST_F(HttpsProgram, OnDownloadsResumesAndFailsCleanlyOnABadCertificate) {
  {
    QFile partial(DownloadDir() + QStringLiteral("c.bin"));
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    // A 54321-byte head of c.bin. With --ENABLE_RESUME, the history must report "206 - Resumed
    // successfully".
    partial.write(NginxFixture::Pattern(0, 54321));
  }
  {
    QFile partial(DownloadDir() + QStringLiteral("kept.bin"));
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    partial.write("the part on disk");
  }
  // The scheme is matched in any case.
  const QByteArray a = "HTTPS" + nginx->Url("/files/a.bin").mid(5);
  const QByteArray c = nginx->Url("/files/c.bin");
  const QByteArray bad = wrongName->Url("/files/bad.bin");
  // The size check of a resume meets the certificate first.
  const QByteArray badResume = wrongName->Url("/files/kept.bin");
  // The order places c.bin after two TLS failures, so the run must go on past them.
  // --ENABLE_RESUME applies to both c.bin and kept.bin.
  ASSERT_EQ(
      RunProgram({a, bad, badResume, c}, {QStringLiteral("--ENABLE_HTTPS"), QStringLiteral("--ENABLE_RESUME"),
                                          QStringLiteral("--ENABLE_EXIT_WHEN_DONE")}),
      0);
  const QMap<QByteArray, QByteArray> history = History();
  // The uppercase URL is looked up by the exact string passed, "HTTPS" included.
  EXPECT_EQ(history.value(a), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(history.value(c), QByteArray("206 - Resumed successfully"));
  // With no part on disk, the download fails with the name mismatch and leaves no bad.bin behind.
  EXPECT_EQ(history.value(bad), QByteArray("Failed: 404 TLS: certificate name mismatch (Error #13002)"));
  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("a.bin")), NginxFixture::Pattern(0, 100000));
  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("c.bin")), NginxFixture::Pattern(0, 2 * 1024 * 1024 + 3));
  EXPECT_FALSE(QFileInfo::exists(DownloadDir() + QStringLiteral("bad.bin")));
  EXPECT_EQ(
      history.value(badResume),
      QByteArray(
          "Could not resume, the size check failed: 404 TLS: certificate name mismatch (Error #13002)"));
  // The failed size check leaves the partial file unchanged.
  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("kept.bin")), QByteArray("the part on disk"));
  // The --ENABLE_HTTPS switch is also saved to the settings file as HTTPS=True.
  EXPECT_TRUE(ReadFile(Ini()).contains("HTTPS=True"));
}

}  // namespace
