// Settings of the FTP client: defaults and setter rules, and what each
// connection type changes (proxy login, passive mode, SOCKS settings).
#include "ftp/FtpCli.h"
#include "tests/ftp/FtpFixture.h"

namespace ftp {
namespace {

using FtpConnectionTypeTest = FtpFixture;

// The client is built without the fixture, so these are its values before any setter runs. The
// second half checks two things: range-checked setters report through OnError and keep the old
// value, and with no OnError handler a refusal is thrown instead.
TEST(FtpSettings, DefaultsAndSetterRules) {
  TFtpClient c;
  EXPECT_EQ(c.Timeout(), 15);
  EXPECT_FALSE(c.MultiThreaded());
  EXPECT_EQ(c.Port(), "ftp");
  EXPECT_EQ(c.ProxyPort(), "ftp");
  EXPECT_EQ(c.LocalAddr(), "0.0.0.0");
  EXPECT_EQ(c.DataPortRangeStart(), 0u);
  EXPECT_EQ(c.DataPortRangeEnd(), 0u);
  EXPECT_TRUE(c.Binary());
  EXPECT_FALSE(c.DisplayFileFlag());
  EXPECT_EQ(c.ShareMode(), TFtpShareMode::ftpShareExclusive);
  EXPECT_EQ(c.ShareModeBits(), 16);
  EXPECT_EQ(c.Options(), unsigned{ftpAcceptLF});
  EXPECT_EQ(c.ConnectionType(), TFtpConnectionType::ftpDirect);
  EXPECT_FALSE(c.Passive());
  EXPECT_EQ(c.BandwidthLimit(), 10000);
  EXPECT_EQ(c.BandwidthSampling(), 1000);
  EXPECT_EQ(c.State(), TFtpState::ftpStateReady);
  EXPECT_FALSE(c.Connected());

  c.SetBinary(false);
  EXPECT_FALSE(c.Binary());
  // Each share mode with the bit value it must give, in steps of 16 from compat (0) to deny-none
  // (64).
  const std::pair<TFtpShareMode, int> modes[] = {{TFtpShareMode::ftpShareCompat, 0},
                                                 {TFtpShareMode::ftpShareExclusive, 16},
                                                 {TFtpShareMode::ftpShareDenyWrite, 32},
                                                 {TFtpShareMode::ftpShareDenyRead, 48},
                                                 {TFtpShareMode::ftpShareDenyNone, 64}};
  for (const auto& [mode, bits] : modes) {
    c.SetShareMode(mode);
    EXPECT_EQ(c.ShareModeBits(), bits);
    EXPECT_EQ(c.ShareMode(), mode);
  }

  std::vector<QByteArray> errors;
  // Records every error message so that both the order and the text of the refusals can be
  // compared.
  c.OnError = [&](TCustomFtpCli*, QByteArray& msg) { errors.push_back(msg); };
  // 65535 is the top of the allowed range and is kept; 65536, one past it, is refused, so the
  // start stays 65535.
  c.SetDataPortRangeStart(65535);
  c.SetDataPortRangeStart(65536);
  // 100000 is refused and the end stays at its default 0, so exactly two messages arrive, one for
  // each refused value.
  c.SetDataPortRangeEnd(100000);
  EXPECT_EQ(c.DataPortRangeStart(), 65535u);
  EXPECT_EQ(c.DataPortRangeEnd(), 0u);
  EXPECT_EQ(errors, (std::vector<QByteArray>{"DataPortRangeStart must be in the range 0..65535",
                                             "DataPortRangeEnd must be in the range 0..65535"}));
  // Operations that need a connection are refused without one.
  errors.clear();
  // Neither call has a connection, and each reports its own error text through OnError.
  c.PwdAsync();
  c.SendRetrAsync();
  EXPECT_EQ(errors, (std::vector<QByteArray>{"FTP component not connected", "RETR: not connected"}));
  // With OnError cleared, the same kind of refusal from AuthAsync surfaces as an FtpException.
  EXPECT_THROW(
      {
        c.OnError = nullptr;
        c.AuthAsync();
      },
      FtpException);
}

// With the proxy connection type, the client logs in to the proxy and names the target host in the
// USER argument. It adds the port only when the port is not the standard one: "21" and "FTP" give
// no suffix, while 2121 is appended.
TEST_F(FtpConnectionTypeTest, AProxyIsToldTheServerInTheUserName) {
  struct Case {
    QByteArray port;
    QByteArray proxyPort;
    QByteArray user;
  };
  // The scripted server plays the proxy here, reached through ProxyPort, or through Port when
  // ProxyPort is empty.
  const QByteArray serverPort = QByteArray::number(server.Port());
  const std::vector<Case> cases = {
      {"21", serverPort, "USER alice@ftp.example.test"},
      {"FTP", serverPort, "USER alice@ftp.example.test"},
      {"2121", serverPort, "USER alice@ftp.example.test:2121"},
      // Without a proxy port the proxy is reached on Port.
      {serverPort, "", "USER alice@ftp.example.test:" + serverPort},
  };
  // Choosing the proxy type switches passive mode on, as checked two lines below.
  cli.SetConnectionType(TFtpConnectionType::ftpProxy);
  cli.SetProxyServer("127.0.0.1");
  cli.SetHostName("ftp.example.test");
  EXPECT_TRUE(cli.Passive());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // One scripted session per case; server.Commands(i) later reads the commands of the i-th
    // connection.
    server.AddConnection(FtpWelcomeAndLogin() + Answer("213 99") + Quit());
    cli.SetPort(cases[i].port);
    cli.SetProxyPort(cases[i].proxyPort);
    // FileSize runs a whole session: login through the proxy, SIZE, then QUIT. The streamed text
    // names the case and the client's error.
    EXPECT_TRUE(cli.FileSize()) << cases[i].user.constData() << ": " << cli.ErrorMessage().constData();
    EXPECT_EQ(server.Commands(static_cast<int>(i)),
              (std::vector<QByteArray>{cases[i].user, "PASS s3cret", "SIZE file.bin", "QUIT"}));
  }
  // The USER line carries the target host, so its displayed copy is masked just like the password.
  EXPECT_TRUE(Displayed("> USER ***"));
}

// Leaving the proxy type does not switch passive mode off again. Once the client is connected, the
// type setter refuses and reports instead of changing the type.
TEST_F(FtpConnectionTypeTest, PassiveStaysOnAfterTheProxyAndTheTypeCannotChangeWhileConnected) {
  cli.SetConnectionType(TFtpConnectionType::ftpProxy);
  cli.SetConnectionType(TFtpConnectionType::ftpDirect);
  EXPECT_TRUE(cli.Passive());
  server.AddConnection(DownloadSession(true, "direct but passive"));
  ASSERT_TRUE(cli.Receive()) << cli.ErrorMessage().constData();
  // Index 3 is the command after USER, PASS and TYPE in DownloadSession, so PASV there shows that
  // the direct connection ran passive.
  EXPECT_EQ(server.Commands(0)[3], "PASV");

  server.AddConnection(FtpWelcomeAndLogin());
  // RunBlocking waits for ConnectAsync to finish, which leaves the control connection open for the
  // setter check below.
  ASSERT_TRUE(Run(&TCustomFtpCli::ConnectAsync));
  std::vector<QByteArray> errors;
  cli.OnError = [&](TCustomFtpCli*, QByteArray& msg) { errors.push_back(msg); };
  // Refused because the client is connected: the type stays direct and a single error gives the
  // reason.
  cli.SetConnectionType(TFtpConnectionType::ftpSocks5);
  EXPECT_EQ(cli.ConnectionType(), TFtpConnectionType::ftpDirect);
  EXPECT_EQ(errors, std::vector<QByteArray>{"FTP component connected"});
}

TEST_F(FtpConnectionTypeTest, SocksTypesUsePasvEvenWhenActiveModeIsAsked) {
  // No SOCKS server set: the sockets connect directly, the rule holds all the same.
  cli.SetConnectionType(TFtpConnectionType::ftpSocks5);
  // Active mode is asked for after SOCKS5 was chosen; the download must still use PASV and display
  // a notice.
  cli.SetPassive(false);
  server.AddConnection(DownloadSession(true, "no listening through a proxy"));
  ASSERT_TRUE(cli.Receive()) << cli.ErrorMessage().constData();
  EXPECT_EQ(server.Commands(0)[3], "PASV");
  // The local file's contents show that the data really arrived over the passive connection.
  EXPECT_EQ(ReadFile(LocalPath()), "no listening through a proxy");
  EXPECT_TRUE(Displayed("! No active mode with a SOCKS connection type: using PASV"));
}

// Each SOCKS type sets its level and user-code authentication on both the control socket and the
// data socket. The SOCKS server settings are also copied to both sockets.
TEST_F(FtpConnectionTypeTest, SocksTypesSetBothSocketsAndAnUnreachableProxyFailsAsAConnect) {
  struct Case {
    TFtpConnectionType type;
    QByteArray level;
  };
  const Case cases[] = {{TFtpConnectionType::ftpSocks4, "4"},
                        {TFtpConnectionType::ftpSocks4A, "4A"},
                        {TFtpConnectionType::ftpSocks5, "5"}};
  for (const Case& c : cases) {
    cli.SetConnectionType(c.type);
    for (platform::TWSocket* socket : {cli.ControlSocket(), cli.DataSocket()}) {
      EXPECT_EQ(socket->SocksLevel(), c.level);
      EXPECT_EQ(socket->SocksAuthentication(), platform::TSocksAuthentication::socksAuthenticateUsercode);
    }
  }
  EXPECT_TRUE(cli.Passive());
  cli.SetSocksServer("127.0.0.1");
  // FreePort gives a port with no listener, so the connect through SOCKS is refused.
  cli.SetSocksPort(QByteArray::number(FreePort()));  // a SOCKS server that is not there
  cli.SetSocksUserCode("sockuser");
  cli.SetSocksPassword("sockpw");
  for (platform::TWSocket* socket : {cli.ControlSocket(), cli.DataSocket()}) {
    EXPECT_EQ(socket->SocksServer(), "127.0.0.1");
    EXPECT_EQ(socket->SocksPort(), cli.SocksPort());
    EXPECT_EQ(socket->SocksUsercode(), "sockuser");
    EXPECT_EQ(socket->SocksPassword(), "sockpw");
  }
  EXPECT_EQ(cli.SocksUserCode(), "sockuser");
  // FileSize fails at connect, and the error is reported as code 500 with the socket error text.
  EXPECT_FALSE(cli.FileSize());
  // An unreachable SOCKS server fails as a connect does.
  EXPECT_EQ(cli.ErrorMessage(), "500 Connection refused (Winsock error #111)");
  EXPECT_EQ(cli.RequestResult(), 500);

  // Going back to direct resets SOCKS authentication on the control socket to none.
  cli.SetConnectionType(TFtpConnectionType::ftpDirect);
  EXPECT_EQ(cli.ControlSocket()->SocksAuthentication(),
            platform::TSocksAuthentication::socksNoAuthentication);
}

}  // namespace
}  // namespace ftp
