// TFtpClient downloading from a real vsftpd through real SOCKS proxies
// (microsocks, dante) and through a scripted SOCKS 4A proxy, all on
// 127.0.0.1; and the SOCKS refusals, on the control connection or on the
// data connection alone, as failures of the blocking call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "ftp/FtpCli.h"
#include "platform/net/SocksNegotiation.h"
#include "tests/support/EventPump.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/ScriptedSocksProxy.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SocksProxyFixture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VsftpdFixture.h"

namespace ftp {

using testsupport::ReadFile;
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Bytes;
using testsupport::Pattern;
using testsupport::ScriptedServer;
using testsupport::ScriptStep;
using testsupport::SocksProxyFixture;
using testsupport::VsftpdFixture;

// Over 3 MiB and not a whole number of KiB, so the download ends on a partial block.
constexpr std::int64_t kBigSize = 3 * 1024 * 1024 + 123;
const QByteArray kUser = "vextoro";
// The password holds a colon and a space; the tests check that it never appears in the display log
// or in an error message.
const QByteArray kPassword = "pa:ss w0rd";

// The port a SOCKS request names at offset (network order).
int RequestedPort(const QByteArray& request, int offset) {
  // A request too short to hold both port bytes gives -1.
  if (request.size() < offset + 2) return -1;
  // The high byte comes first, so the bytes 0x1F 0x90 give 8080.
  return (static_cast<std::uint8_t>(request[offset]) << 8) | static_cast<std::uint8_t>(request[offset + 1]);
}

class FtpCliSocksTest : public ::testing::Test {
 protected:
  // The server and the three proxies are started once for the whole suite and shared by every
  // test. They are deleted in reverse order in TearDownTestSuite.
  static void SetUpTestSuite() {
    vsftpd = new VsftpdFixture;
    // Its 227 replies name an address it does not listen on: only a client
    // that opens the data connection to the control connection's server
    // gets the data.
    vsftpd->SetOption("pasv_address", "127.0.0.2");
    vsftpd->CreateFile(QStringLiteral("pub/big.bin"), kBigSize);
    vsftpd->Start();
    microsocks = new SocksProxyFixture(SocksProxyFixture::Kind::Microsocks);
    microsocks->Start();
    microsocksLogin = new SocksProxyFixture(SocksProxyFixture::Kind::Microsocks);
    microsocksLogin->RequireLogin(kUser, kPassword);
    microsocksLogin->Start();
    dante = new SocksProxyFixture(SocksProxyFixture::Kind::Dante);
    dante->Start();
  }
  static void TearDownTestSuite() {
    delete dante;
    delete microsocksLogin;
    delete microsocks;
    delete vsftpd;
  }

  void SetUp() override {
    // A test stops here if vsftpd failed to start, showing the fixture's error text.
    ASSERT_TRUE(vsftpd->Running()) << vsftpd->Error().toStdString();
    cli.SetTimeout(30);
    cli.SetHostName("127.0.0.1");
    cli.SetPort(QByteArray::number(vsftpd->Port()));
    cli.SetUserName("anonymous");
    cli.SetPassWord("tester@example.invalid");
    // The directory name ends in '/', and the file name is set apart from it.
    cli.SetHostDirName(QFile::encodeName(vsftpd->ServerPath(QStringLiteral("pub"))) + '/');
    cli.SetHostFileName("big.bin");
    cli.SetLocalFileName(QFile::encodeName(Local()));
    // Every line the client reports is collected here, and the tests search this log for the
    // commands sent and the notes written.
    cli.OnDisplay = [this](TCustomFtpCli*, QByteArray& line) { display += line.toStdString() + '\n'; };
  }
  // The base-class Abort is named directly, so no connection outlives the test.
  void TearDown() override { cli.TCustomFtpCli::Abort(); }

  static void Require(const SocksProxyFixture* proxy) {
    ASSERT_TRUE(proxy->Running()) << proxy->Error().toStdString();
  }

  // Starts a case afresh: no connection left over from the one before.
  void UseProxy(TFtpConnectionType type, int port, const QByteArray& user = {},
                const QByteArray& password = {}) {
    // Aborting first drops any connection from the previous case before the connection type and
    // proxy settings change.
    cli.TCustomFtpCli::Abort();
    display.clear();
    cli.SetConnectionType(type);
    cli.SetSocksServer("127.0.0.1");
    cli.SetSocksPort(QByteArray::number(port));
    cli.SetSocksUserCode(user);
    cli.SetSocksPassword(password);
  }

  QString Local() const { return dir.filePath(QStringLiteral("out.bin")); }

  // The data connection went to the control connection's server, on the port
  // of the 227 reply, which names another address.
  void ExpectDataFromTheControlServer(const QByteArray& server, int port) const {
    // The data port has to fall in vsftpd's passive range, which shows that it came from a 227
    // reply.
    EXPECT_GE(port, vsftpd->PassiveMinPort());
    EXPECT_LE(port, vsftpd->PassiveMaxPort());
    const std::string p = std::to_string(port);
    EXPECT_THAT(display, HasSubstr("! Passive reply names 127.0.0.2:" + p +
                                   "; data connection to the server at " + server.toStdString() + ':' + p));
  }

  static VsftpdFixture* vsftpd;
  static SocksProxyFixture* microsocks;
  static SocksProxyFixture* microsocksLogin;
  static SocksProxyFixture* dante;
  QTemporaryDir dir;
  TFtpClient cli;
  std::string display;
};

VsftpdFixture* FtpCliSocksTest::vsftpd = nullptr;
SocksProxyFixture* FtpCliSocksTest::microsocks = nullptr;
SocksProxyFixture* FtpCliSocksTest::microsocksLogin = nullptr;
SocksProxyFixture* FtpCliSocksTest::dante = nullptr;

TEST_F(FtpCliSocksTest, DownloadsThroughEachProxyWithEachTypeItSpeaks) {
  struct Case {
    const char* what;
    SocksProxyFixture* proxy;
    TFtpConnectionType type;
    QByteArray user;
    QByteArray password;
    bool activeAsked;      // the caller asked for PORT after choosing the type
    std::int64_t partial;  // bytes of the local file before the download; > 0 resumes (RestartGet)
  };
  const std::vector<Case> cases = {
      {"microsocks, SOCKS 5", microsocks, TFtpConnectionType::ftpSocks5, {}, {}, false, 0},
      {"microsocks with a login, SOCKS 5, active mode asked", microsocksLogin, TFtpConnectionType::ftpSocks5,
       kUser, kPassword, true, 0},
      {"dante, SOCKS 5, resumed", dante, TFtpConnectionType::ftpSocks5, {}, {}, false, 1000000},
      {"dante, SOCKS 4, active mode asked", dante, TFtpConnectionType::ftpSocks4, "bob", {}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Require(c.proxy);
    UseProxy(c.type, c.proxy->Port(), c.user, c.password);
    // Active mode is asked for after the type is chosen; the checks below show the client still
    // uses PASV.
    if (c.activeAsked) cli.SetPassive(false);
    QFile part(Local());
    ASSERT_TRUE(part.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The local file starts with the first bytes of the same pattern, so a correct resume leaves
    // the full pattern on disk.
    part.write(Pattern(0, c.partial));
    part.close();

    ASSERT_TRUE(cli.FileSize()) << cli.ErrorMessage().constData();
    EXPECT_EQ(cli.SizeResult(), kBigSize);
    // A file that already has bytes is continued with RestartGet; otherwise Receive fetches all of
    // it.
    ASSERT_TRUE(c.partial > 0 ? cli.RestartGet() : cli.Receive()) << cli.ErrorMessage().constData();
    EXPECT_EQ(cli.StatusCode(), 226);
    // ByteCount counts only this transfer, so the resumed case expects kBigSize minus the 1000000
    // bytes already on disk.
    EXPECT_EQ(cli.ByteCount(), kBigSize - c.partial);
    EXPECT_TRUE(ReadFile(Local()) == Pattern(0, kBigSize)) << "the file differs";
    if (c.partial > 0) {
      EXPECT_THAT(display, HasSubstr("> REST " + std::to_string(c.partial) + '\n'));
    }

    // PASV whatever the caller asked, since nothing listens through a proxy.
    EXPECT_THAT(display, HasSubstr("> PASV\n"));
    EXPECT_THAT(display, Not(HasSubstr("> PORT")));
    // The note about active mode is written exactly when the case asked for active mode.
    EXPECT_EQ(display.find("! No active mode with a SOCKS connection type") != std::string::npos,
              c.activeAsked);
    // The reply named 127.0.0.2, where vsftpd does not listen: the file came
    // through the proxy from the control connection's server.
    EXPECT_THAT(display, HasSubstr("! Passive reply names 127.0.0.2:"));
    EXPECT_THAT(display, HasSubstr("; data connection to the server at 127.0.0.1:"));
    if (!c.password.isEmpty()) {
      EXPECT_THAT(display, Not(HasSubstr(c.password.toStdString())));
    }
  }
}

TEST_F(FtpCliSocksTest, Socks4AHandsTheServersNameToTheProxyForBothConnections) {
  // No packaged proxy speaks 4A: a scripted one records each request and
  // relays to vsftpd, the data connection to the port its request names.
  const auto request = [](int port) {
    // The port goes into bytes 2 and 3, high byte first. The user and host names follow, each
    // ending in a zero byte.
    return QByteArray("\x04\x01", 2) + char(port >> 8) + char(port & 0xFF) + QByteArray("\0\0\0\1", 4) +
           "bob" + '\0' + "localhost" + '\0';
  };
  // The port always takes two bytes, so any port gives a request of this same length.
  const auto size = static_cast<std::size_t>(request(0).size());
  ScriptedServer proxy;
  // The first connection is relayed to vsftpd's control port, and the second to whatever port its
  // own request names.
  proxy.AddConnection(testsupport::Socks4GrantAndRelay(size, vsftpd->Port()));
  proxy.AddConnection(testsupport::Socks4GrantAndRelayToRequestedPort(size));
  UseProxy(TFtpConnectionType::ftpSocks4A, proxy.Port(), "bob", "unused");
  // A host name rather than an address is set, so the proxy is given the name itself.
  cli.SetHostName("localhost");

  ASSERT_TRUE(cli.Receive()) << cli.ErrorMessage().constData();
  EXPECT_EQ(cli.ByteCount(), kBigSize);
  EXPECT_TRUE(ReadFile(Local()) == Pattern(0, kBigSize)) << "the file differs";
  const QByteArray control = proxy.Received(0);
  EXPECT_EQ(control.left(request(0).size()), request(vsftpd->Port()));
  EXPECT_TRUE(control.mid(request(0).size()).startsWith("USER anonymous\r\n")) << control.constData();
  const QByteArray data = proxy.Received(1);
  // The data request names the port the client took from the 227 reply; the helper below checks
  // that this port lies in vsftpd's range.
  const int dataPort = RequestedPort(data, 2);
  EXPECT_EQ(data.left(request(0).size()), request(dataPort));
  ExpectDataFromTheControlServer("localhost", dataPort);
  EXPECT_EQ(proxy.Failures(), "");
}

TEST_F(FtpCliSocksTest, ARefusedSocksExchangeFailsTheBlockingCallWithItsReason) {
  // A port that was free when asked, used as a destination the proxy cannot reach.
  const int closedPort = testsupport::FreePort();
  struct Case {
    const char* what;
    SocksProxyFixture* proxy;
    TFtpConnectionType type;
    QByteArray user;
    QByteArray password;
    int serverPort;
    int code;
  };
  const std::vector<Case> cases = {
      {"wrong SOCKS password", microsocksLogin, TFtpConnectionType::ftpSocks5, kUser, "wrong-password",
       vsftpd->Port(), platform::kSocksAuthenticationFailed},
      {"no login for a proxy that wants one",
       microsocksLogin,
       TFtpConnectionType::ftpSocks5,
       {},
       {},
       vsftpd->Port(),
       platform::kSocksNoAcceptableMethod},
      {"SOCKS 5 destination refused",
       dante,
       TFtpConnectionType::ftpSocks5,
       {},
       {},
       closedPort,
       platform::kSocks5ReplyBase + 5},
      {"SOCKS 4 destination refused",
       dante,
       TFtpConnectionType::ftpSocks4,
       {},
       {},
       closedPort,
       platform::kSocks4ReplyBase + 91},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Require(c.proxy);
    UseProxy(c.type, c.proxy->Port(), c.user, c.password);
    cli.SetPort(QByteArray::number(c.serverPort));
    EXPECT_FALSE(cli.Receive());
    // The message joins the code 500, the SOCKS error text and its number, in the same format for
    // every refusal.
    EXPECT_EQ(cli.ErrorMessage(), "500 " + platform::SocksErrorText(c.code) + " (Winsock error #" +
                                      QByteArray::number(c.code) + ")");
    EXPECT_EQ(cli.RequestResult(), 500);
    EXPECT_EQ(cli.LastSocketError(), c.code);
    EXPECT_FALSE(cli.Connected());
    EXPECT_FALSE(QFile::exists(Local()));
    // The refusal comes before the FTP login, so no USER command was ever sent.
    EXPECT_THAT(display, Not(HasSubstr("> USER")));
    if (!c.password.isEmpty()) {
      EXPECT_THAT(display, Not(HasSubstr(c.password.toStdString())));
      EXPECT_FALSE(cli.ErrorMessage().contains(c.password));
    }
  }
}

TEST_F(FtpCliSocksTest, ADataConnectionTheProxyRefusesFailsTheDownload) {
  // The proxy grants the control connection and relays it to vsftpd, then
  // fails the data connection's own exchange.
  struct Case {
    const char* what;
    std::vector<ScriptStep> afterRequest;
    int code;
  };
  const std::vector<Case> cases = {
      {"not allowed by the ruleset",
       {ScriptStep::SendBytes(testsupport::Socks5ConnectReply(2))},
       platform::kSocks5ReplyBase + 2},
      {"proxy closes", {ScriptStep::CloseGracefully()}, platform::kSocksProxyClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer proxy;
    proxy.AddConnection(testsupport::Socks5GrantAndRelay(vsftpd->Port()));
    // The data connection reads the client's first 3 bytes, answers with a method reply, reads the
    // 10-byte request, and then runs the case's own ending.
    std::vector<ScriptStep> refusal = {ScriptStep::Expect(3),
                                       ScriptStep::SendBytes(testsupport::Socks5MethodReply(0)),
                                       ScriptStep::Expect(10)};
    refusal.insert(refusal.end(), c.afterRequest.begin(), c.afterRequest.end());
    proxy.AddConnection(refusal);
    UseProxy(TFtpConnectionType::ftpSocks5, proxy.Port());
    std::vector<int> done;
    // Each finished request's error code is recorded, so the test can check that the failure is
    // reported once and with 550.
    cli.OnRequestDone = [&](TCustomFtpCli*, TFtpRequest, int error) { done.push_back(error); };

    EXPECT_FALSE(cli.Receive());
    EXPECT_EQ(cli.ErrorMessage(),
              "Unable to establish data connection, error #" + QByteArray::number(c.code));
    // A failed data connection gives 550, while a refusal on the control connection gives 500.
    EXPECT_EQ(cli.RequestResult(), 550);
    EXPECT_EQ(cli.LastSocketError(), c.code);
    EXPECT_THAT(display,
                HasSubstr("! Data connection failed: " + platform::SocksErrorText(c.code).toStdString()));
    EXPECT_THAT(display, HasSubstr("> RETR big.bin\n"));
    EXPECT_THAT(display, Not(HasSubstr("< 226")));
    // The local file was created for the download but holds no bytes.
    EXPECT_EQ(QFileInfo(Local()).size(), 0);
    // The events are pumped briefly so that the request-done callback has run before it is
    // checked.
    testsupport::PumpFor(50);
    EXPECT_EQ(done, std::vector<int>{550});
    cli.OnRequestDone = nullptr;

    // The data connection was asked of the control connection's server (by
    // its address, 127.0.0.1) on the port of the 227 reply.
    const QByteArray data = proxy.Received(1);
    // The first 11 bytes of the data request are fixed; the port is read from offset 11.
    EXPECT_EQ(data.left(11), Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}));
    ExpectDataFromTheControlServer("127.0.0.1", RequestedPort(data, 11));
    // The connection is aborted before the proxy's failures are read, so no script step is still
    // waiting on the client.
    cli.TCustomFtpCli::Abort();
    EXPECT_EQ(proxy.Failures(), "");
  }
}

}  // namespace
}  // namespace ftp
