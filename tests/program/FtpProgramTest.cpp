// The real program, headless, downloading FTP entries from its command line:
// vsftpd (anonymous), pyftpdlib (a user with a password; one refusing SIZE),
// ftp-proxy, and nginx for the HTTP entries of a mixed queue.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "tests/program/ProgramRun.h"
#include "tests/support/FtpProxyFixture.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/PyftpdFixture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VsftpdFixture.h"

namespace {

using programtest::ReadFile;
using testsupport::FtpProxyFixture;
using testsupport::NginxFixture;
using testsupport::Pattern;
using testsupport::PyftpdFixture;
using testsupport::VsftpdFixture;

const QStringList kExitWhenDone = {QStringLiteral("--ENABLE_EXIT_WHEN_DONE")};

class FtpProgram : public ::testing::Test, protected programtest::ProgramRun {
 protected:
  // Runs once for the whole suite, before any SetUp. Each fixture gets its options, users,
  // refusals and files before Start. The tests share these servers through the static pointers
  // below, so a file one test downloads stays on its server for the next test.
  static void SetUpTestSuite() {
    vsftpd = new VsftpdFixture;
    // The option is set before Start so that vsftpd does not wait before it replies to a failed
    // login.
    vsftpd->SetOption("delay_failed_login", "0");
    vsftpd->CreateFile(QStringLiteral("pub/a.bin"), 300000);
    // 3 << 20 is 3145728 bytes. This is larger than the 1000000 bytes that
    // APartialFileIsResumedWithRest puts on disk, so a resume still has data left to fetch.
    vsftpd->CreateFile(QStringLiteral("pub/big.bin"), 3 << 20);
    vsftpd->CreateFile(QStringLiteral("pub/c.bin"), 50000);
    vsftpd->Start();
    pyftpd = new PyftpdFixture;
    pyftpd->AddUser("alice", "s3cret");
    pyftpd->CreateFile(QStringLiteral("docs/doc.bin"), 120000);
    pyftpd->Start();
    refusing = new PyftpdFixture;
    refusing->AllowAnonymous();
    // SIZE gets this reply. The mixed queue expects the same text inside the history's
    // parentheses.
    refusing->Refuse("SIZE", "502 SIZE is not allowed here.");
    refusing->CreateFile(QStringLiteral("x.bin"), 1000);
    refusing->Start();
    unwilling = new PyftpdFixture;
    unwilling->AllowAnonymous();
    // The server answers REST with a 200 code instead of agreeing to resume. The history of
    // AFileOnDiskIsReplacedOnlyByACompleteDownload quotes this reply.
    unwilling->Refuse("REST", "200 REST ignored");
    unwilling->Refuse("RETR", "550 Not today.");
    unwilling->CreateFile(QStringLiteral("y.bin"), 1000);
    unwilling->Start();
    proxy = new FtpProxyFixture;
    proxy->Start();
    nginx = new NginxFixture;
    // Files are created only after a successful Start. A server that failed to start is not
    // Running, and SetUp then stops every test with its Error text.
    if (nginx->Start()) nginx->CreateFile(QStringLiteral("files/h.bin"), 200000);
  }
  // Deletes the servers in the reverse order of their creation.
  static void TearDownTestSuite() {
    delete nginx;
    delete proxy;
    delete unwilling;
    delete refusing;
    delete pyftpd;
    delete vsftpd;
  }
  // A failed ASSERT here skips the test body. Every test in the suite needs all six servers,
  // including the ones it does not use.
  void SetUp() override {
    ASSERT_TRUE(vsftpd->Running()) << vsftpd->Error().toStdString();
    ASSERT_TRUE(pyftpd->Running()) << pyftpd->Error().toStdString();
    ASSERT_TRUE(refusing->Running()) << refusing->Error().toStdString();
    ASSERT_TRUE(unwilling->Running()) << unwilling->Error().toStdString();
    ASSERT_TRUE(proxy->Running()) << proxy->Error().toStdString();
    ASSERT_TRUE(nginx->Running()) << nginx->Error().toStdString();
  }

  // The URL of a file under vsftpd's anonymous root, where its sessions start.
  static QByteArray VsftpdUrl(const char* relative) { return vsftpd->Url("/" + QByteArray(relative)); }
  static QByteArray PyftpdUrl(const PyftpdFixture& server, const QByteArray& login, const QByteArray& path) {
    return "ftp://" + login + "127.0.0.1:" + QByteArray::number(server.Port()) + path;
  }
  // Joins the download directory and the name by plain concatenation, with no separator added, as
  // every path in this file does.
  QByteArray Downloaded(const char* name) const { return ReadFile(DownloadDir() + QLatin1String(name)); }
  // The queue file the program leaves behind. Each test that reads it expects it to be empty once
  // the run has ended.
  QByteArray QueueFile() const { return ReadFile(Path("data/Vextoro.queue")); }

  // All six pointers are null until SetUpTestSuite runs, and are deleted in TearDownTestSuite.
  static VsftpdFixture* vsftpd;
  static PyftpdFixture* pyftpd;
  static PyftpdFixture* refusing;
  static PyftpdFixture* unwilling;  // refuses REST with 200 and every RETR
  static FtpProxyFixture* proxy;
  static NginxFixture* nginx;
};

VsftpdFixture* FtpProgram::vsftpd = nullptr;
PyftpdFixture* FtpProgram::pyftpd = nullptr;
PyftpdFixture* FtpProgram::refusing = nullptr;
PyftpdFixture* FtpProgram::unwilling = nullptr;
FtpProxyFixture* FtpProgram::proxy = nullptr;
NginxFixture* FtpProgram::nginx = nullptr;

// Seven entries in one run. An HTTP entry comes first, then FTP successes and three FTP failures,
// and a last vsftpd file that must still download after those failures.
TEST_F(FtpProgram, AMixedQueueRunsToTheEndWithEveryOutcomeInTheHistory) {
  const QByteArray http = nginx->Url("/files/h.bin");
  const QByteArray anonymous = VsftpdUrl("pub/a.bin");
  const QByteArray user = PyftpdUrl(*pyftpd, "alice:s3cret@", "/docs/doc.bin");
  const QByteArray missing = VsftpdUrl("pub/missing.bin");
  // The "?again" query makes this URL differ from `user`. History() is a map keyed by URL, so two
  // equal URLs would share one entry.
  const QByteArray refusedLogin = PyftpdUrl(*pyftpd, "alice:wrong@", "/docs/doc.bin?again");
  // An empty login gives an anonymous session on the server that refuses SIZE.
  const QByteArray noSize = PyftpdUrl(*refusing, QByteArray(), "/x.bin");
  const QByteArray afterFailures = VsftpdUrl("pub/c.bin");
  // The run must still exit with 0 even though three of the seven entries fail.
  ASSERT_EQ(RunProgram({http, anonymous, user, missing, refusedLogin, noSize, afterFailures}, kExitWhenDone),
            0);

  EXPECT_EQ(Downloaded("h.bin"), Pattern(0, 200000));
  EXPECT_EQ(Downloaded("a.bin"), Pattern(0, 300000));
  EXPECT_EQ(Downloaded("doc.bin"), Pattern(0, 120000));
  EXPECT_EQ(Downloaded("c.bin"), Pattern(0, 50000));
  // "doc.bin?again" is checked as a file name too, so the refused login must leave no file named
  // after its query either.
  for (const char* absent : {"missing.bin", "doc.bin?again", "x.bin"})
    EXPECT_FALSE(QFileInfo::exists(DownloadDir() + QLatin1String(absent))) << absent;
  const QMap<QByteArray, QByteArray> history = History();
  // Only the HTTP entry's history carries a status code prefix ("200 - "); the FTP outcomes have
  // none.
  EXPECT_EQ(history.value(http), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(history.value(anonymous), QByteArray("Downloaded successfully"));
  EXPECT_EQ(history.value(user), QByteArray("Downloaded successfully"))
      << history.value(user).constData() << "\n"
      << pyftpd->Log().toStdString();
  // Only the start of the text is fixed, because the rest of vsftpd's 550 reply is not pinned.
  EXPECT_TRUE(history.value(missing).startsWith("Could not get filesize from FTP server. (550 "))
      << history.value(missing).constData();
  // The wrong password shows up at the size step, with pyftpdlib's 530 reply quoted in full.
  EXPECT_EQ(history.value(refusedLogin),
            QByteArray("Could not get filesize from FTP server. (530 Authentication failed.)"));
  EXPECT_EQ(history.value(noSize),
            QByteArray("Could not get filesize from FTP server. (502 SIZE is not allowed here.)"));
  EXPECT_EQ(history.value(afterFailures), QByteArray("Downloaded successfully"));
  // An empty queue means that every entry, failed or not, has left it.
  EXPECT_EQ(QueueFile(), QByteArray());
}

TEST_F(FtpProgram, APartialFileIsResumedWithRest) {
  QFile partial(DownloadDir() + QStringLiteral("big.bin"));
  // Pattern(0, 1000000) goes on disk as the part already downloaded. The final check against
  // Pattern(0, 3 << 20) requires the resumed bytes to continue it.
  ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
  partial.write(Pattern(0, 1000000));
  partial.close();
  const QByteArray url = VsftpdUrl("pub/big.bin");
  ASSERT_EQ(RunProgram({url}, kExitWhenDone + QStringList{QStringLiteral("--ENABLE_RESUME")}), 0);
  EXPECT_EQ(History().value(url), QByteArray("Downloaded successfully"));
  // EXPECT_TRUE with == is used so that a mismatch does not print two 3 MiB arrays.
  EXPECT_TRUE(Downloaded("big.bin") == Pattern(0, 3 << 20));
  // The REST offset must equal the 1000000 bytes already on disk. The server log is printed if the
  // line never appears.
  EXPECT_TRUE(vsftpd->WaitForLog(QStringLiteral("REST 1000000"))) << vsftpd->ServerLog().toStdString();
  EXPECT_EQ(QueueFile(), QByteArray());
}

// A file on disk outlives a server that will not resume it or send it again,
// with or without resume; a complete download replaces it; the run goes on.
TEST_F(FtpProgram, AFileOnDiskIsReplacedOnlyByACompleteDownload) {
  const QString target = DownloadDir() + QStringLiteral("y.bin");
  // This 400-byte part must survive both runs below byte for byte.
  const QByteArray part = Pattern(0, 400);
  {
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(part);
  }
  const QByteArray url = PyftpdUrl(*unwilling, QByteArray(), "/y.bin");
  const QByteArray next = VsftpdUrl("pub/c.bin");
  // With resume on, the 200 reply to REST is taken as a refusal. `next` still downloads
  // afterwards, so one failed entry does not stop the run.
  ASSERT_EQ(RunProgram({url, next}, kExitWhenDone + QStringList{QStringLiteral("--ENABLE_RESUME")}), 0);
  EXPECT_EQ(History().value(url),
            QByteArray("Error! the server did not agree to resume the file (200 REST ignored)"));
  // The failed resume neither truncates nor extends the file on disk.
  EXPECT_EQ(ReadFile(target), part);
  EXPECT_EQ(History().value(next), QByteArray("Downloaded successfully"));

  // With resume off, no REST is sent and RETR's 550 is reported as it stands. The old file is
  // still kept.
  ASSERT_EQ(RunProgram({url, next}, kExitWhenDone + QStringList{QStringLiteral("--DISABLE_RESUME")}), 0);
  EXPECT_EQ(History().value(url), QByteArray("Error! 550 Not today."));
  EXPECT_EQ(ReadFile(target), part);
  EXPECT_EQ(History().value(next), QByteArray("Downloaded successfully"));
  // QDir::Hidden is included so that a hidden leftover file from either failed attempt would also
  // make this check fail.
  EXPECT_EQ(QDir(DownloadDir()).entryList(QDir::Files | QDir::Hidden),
            (QStringList{QStringLiteral("c.bin"), QStringLiteral("y.bin")}));

  // vsftpd sends a.bin whole over the file of that name.
  const QByteArray whole = VsftpdUrl("pub/a.bin");
  {
    QFile file(DownloadDir() + QStringLiteral("a.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A 14-byte file that is not a prefix of a.bin. The run below has no resume switch and must
    // overwrite it with the whole 300000 bytes.
    file.write("an older a.bin");
  }
  ASSERT_EQ(RunProgram({whole}, kExitWhenDone), 0);
  EXPECT_EQ(History().value(whole), QByteArray("Downloaded successfully"));
  EXPECT_EQ(Downloaded("a.bin"), Pattern(0, 300000));
}

TEST_F(FtpProgram, ThroughTheFtpProxy) {
  const QByteArray a = VsftpdUrl("pub/a.bin");
  const QByteArray c = VsftpdUrl("pub/c.bin");
  // The proxy's host and port are passed as "--NAME:value" switches.
  ASSERT_EQ(RunProgram({a, c}, kExitWhenDone + QStringList{QStringLiteral("--ENABLE_FTP_PROXY"),
                                                           QStringLiteral("--FTP_PROXY_HOST:127.0.0.1"),
                                                           QStringLiteral("--FTP_PROXY_PORT:") +
                                                               QString::number(proxy->Port())}),
            0);
  const QMap<QByteArray, QByteArray> history = History();
  EXPECT_EQ(history.value(a), QByteArray("Downloaded successfully"));
  EXPECT_EQ(history.value(c), QByteArray("Downloaded successfully"));
  EXPECT_EQ(Downloaded("a.bin"), Pattern(0, 300000));
  EXPECT_EQ(Downloaded("c.bin"), Pattern(0, 50000));
  EXPECT_TRUE(proxy->WaitForLog(QStringLiteral("127.0.0.1"))) << proxy->Log().toStdString();
  EXPECT_EQ(QueueFile(), QByteArray());
}

}  // namespace
