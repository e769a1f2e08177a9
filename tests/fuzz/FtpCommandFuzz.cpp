// Takes an FTP URL of arbitrary bytes through the driver's split and entry
// check into a TFtpClient, whose control connection is the end of a socket
// pair held by a harness that answers like a willing server. Whatever the URL
// holds, every command line that reaches the wire is one the client composed
// and holds no CR, LF or NUL before its end. Input: byte 0 holds the options
// below; the rest is the URL after "ftp://", then optionally 0xFF and the
// FTP proxy host.
#include <QCoreApplication>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/download/FtpEntryCheck.h"
#include "app/download/FtpUrl.h"
#include "ftp/FtpCli.h"
#include "ftp/FtpText.h"
#include "http/Url.h"
#include "platform/MessageWait.h"
#include "tests/fuzz/PairSocket.h"

namespace {

using fuzzsupport::PairSocket;

// Notes every command the engine composes, sent or refused.
class RecordingClient : public ftp::TFtpClient {
 public:
  using TFtpClient::TFtpClient;
  void SendCommand(QByteArray cmd) override {
    composed.push_back(cmd);
    TFtpClient::SendCommand(cmd);
  }
  std::vector<QByteArray> composed;
};

QByteArray ReplyTo(const QByteArray& line, bool& dataNow) {
  const QByteArray verb = line.left(4).toUpper();
  if (verb == "USER") return "331 Password\r\n";
  if (verb == "PASS") return "230 Logged in\r\n";
  if (verb == "ACCT") return "230 Account ok\r\n";
  if (verb == "CWD ") return "250 Changed\r\n";
  if (verb == "TYPE") return "200 Type set\r\n";
  if (verb == "SIZE") return "213 4\r\n";
  if (verb == "PASV") return "227 Entering Passive Mode (127,0,0,1,4,1)\r\n";
  if (verb == "REST") return "350 Restarting\r\n";
  if (verb == "QUIT") return "221 Goodbye\r\n";
  if (verb == "RETR") {
    dataNow = true;
    return "150 Opening\r\n";
  }
  return "500 Unknown\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication* app = new QCoreApplication(*argc, *argv);
  (void)app;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const unsigned options = input[0];
  QByteArray rest(reinterpret_cast<const char*>(input + 1), static_cast<int>(size - 1));
  QByteArray proxyHost;
  const qsizetype split = rest.indexOf('\xff');
  if (split >= 0) {
    proxyHost = rest.mid(split + 1);
    rest = rest.left(split);
  }

  const QByteArray decoded = http::PercentDecode("ftp://" + rest);
  const app::FtpUrlParts parts = app::SplitFTPURL(decoded, "anon@example.invalid");
  const bool useProxy = (options & 1) != 0;
  const bool unsafe = ftp::HoldsLineBreakOrNul(parts.userName) || ftp::HoldsLineBreakOrNul(parts.passWord) ||
                      ftp::HoldsLineBreakOrNul(parts.hostName) || ftp::HoldsLineBreakOrNul(parts.port) ||
                      ftp::HoldsLineBreakOrNul(parts.hostDirName) ||
                      ftp::HoldsLineBreakOrNul(parts.hostFileName) ||
                      (useProxy && ftp::HoldsLineBreakOrNul(proxyHost));
  // The driver's check names a problem exactly when a part would split a command
  // or the host is an unusable address literal.
  const bool unusableHost = !http::HostLiteralError(parts.hostName).isEmpty();
  if (app::FtpEntryProblem(parts, useProxy ? proxyHost : QByteArray()).isEmpty() == (unsafe || unusableHost))
    __builtin_trap();

  // The client is given the parts whatever the check said: its own composer
  // must hold the line even for a caller that does not check.
  auto ownedControl = std::make_unique<PairSocket>();
  auto ownedData = std::make_unique<PairSocket>();
  PairSocket* control = ownedControl.get();
  PairSocket* data = ownedData.get();
  auto cli = std::make_unique<RecordingClient>(std::move(ownedControl), std::move(ownedData));
  if (useProxy) {
    cli->SetConnectionType(ftp::TFtpConnectionType::ftpProxy);
    cli->SetProxyServer(proxyHost);
  }
  cli->SetPassive(true);
  cli->SetTimeout(0);
  cli->SetHostName(parts.hostName);
  cli->SetPort(parts.port);
  cli->SetUserName(parts.userName);
  cli->SetPassWord(parts.passWord);
  cli->SetAccount((options & 2) ? parts.passWord : QByteArray());
  cli->SetHostDirName(parts.hostDirName);
  cli->SetHostFileName(parts.hostFileName);
  cli->SetBinary(parts.binary);
  cli->SetDisplayFileFlag(true);
  switch ((options >> 2) & 3) {
    case 0:
      cli->TypedFileSizeAsync();
      break;
    case 1:
      cli->ReceiveAsync();
      break;
    default:
      cli->RestartGetAsync();
      break;
  }

  QByteArray wire;
  qsizetype answered = 0;
  bool welcomed = false;
  for (int step = 0; step < 400; ++step) {
    platform::ProcessAllPending();
    const int peer = control->Peer();
    if (peer >= 0 && !welcomed && control->State() == platform::TSocketState::wsConnected) {
      ::send(peer, "220 Hi\r\n", 8, MSG_NOSIGNAL | MSG_DONTWAIT);
      welcomed = true;
    }
    char buffer[4096];
    ssize_t n;
    while (peer >= 0 && (n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) wire.append(buffer, n);
    for (qsizetype end; (end = wire.indexOf("\r\n", answered)) >= 0; answered = end + 2) {
      bool dataNow = false;
      const QByteArray reply = ReplyTo(wire.mid(answered, end - answered), dataNow);
      if (dataNow && data->Peer() >= 0) {
        ::send(data->Peer(), "data", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
        data->ClosePeer();
      }
      ::send(peer, reply.constData(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (dataNow) ::send(peer, "226 Done\r\n", 10, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (cli->State() == ftp::TFtpState::ftpStateReady && welcomed) break;
  }

  // What reached the wire is exactly the composed commands without a line
  // break or NUL, each ended once; none of the others went out.
  QByteArray expected;
  for (const QByteArray& cmd : cli->composed) {
    if (!ftp::HoldsLineBreakOrNul(cmd)) expected += cmd + "\r\n";
  }
  if (!expected.startsWith(wire)) __builtin_trap();
  cli.reset();
  platform::ProcessAllPending();
  return 0;
}
