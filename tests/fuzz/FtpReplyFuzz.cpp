// Feeds arbitrary control-connection bytes (and data-connection bytes),
// cut into arbitrary pieces, through a TFtpClient whose sockets are ends of
// socket pairs that the harness holds; every reply line is also handed to
// the reply parsers on its own. Input: byte 0 holds the options below, byte
// 1 seeds the cut points, bytes 2 and 3 the length of the control part; the
// rest is the control part followed by the data part.
#include <QCoreApplication>
#include <QDateTime>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ftp/FtpCli.h"
#include "ftp/FtpReply.h"
#include "ftp/FtpSrvT.h"
#include "platform/MessageWait.h"
#include "platform/net/WSocket.h"
#include "tests/fuzz/PairSocket.h"

namespace {

using fuzzsupport::PairSocket;

void Drain(int fd) {
  char scratch[4096];
  while (fd >= 0 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
}

// Writes what the pair takes of bytes[offset, offset + piece).
std::size_t Push(int fd, const QByteArray& bytes, std::size_t offset, std::size_t piece) {
  if (fd < 0 || offset >= static_cast<std::size_t>(bytes.size())) return offset;
  piece = std::min(piece, static_cast<std::size_t>(bytes.size()) - offset);
  const ssize_t n = ::send(fd, bytes.constData() + offset, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? offset + static_cast<std::size_t>(n) : offset;
}

void ParseAlone(const QByteArray& line) {
  int code = 0;
  char next = 0;
  ftp::ParseReplyCode(line, code, next);
  ftp::IsFinalReplyLine(line);
  // A size is never negative: anything but a plain number is no size (-1).
  if (ftp::ParseSizeReply(line) < -1) __builtin_trap();
  ftp::ParseQuotedDirectory(line);
  QByteArray a, b;
  ftp::ParseMd5Reply(line, a, b);
  ftp::TPassiveReply reply;
  if (ftp::ParsePassiveReply(line, reply) && (reply.port <= 0 || reply.port > 65535)) __builtin_trap();
  const int extendedPort = ftp::ParseExtendedPassiveReply(line);
  if (extendedPort < 0 || extendedPort > 65535) __builtin_trap();
  ftp::FeatureFromLine(line, a);
  QDateTime when;
  ftp::ParseMdtmReply(line, when);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication* app = new QCoreApplication(*argc, *argv);
  (void)app;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, size_t size) {
  if (size < 4) return 0;
  const unsigned options = input[0];
  std::uint32_t seed = input[1] * 2654435761u + 1;
  const size_t controlLength = std::min<size_t>(size - 4, (std::size_t{input[2]} << 8) | input[3]);
  const QByteArray control(reinterpret_cast<const char*>(input + 4), static_cast<int>(controlLength));
  const QByteArray data(reinterpret_cast<const char*>(input + 4 + controlLength),
                        static_cast<int>(size - 4 - controlLength));

  // The reader alone, fed in the same pieces.
  {
    ftp::TFtpReplyReader reader;
    std::uint32_t cuts = seed;
    for (int at = 0; at < control.size();) {
      cuts = cuts * 1103515245u + 12345u;
      const int piece = std::min(
          {static_cast<int>(1 + (cuts >> 16) % 600), reader.Room(), static_cast<int>(control.size() - at)});
      std::copy_n(control.constData() + at, piece, reader.Space());
      reader.Commit(piece);
      at += piece;
      QByteArray line;
      ftp::TFtpReplyReader::TResult result;
      while ((result = reader.NextLine((options & 1) != 0, line)) == ftp::TFtpReplyReader::TResult::Line) {
        ParseAlone(line);
      }
      if (result == ftp::TFtpReplyReader::TResult::TooLong) break;
    }
  }

  auto ownedControl = std::make_unique<PairSocket>();
  auto ownedData = std::make_unique<PairSocket>();
  PairSocket* controlSocket = ownedControl.get();
  PairSocket* dataSocket = ownedData.get();
  auto cli = std::make_unique<ftp::TFtpClient>(std::move(ownedControl), std::move(ownedData));
  cli->SetOptions((options & 1) ? ftp::ftpAcceptLF : 0u);
  cli->SetHostName("fuzz.test");
  cli->SetUserName("user");
  cli->SetPassWord("pw");
  cli->SetAccount((options & 2) ? "acct" : "");
  cli->SetHostDirName((options & 4) ? "/dir" : "");
  cli->SetHostFileName("file.bin");
  cli->SetPassive(true);
  cli->SetDisplayFileFlag(true);
  std::int64_t shown = 0;
  cli->OnDisplayFile = [&](ftp::TCustomFtpCli*, QByteArray& line) { shown += line.size(); };
  cli->OnResponse = [&](ftp::TCustomFtpCli* c) { ParseAlone(c->LastResponse()); };
  cli->OnProgress = [&](ftp::TCustomFtpCli*, std::int64_t count, bool& abort) {
    if (count < 0) __builtin_trap();
    abort = (options & 0x40) && count > 100;
  };
  switch ((options >> 3) & 7) {
    case 0:
      cli->ReceiveAsync();
      break;
    case 1:
      cli->FileSizeAsync();
      break;
    case 2:
      cli->DirectoryAsync();
      break;
    case 3:
      cli->RestartGetAsync();
      break;
    default:
      cli->ConnectAsync();
      break;
  }

  std::size_t controlAt = 0;
  std::size_t dataAt = 0;
  int idle = 0;
  for (int step = 0; step < 20000; ++step) {
    platform::ProcessAllPending();
    const bool idleState =
        cli->State() == ftp::TFtpState::ftpStateReady || cli->State() == ftp::TFtpState::ftpStateStepReady;
    const bool controlGone = controlSocket->State() != platform::TSocketState::wsConnected;
    if (idleState && (controlAt >= static_cast<std::size_t>(control.size()) || controlGone)) break;
    Drain(controlSocket->Peer());
    Drain(dataSocket->Peer());
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = 1 + (seed >> 16) % 5000;
    const std::size_t beforeControl = controlAt;
    const std::size_t beforeData = dataAt;
    controlAt = Push(controlSocket->Peer(), control, controlAt, piece);
    dataAt = Push(dataSocket->Peer(), data, dataAt, piece);
    if (controlAt == beforeControl && dataAt == beforeData) {
      // Nothing more goes in: end the connections, data first.
      if (dataSocket->Peer() >= 0 && (dataAt >= static_cast<std::size_t>(data.size()) || ++idle > 50)) {
        dataSocket->ClosePeer();
      } else if (controlSocket->Peer() >= 0 &&
                 (controlAt >= static_cast<std::size_t>(control.size()) || idle > 100)) {
        controlSocket->ClosePeer();
      } else if (controlSocket->Peer() < 0 && !idleState && step > 19000) {
        __builtin_trap();  // every connection is gone and the request never ends
      }
    }
    if ((options & 0x80) && step == 7) cli->TCustomFtpCli::Abort();
  }
  (void)shown;
  platform::ProcessAllPending();
  return 0;
}
