/*
 * Builds the texts the FTP client sends or shows. These are the PORT and EPRT lines for a
 * listening data port, the USER argument for a proxy, a command with its credential masked, a
 * transfer summary and received text cut into display lines. Each function works only on its
 * arguments and keeps no state, so they can be called in any order.
 */
#include "ftp/FtpText.h"

#include <arpa/inet.h>

#include "platform/net/AddressList.h"

namespace ftp {

QByteArray PortCommand(const QByteArray& localAddr, bool peerIsLoopback, int port) {
  in_addr address{};
  if (peerIsLoopback || ::inet_pton(AF_INET, localAddr.constData(), &address) != 1) {
    address.s_addr = htonl(INADDR_LOOPBACK);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
  QByteArray out = QByteArrayLiteral("PORT ");
  for (int i = 0; i < 4; ++i) out += QByteArray::number(bytes[i]) + ',';
  // The port goes out as high byte then low byte: 2121 gives 8 (2121 >> 8) and 73 (2121 & 0xFF),
  // so the line ends ",8,73".
  out += QByteArray::number((port >> 8) & 0xFF) + ',' + QByteArray::number(port & 0xFF);
  return out;
}

QByteArray EprtCommand(const QByteArray& address, int port) {
  const platform::TAddress numeric = platform::NumericAddress(address);
  if (numeric.family == AF_UNSPEC || port < 1 || port > 65535) return QByteArray();
  const char* family = numeric.family == AF_INET ? "1" : "2";
  return "EPRT |" + QByteArray(family) + '|' + numeric.text + '|' + QByteArray::number(port) + '|';
}

bool HoldsLineBreakOrNul(const QByteArray& line) {
  return line.contains('\r') || line.contains('\n') || line.contains('\0');
}

QByteArray ProxyUserArgument(const QByteArray& user, const QByteArray& host, const QByteArray& port) {
  // An IPv6 address goes in brackets, so that its colons are not taken for the port's.
  QByteArray out = user + '@' + (host.contains(':') ? '[' + host + ']' : host);
  const QByteArray lower = port.toLower();
  if (lower != "ftp" && lower != "21") out += ':' + port;
  return out;
}

QByteArray CommandForDisplay(const QByteArray& command) {
  // Only the first five bytes are matched, after upper-casing. "pass secret" therefore shows as
  // "pass ***", with the original case of the verb kept.
  const QByteArray verb = command.left(5).toUpper();
  if (verb == "USER " || verb == "PASS " || verb == "ACCT ") return command.left(5) + "***";
  return command;
}

QByteArray TransferStatistics(std::int64_t bytes, std::int64_t elapsedMs) {
  QByteArray out = QByteArray::number(static_cast<qlonglong>(bytes)) + " bytes received/sent in ";
  if (elapsedMs < 5000) return out + QByteArray::number(static_cast<qlonglong>(elapsedMs)) + " milliseconds";
  out += QByteArray::number(static_cast<qlonglong>(elapsedMs / 1000)) + " seconds";
  // elapsedMs is at least 5000 here, so the divisor is never zero. Small counts multiply first:
  // 20000 bytes in 6000 ms give 3333. Larger counts divide first: 100000 bytes in 6000 ms give 16
  // * 1000 = 16000.
  const std::int64_t rate = bytes < 32768 ? bytes * 1000 / elapsedMs : (bytes / elapsedMs) * 1000;
  return out + " (" + QByteArray::number(static_cast<qlonglong>(rate)) + " Bytes/sec)";
}

QList<QByteArray> SplitDisplayLines(const char* data, std::int64_t len) {
  QList<QByteArray> lines;
  std::int64_t start = 0;
  // i runs one past the end, so the piece after the last CR or LF is appended as well. The test i
  // > start drops the empty pieces between adjacent CR and LF.
  for (std::int64_t i = 0; i <= len; ++i) {
    if (i < len && data[i] != '\r' && data[i] != '\n') continue;
    if (i > start) lines.append(QByteArray(data + start, static_cast<qsizetype>(i - start)));
    start = i + 1;
  }
  return lines;
}

}  // namespace ftp
