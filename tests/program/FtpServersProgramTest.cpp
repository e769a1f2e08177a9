// The real program, headless, downloading from the FTP servers that people
// run, each started on 127.0.0.1 as its package sets it up: vsftpd, pure-ftpd,
// proftpd and inetutils ftpd. The system's users log in and are not locked
// into their home, so a URL's path starts in the login directory and "%2F"
// makes it absolute. One row per server and case; each row runs the program
// once and checks the history's outcome and the bytes on disk.
//
// Needs root (the servers log in system users, made by SystemFtpUser); a
// server that is missing (scripts/setup installs vsftpd and unpacks the
// others) skips its rows. A row that names a host runs in a network and mount
// namespace of its own, whose /etc/hosts maps the name to 127.0.0.1: no
// look-up leaves the machine.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <map>
#include <memory>

#include "tests/program/ProgramRun.h"
#include "tests/support/InetutilsFtpdFixture.h"
#include "tests/support/ProftpdFixture.h"
#include "tests/support/PureFtpdFixture.h"
#include "tests/support/SystemFtpUser.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VsftpdFixture.h"

namespace {

using programtest::ReadFile;
using testsupport::Pattern;
using testsupport::SystemFtpUser;

// The second password holds what a URL must percent-encode: "/", "@", ":".
const SystemFtpUser kUser("vextoro-ftp", "Vx-test-pass1");
const SystemFtpUser kOtherUser("vextoro-ftp2", "pa/ss@w:rd");
constexpr const char* kOtherUserLogin = "vextoro-ftp2:pa%2Fss%40w%3Ard@";
// Set in the copy of this program that runs a row inside a namespace.
constexpr const char* kInNamespace = "VEXTORO_TEST_IN_NAMESPACE";
constexpr const char* kHostName = "ftp.test";

constexpr std::int64_t kBinarySize = 300000;
constexpr std::int64_t kDeepSize = 120000;
constexpr std::int64_t kOtherSize = 50000;
constexpr std::int64_t kAnonymousSize = 70000;

// 3,000 lines with LF ends: each would grow by a byte if CR LF reached the disk.
QByteArray TextFile() {
  QByteArray text;
  for (int line = 1; line <= 3000; ++line) text += "Line " + QByteArray::number(line) + " of the notes.\n";
  return text;
}

enum class Server { Vsftpd, PureFtpd, Proftpd, InetutilsFtpd };

// The parts of a fixture that the table uses, whichever server it runs.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual bool Start() = 0;
  virtual bool Running() const = 0;
  virtual bool Missing() const = 0;
  virtual QString Error() const = 0;
  virtual int Port() const = 0;
  virtual QString Log() const = 0;
  // Every command received, or empty when the server does not log them.
  virtual QString CommandLog() const = 0;
};

template <class Fixture>
class UnpackedPeer : public Peer {
 public:
  bool Start() override { return m_fixture.Start(); }
  bool Running() const override { return m_fixture.Running(); }
  bool Missing() const override { return m_fixture.Missing(); }
  QString Error() const override { return m_fixture.Error(); }
  int Port() const override { return m_fixture.Port(); }
  QString Log() const override { return m_fixture.Log(); }
  QString CommandLog() const override { return m_fixture.CommandLog(); }

 private:
  Fixture m_fixture;
};

// vsftpd with local users beside the anonymous ones, and ASCII mode on (its
// package leaves it off: then it sends text files unchanged).
class VsftpdPeer : public Peer {
 public:
  VsftpdPeer() {
    m_fixture.AllowLocalUsers();
    m_fixture.SetOption("ascii_download_enable", "YES");
    m_fixture.SetOption("delay_failed_login", "0");
    m_fixture.CreateFile(QStringLiteral("pub/anonymous.bin"), kAnonymousSize);
  }
  bool Start() override { return m_fixture.Start(); }
  bool Running() const override { return m_fixture.Running(); }
  bool Missing() const override { return testsupport::VsftpdFixture::Missing(); }
  QString Error() const override { return m_fixture.Error(); }
  int Port() const override { return m_fixture.Port(); }
  QString Log() const override { return m_fixture.ServerLog(); }
  // The lines of the commands, not of the replies ("... Consider using PASV.").
  QString CommandLog() const override {
    QString commands;
    for (const QString& line : m_fixture.ServerLog().split(QLatin1Char('\n')))
      if (line.contains(QLatin1String("FTP command:"))) commands += line + QLatin1Char('\n');
    return commands;
  }

 private:
  testsupport::VsftpdFixture m_fixture;
};

std::unique_ptr<Peer> MakePeer(Server server) {
  switch (server) {
    case Server::Vsftpd:
      return std::make_unique<VsftpdPeer>();
    case Server::PureFtpd:
      return std::make_unique<UnpackedPeer<testsupport::PureFtpdFixture>>();
    case Server::Proftpd:
      return std::make_unique<UnpackedPeer<testsupport::ProftpdFixture>>();
    case Server::InetutilsFtpd:
      return std::make_unique<UnpackedPeer<testsupport::InetutilsFtpdFixture>>();
  }
  return nullptr;
}

const char* ServerName(Server server) {
  switch (server) {
    case Server::Vsftpd:
      return "Vsftpd";
    case Server::PureFtpd:
      return "PureFtpd";
    case Server::Proftpd:
      return "Proftpd";
    case Server::InetutilsFtpd:
      return "InetutilsFtpd";
  }
  return "";
}

enum class Login { User, OtherUser, WrongPassword, Anonymous };

struct Case {
  const char* name;
  Login login;
  // After the port; "{home}" stands for the user's home without its first "/".
  const char* path;
  const char* localName;
  QByteArray expected;       // the file on disk at the end; empty: no file
  const char* outcome;       // the history's text, or the start of it for a failure
  std::int64_t partial = 0;  // the bytes of `expected` on disk before the run, with resume on
  bool active = false;
  bool byName = false;         // the URL names kHostName, not 127.0.0.1
  const char* sent = nullptr;  // a command the server must get, where it logs them
};

constexpr const char* kSuccess = "Downloaded successfully";
// Failures: the start of the text, the server's reply follows.
constexpr const char* kLoginRefused = "Could not get filesize from FTP server. (530";
constexpr const char* kNoSuchFile = "Could not get filesize from FTP server. (550";

std::vector<Case> Cases() {
  const QByteArray binary = Pattern(0, kBinarySize);
  return {
      {"FileInTheHome", Login::User, "/top.bin", "top.bin", binary, kSuccess},
      {"FileInASubdirectory", Login::User, "/sub/dir/deep.bin", "deep.bin", Pattern(0, kDeepSize), kSuccess},
      {"AbsolutePath", Login::User, "/%2F{home}/sub/dir/deep.bin", "deep.bin", Pattern(0, kDeepSize),
       kSuccess},
      {"PasswordWithSlashAtAndColon", Login::OtherUser, "/other.bin", "other.bin", Pattern(0, kOtherSize),
       kSuccess},
      {"TextFileKeepsItsLineEnds", Login::User, "/notes.txt", "notes.txt", TextFile(), kSuccess},
      {"BinaryFileResumed", Login::User, "/top.bin", "top.bin", binary, kSuccess, 100000, false, false,
       "REST 100000"},
      {"TextFileResumed", Login::User, "/notes.txt", "notes.txt", TextFile(), kSuccess, 20000},
      {"ActiveMode", Login::User, "/top.bin", "top.bin", binary, kSuccess, 0, true},
      {"WrongPassword", Login::WrongPassword, "/top.bin", "top.bin", {}, kLoginRefused},
      {"MissingFile", Login::User, "/missing.bin", "missing.bin", {}, kNoSuchFile},
      {"HostByName", Login::User, "/top.bin", "top.bin", binary, kSuccess, 0, false, true},
  };
}

// vsftpd's anonymous root is its login directory as well.
Case AnonymousCase() {
  return {"AnonymousLogin", Login::Anonymous,           "/pub/anonymous.bin",
          "anonymous.bin",  Pattern(0, kAnonymousSize), kSuccess};
}

struct Row {
  Server server;
  Case what;
};

void PrintTo(const Row& row, std::ostream* out) { *out << ServerName(row.server) << " " << row.what.name; }

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (Server server : {Server::Vsftpd, Server::PureFtpd, Server::Proftpd, Server::InetutilsFtpd})
    for (const Case& what : Cases()) rows.push_back({server, what});
  rows.push_back({Server::Vsftpd, AnonymousCase()});
  return rows;
}

bool PutUserFiles(QString* error) {
  if (!kUser.Ensure(error) || !kOtherUser.Ensure(error)) return false;
  const bool written = !kUser.CreateFile(QStringLiteral("top.bin"), kBinarySize).isEmpty() &&
                       !kUser.CreateFile(QStringLiteral("sub/dir/deep.bin"), kDeepSize).isEmpty() &&
                       !kUser.PutFile(QStringLiteral("notes.txt"), TextFile()).isEmpty() &&
                       !kOtherUser.CreateFile(QStringLiteral("other.bin"), kOtherSize).isEmpty();
  if (!written) *error = QStringLiteral("cannot write the users' files");
  return written;
}

// Runs this one test again in a copy of this program inside a network and
// mount namespace where only the loopback interface is up and /etc/hosts
// names kHostName. Returns the copy's output when it failed; *skipped when
// the copy skipped the test.
::testing::AssertionResult RunInNamespace(bool* skipped) {
  QTemporaryDir dir;
  QFile hosts(dir.filePath(QStringLiteral("hosts")));
  if (!hosts.open(QIODevice::WriteOnly) ||
      hosts.write(QByteArray("127.0.0.1 localhost ") + kHostName + '\n') < 0)
    return ::testing::AssertionFailure() << "cannot write a hosts file";
  hosts.close();
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  QProcess copy;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QLatin1String(kInNamespace), QStringLiteral("1"));
  copy.setProcessEnvironment(environment);
  copy.setProcessChannelMode(QProcess::MergedChannels);
  copy.start(QStringLiteral("/usr/bin/unshare"),
             {QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("--"),
              QStringLiteral("/bin/sh"), QStringLiteral("-c"),
              QStringLiteral("ip link set lo up && mount --bind \"$0\" /etc/hosts && exec \"$@\""),
              hosts.fileName(), QCoreApplication::applicationFilePath(),
              QStringLiteral("--gtest_filter=%1.%2")
                  .arg(QLatin1String(test->test_suite_name()), QLatin1String(test->name()))});
  if (!copy.waitForFinished(180000)) {
    copy.kill();
    copy.waitForFinished();
    return ::testing::AssertionFailure() << "the copy in a namespace did not end:\n"
                                         << copy.readAll().toStdString();
  }
  const QByteArray output = copy.readAll();
  if (copy.exitStatus() != QProcess::NormalExit || copy.exitCode() != 0)
    return ::testing::AssertionFailure() << "the copy in a namespace failed:\n" << output.toStdString();
  *skipped = output.contains("[  SKIPPED ]");
  return ::testing::AssertionSuccess() << output.toStdString();
}

class FtpServers : public ::testing::TestWithParam<Row>, protected programtest::ProgramRun {
 protected:
  // Each server starts once per test program, when a row first needs it.
  static Peer* Started(Server server) {
    static std::map<Server, std::unique_ptr<Peer>> peers;
    std::unique_ptr<Peer>& peer = peers[server];
    if (!peer) {
      peer = MakePeer(server);
      peer->Start();  // says why when the server is missing
    }
    return peer.get();
  }

  static QByteArray Url(const Case& what, int port, bool byName) {
    QByteArray login;
    switch (what.login) {
      case Login::User:
        login = kUser.Name() + ':' + kUser.Password() + '@';
        break;
      case Login::OtherUser:
        login = kOtherUserLogin;
        break;
      case Login::WrongPassword:
        login = kUser.Name() + ":not-the-password@";
        break;
      case Login::Anonymous:
        break;
    }
    QByteArray path(what.path);
    path.replace("{home}", QFile::encodeName(kUser.Home()).mid(1));
    return "ftp://" + login + (byName ? QByteArray(kHostName) : QByteArray("127.0.0.1")) + ':' +
           QByteArray::number(port) + path;
  }
};

TEST_P(FtpServers, DownloadsAsCurlDoes) {
  const Row& row = GetParam();
  const Case& what = row.what;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the servers log in system users";
  if (what.byName && qEnvironmentVariableIsEmpty(kInNamespace)) {
    bool skipped = false;
    const ::testing::AssertionResult copy = RunInNamespace(&skipped);
    EXPECT_TRUE(copy);
    if (skipped) GTEST_SKIP() << copy.message();
    return;
  }
  static QString usersError;
  static const bool usersReady = PutUserFiles(&usersError);
  ASSERT_TRUE(usersReady) << usersError.toStdString();
  Peer* server = Started(row.server);
  if (server->Missing()) GTEST_SKIP() << server->Error().toStdString();
  ASSERT_TRUE(server->Running()) << server->Error().toStdString();

  const QString local = DownloadDir() + QLatin1String(what.localName);
  if (what.partial > 0) {
    QFile partial(local);
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    partial.write(what.expected.left(what.partial));
  }
  const QByteArray url = Url(what, server->Port(), what.byName);
  QStringList switches = {
      QStringLiteral("--ENABLE_EXIT_WHEN_DONE"),
      what.active ? QStringLiteral("--DISABLE_FTP_PASSIVE") : QStringLiteral("--ENABLE_FTP_PASSIVE")};
  if (what.partial > 0) switches += QStringLiteral("--ENABLE_RESUME");
  const qsizetype commandsBefore = server->CommandLog().size();
  ASSERT_EQ(RunProgram({url}, switches), 0);
  const QString commands = server->CommandLog().mid(commandsBefore);

  const QByteArray outcome = History().value(url);
  const std::string log = server->Log().toStdString();
  // The mode asked for is the mode used.
  if (!commands.isEmpty() && !what.expected.isEmpty()) {
    const bool passive = commands.contains(QLatin1String("PASV")) || commands.contains(QLatin1String("EPSV"));
    const bool active = commands.contains(QLatin1String("PORT")) || commands.contains(QLatin1String("EPRT"));
    EXPECT_EQ(active, what.active) << commands.toStdString();
    EXPECT_EQ(passive, !what.active) << commands.toStdString();
  }
  if (!commands.isEmpty() && what.sent != nullptr) {
    EXPECT_TRUE(commands.contains(QLatin1String(what.sent))) << commands.toStdString();
  }
  if (what.expected.isEmpty()) {
    EXPECT_TRUE(outcome.startsWith(what.outcome)) << outcome.toStdString() << "\n" << log;
    EXPECT_FALSE(outcome.contains("not-the-password")) << outcome.toStdString();
    EXPECT_FALSE(QFileInfo::exists(local));
  } else {
    EXPECT_EQ(outcome.toStdString(), what.outcome) << log;
    const QByteArray onDisk = ReadFile(local);
    EXPECT_EQ(onDisk.size(), what.expected.size());
    EXPECT_TRUE(onDisk == what.expected) << "the file on disk differs from the server's";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpServers, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           return std::string(ServerName(row.param.server)) + "_" + row.param.what.name;
                         });

}  // namespace
