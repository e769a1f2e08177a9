// The FTP client against real servers on 127.0.0.1: vsftpd (anonymous,
// downloads in both modes, resume, listings, failures), pyftpdlib (logins
// with a password, uploads, MLSD, times, directory and file commands, a
// refused SIZE) and ftp-proxy in front of vsftpd. Files are compared byte for
// byte.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include "ftp/FtpCli.h"
#include "tests/support/FtpProxyFixture.h"
#include "tests/support/PyftpdFixture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VsftpdFixture.h"

namespace ftp {

using testsupport::ReadFile;
namespace {

using testsupport::FtpProxyFixture;
using testsupport::Pattern;
using testsupport::PyftpdFixture;
using testsupport::VsftpdFixture;

// 3 << 20 is 3145728 bytes, 3 MiB.
constexpr std::int64_t kBigSize = 3 << 20;

class FtpRealServersTest : public ::testing::Test {
 protected:
  // The servers start once and are shared by every test in the suite. The second pyftpdlib server,
  // refusing, answers SIZE with a fixed 502 reply.
  static void SetUpTestSuite() {
    vsftpd = new VsftpdFixture;
    // No pause after a failed login, so the refused-login test returns at once.
    vsftpd->SetOption("delay_failed_login", "0");
    vsftpd->CreateFile(QStringLiteral("pub/big.bin"), kBigSize);
    vsftpd->CreateFile(QStringLiteral("pub/small.txt"), 1000);
    vsftpd->Start();

    pyftpd = new PyftpdFixture;
    pyftpd->AddUser("alice", "secret");
    pyftpd->CreateFile(QStringLiteral("data.bin"), 200000);
    pyftpd->Start();

    refusing = new PyftpdFixture;
    refusing->AddUser("alice", "secret");
    refusing->Refuse("SIZE", "502 SIZE is not allowed here.");
    refusing->CreateFile(QStringLiteral("data.bin"), 1000);
    refusing->Start();

    proxy = new FtpProxyFixture;
    proxy->Start();
  }
  // The servers are deleted in the reverse order of their creation.
  static void TearDownTestSuite() {
    delete proxy;
    delete refusing;
    delete pyftpd;
    delete vsftpd;
  }

  // A server that failed to start stops each test, with the server's error text.
  void SetUp() override {
    ASSERT_TRUE(vsftpd->Running()) << vsftpd->Error().toStdString();
    ASSERT_TRUE(pyftpd->Running()) << pyftpd->Error().toStdString();
    ASSERT_TRUE(refusing->Running()) << refusing->Error().toStdString();
    ASSERT_TRUE(proxy->Running()) << proxy->Error().toStdString();
    cli.SetTimeout(30);
    cli.SetLocalFileName(QFile::encodeName(Local()));
  }
  // An operation that failed leaves the control connection open; Abort closes it before the next
  // test.
  void TearDown() override { cli.TCustomFtpCli::Abort(); }

  QString Local(const char* name = "out.bin") const { return dir.filePath(QString::fromLatin1(name)); }

  void ForVsftpd(const QByteArray& file) {
    cli.SetHostName("127.0.0.1");
    cli.SetPort(QByteArray::number(vsftpd->Port()));
    cli.SetUserName("anonymous");
    cli.SetPassWord("tester@example.invalid");
    // vsftpd's directory is given as an absolute server path with a trailing slash.
    cli.SetHostDirName(QFile::encodeName(vsftpd->ServerPath(QStringLiteral("pub"))) + '/');
    cli.SetHostFileName(file);
  }
  void ForPyftpd(const PyftpdFixture& server, const QByteArray& file) {
    cli.SetHostName("127.0.0.1");
    cli.SetPort(QByteArray::number(server.Port()));
    cli.SetUserName("alice");
    cli.SetPassWord("secret");
    cli.SetHostDirName("/");
    cli.SetHostFileName(file);
  }

  static VsftpdFixture* vsftpd;
  static PyftpdFixture* pyftpd;
  static PyftpdFixture* refusing;
  static FtpProxyFixture* proxy;
  QTemporaryDir dir;
  TFtpClient cli;
};

VsftpdFixture* FtpRealServersTest::vsftpd = nullptr;
PyftpdFixture* FtpRealServersTest::pyftpd = nullptr;
PyftpdFixture* FtpRealServersTest::refusing = nullptr;
FtpProxyFixture* FtpRealServersTest::proxy = nullptr;

TEST_F(FtpRealServersTest, VsftpdDownloadsInBothModes) {
  // The same file is downloaded actively, then passively, into the same local file; each run must
  // leave the full contents there.
  for (bool passive : {false, true}) {
    ForVsftpd("big.bin");
    cli.SetPassive(passive);
    ASSERT_TRUE(cli.FileSize()) << cli.ErrorMessage().constData();
    EXPECT_EQ(cli.SizeResult(), kBigSize);
    ASSERT_TRUE(cli.Receive()) << (passive ? "passive: " : "active: ") << cli.ErrorMessage().constData();
    EXPECT_EQ(cli.StatusCode(), 226);
    EXPECT_EQ(cli.ByteCount(), kBigSize);
    EXPECT_TRUE(ReadFile(Local()) == Pattern(0, kBigSize)) << (passive ? "passive" : "active");
  }
  // WaitForLog confirms that the server itself logged a successful download.
  EXPECT_TRUE(vsftpd->WaitForLog(QStringLiteral("OK DOWNLOAD"))) << vsftpd->ServerLog().toStdString();
}

// RestartGet resumes from the size of the partial local file. The first progress count is the
// 1000000 bytes already there, and ByteCount covers only the remainder.
TEST_F(FtpRealServersTest, VsftpdResumesFromTheLocalFilesEnd) {
  ForVsftpd("big.bin");
  QFile part(Local());
  ASSERT_TRUE(part.open(QIODevice::WriteOnly));
  part.write(Pattern(0, 1000000));
  part.close();
  std::int64_t firstCount = -1;
  cli.OnProgress = [&](TCustomFtpCli*, std::int64_t count, bool&) {
    if (firstCount < 0) firstCount = count;
  };
  ASSERT_TRUE(cli.RestartGet()) << cli.ErrorMessage().constData();
  EXPECT_EQ(firstCount, 1000000);
  EXPECT_EQ(cli.ByteCount(), kBigSize - 1000000);
  EXPECT_TRUE(ReadFile(Local()) == Pattern(0, kBigSize));
  cli.OnProgress = nullptr;
}

TEST_F(FtpRealServersTest, VsftpdMissingFileAndRefusedLogin) {
  ForVsftpd("nothing-here.bin");
  EXPECT_FALSE(cli.FileSize());
  EXPECT_TRUE(cli.ErrorMessage().startsWith("550 ")) << cli.ErrorMessage().constData();
  // Abort closes the connection the failure left open, so the next operation starts a fresh
  // session.
  cli.TCustomFtpCli::Abort();
  EXPECT_FALSE(cli.Receive());
  EXPECT_TRUE(cli.ErrorMessage().startsWith("550 ")) << cli.ErrorMessage().constData();
  EXPECT_EQ(cli.RequestResult(), 550);
  cli.TCustomFtpCli::Abort();

  ForVsftpd("big.bin");
  cli.SetUserName("alice");
  // The anonymous-only server refuses a named user, and its reply text is reported unchanged.
  EXPECT_FALSE(cli.Receive());
  EXPECT_EQ(cli.ErrorMessage(), "530 This FTP server is anonymous only.");
}

TEST_F(FtpRealServersTest, VsftpdListsADirectory) {
  ForVsftpd("");
  cli.SetPassive(true);
  // DirectoryAsync writes the long listing, with sizes, to the local file; ListAsync below writes
  // only the names.
  ASSERT_TRUE(cli.RunBlocking(&TCustomFtpCli::DirectoryAsync)) << cli.ErrorMessage().constData();
  const QByteArray list = ReadFile(Local());
  EXPECT_TRUE(list.contains("big.bin") && list.contains("small.txt") &&
              list.contains(QByteArray::number(kBigSize)))
      << list.constData();
  ASSERT_TRUE(cli.RunBlocking(&TCustomFtpCli::ListAsync)) << cli.ErrorMessage().constData();
  // Lines are trimmed, blank ones removed and the rest sorted, so neither the listing's order nor
  // its line ends matter.
  QList<QByteArray> names = ReadFile(Local()).split('\n');
  for (QByteArray& name : names) name = name.trimmed();
  names.removeAll(QByteArray());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (QList<QByteArray>{"big.bin", "small.txt"}));
}

TEST_F(FtpRealServersTest, PyftpdRefusesAWrongPassword) {
  ForPyftpd(*pyftpd, "data.bin");
  cli.SetPassWord("wrong");
  EXPECT_FALSE(cli.FileSize());
  EXPECT_EQ(cli.ErrorMessage(), "530 Authentication failed.");
  EXPECT_EQ(cli.RequestResult(), 530);
}

TEST_F(FtpRealServersTest, PyftpdTakesUploadsAndAppends) {
  ForPyftpd(*pyftpd, "up.bin");
  const QByteArray first = Pattern(0, 150000);
  const QByteArray second = Pattern(150000, 70000);
  // In each mode the first part is transmitted, replacing the remote file, and then the second
  // part is appended, so the file ends up as the two parts joined.
  for (bool passive : {true, false}) {
    cli.SetPassive(passive);
    QFile source(Local("source.bin"));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly | QIODevice::Truncate));
    source.write(first);
    source.close();
    cli.SetLocalFileName(QFile::encodeName(Local("source.bin")));
    ASSERT_TRUE(cli.RunBlocking(&TCustomFtpCli::TransmitAsync)) << cli.ErrorMessage().constData();
    EXPECT_TRUE(ReadFile(pyftpd->Root() + QStringLiteral("/up.bin")) == first);

    ASSERT_TRUE(source.open(QIODevice::WriteOnly | QIODevice::Truncate));
    source.write(second);
    source.close();
    ASSERT_TRUE(cli.RunBlocking(&TCustomFtpCli::AppendFileAsync)) << cli.ErrorMessage().constData();
    EXPECT_TRUE(ReadFile(pyftpd->Root() + QStringLiteral("/up.bin")) == first + second);
  }
}

TEST_F(FtpRealServersTest, PyftpdListsFactsAndKeepsTimes) {
  ForPyftpd(*pyftpd, "data.bin");
  cli.SetPassive(true);
  // ConnectAsync keeps the session open, so MLSD, MFMT, MDTM and QUIT all run on one connection.
  ASSERT_TRUE(cli.RunBlocking(&TCustomFtpCli::ConnectAsync)) << cli.ErrorMessage().constData();
  // An empty file name makes MLSD list the directory.
  cli.SetHostFileName("");
  ASSERT_TRUE(cli.RunBlocking(&TCustomFtpCli::MlsdAsync)) << cli.ErrorMessage().constData();
  const QByteArray facts = ReadFile(Local());
  EXPECT_TRUE(facts.contains("type=file") && facts.contains("size=200000") && facts.contains("data.bin"))
      << facts.constData();

  cli.SetHostFileName("data.bin");
  const QDateTime when(QDate(2001, 2, 3), QTime(4, 5, 6), QTimeZone::utc());
  cli.SetRemoteFileTime(when);
  ASSERT_TRUE(cli.RunBlocking(&TCustomFtpCli::MfmtAsync)) << cli.ErrorMessage().constData();
  // Cleared so that the time checked next can only have come from MDTM.
  cli.SetRemoteFileTime(QDateTime());
  ASSERT_TRUE(cli.RunBlocking(&TCustomFtpCli::MdtmAsync)) << cli.ErrorMessage().constData();
  EXPECT_EQ(cli.RemoteFileTime(), when);
  // MFMT changed the modification time of the file on disk, not just what the server reports.
  EXPECT_EQ(QFileInfo(pyftpd->Root() + QStringLiteral("/data.bin")).lastModified().toUTC(), when);
  ASSERT_TRUE(cli.RunBlocking(&TCustomFtpCli::QuitAsync));
}

TEST_F(FtpRealServersTest, PyftpdMakesRenamesAndRemoves) {
  ForPyftpd(*pyftpd, "newdir");
  ASSERT_TRUE(cli.RunBlocking(&TCustomFtpCli::MkdirAsync)) << cli.ErrorMessage().constData();
  EXPECT_TRUE(QFileInfo(pyftpd->Root() + QStringLiteral("/newdir")).isDir());

  pyftpd->PutFile(QStringLiteral("old.txt"), "rename me");
  cli.SetHostFileName("old.txt");
  // Rename takes the new name from the local file name.
  cli.SetLocalFileName("new.txt");  // RNTO's argument
  ASSERT_TRUE(cli.RunBlocking(&TCustomFtpCli::RenameAsync)) << cli.ErrorMessage().constData();
  EXPECT_FALSE(QFile::exists(pyftpd->Root() + QStringLiteral("/old.txt")));
  EXPECT_EQ(ReadFile(pyftpd->Root() + QStringLiteral("/new.txt")), "rename me");

  cli.SetHostFileName("new.txt");
  ASSERT_TRUE(cli.RunBlocking(&TCustomFtpCli::DeleteAsync)) << cli.ErrorMessage().constData();
  EXPECT_FALSE(QFile::exists(pyftpd->Root() + QStringLiteral("/new.txt")));

  cli.SetHostFileName("newdir");
  ASSERT_TRUE(cli.RunBlocking(&TCustomFtpCli::RmdirAsync)) << cli.ErrorMessage().constData();
  EXPECT_FALSE(QFileInfo::exists(pyftpd->Root() + QStringLiteral("/newdir")));

  cli.SetHostFileName("not-there");
  // Deleting a file that is not there fails with the server's 550.
  EXPECT_FALSE(cli.RunBlocking(&TCustomFtpCli::DeleteAsync));
  EXPECT_TRUE(cli.ErrorMessage().startsWith("550 ")) << cli.ErrorMessage().constData();
}

// When SIZE is refused, FileSize fails with the server's reply, SizeResult stays 0 and the
// connection stays open.
TEST_F(FtpRealServersTest, ARefusedSizeIsReportedWithTheServersReply) {
  ForPyftpd(*refusing, "data.bin");
  EXPECT_FALSE(cli.FileSize());
  EXPECT_EQ(cli.ErrorMessage(), "502 SIZE is not allowed here.");
  EXPECT_EQ(cli.SizeResult(), 0);
  EXPECT_TRUE(cli.Connected());
  cli.TCustomFtpCli::Abort();
  // The download itself does not need SIZE.
  ASSERT_TRUE(cli.Receive()) << cli.ErrorMessage().constData();
  EXPECT_TRUE(ReadFile(Local()) == Pattern(0, 1000));
}

TEST_F(FtpRealServersTest, AnFtpProxyCarriesTheSessionToTheServer) {
  ForVsftpd("small.txt");
  cli.SetConnectionType(TFtpConnectionType::ftpProxy);
  cli.SetProxyServer("127.0.0.1");
  // ProxyPort points at the proxy, while Port stays vsftpd's and is passed on in the USER
  // argument; the proxy log then names vsftpd's port as the destination.
  cli.SetProxyPort(QByteArray::number(proxy->Port()));
  ASSERT_TRUE(cli.FileSize()) << cli.ErrorMessage().constData();
  EXPECT_EQ(cli.SizeResult(), 1000);
  ASSERT_TRUE(cli.Receive()) << cli.ErrorMessage().constData();
  EXPECT_TRUE(ReadFile(Local()) == Pattern(0, 1000));
  EXPECT_TRUE(proxy->WaitForLog(QStringLiteral("dest 127.0.0.1:%1").arg(vsftpd->Port())))
      << proxy->Log().toStdString();
}

}  // namespace
}  // namespace ftp
