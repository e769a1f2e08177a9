#pragma once

#include <QByteArray>
#include <QList>

#include <cstdint>

// Texts the FTP client composes: commands, display lines. Pure functions.
namespace ftp {

// "PORT h1,h2,h3,h4,p1,p2" for a data port listening at `port`: the four
// bytes of `localAddr` (dotted IPv4), or 127,0,0,1 when the control
// connection's peer is the loopback address.
QByteArray PortCommand(const QByteArray& localAddr, bool peerIsLoopback, int port);

// "EPRT |1|a.b.c.d|port|" or "EPRT |2|ipv6-address|port|" for a data port
// listening at `address` (numeric, of either family) and `port`. Empty when
// `address` is no numeric address or `port` lies outside 1..65535.
QByteArray EprtCommand(const QByteArray& address, int port);

// True when `line` holds CR, LF or NUL: sent on the control connection, such
// a byte would end the command early and start another one.
bool HoldsLineBreakOrNul(const QByteArray& line);

// The argument of USER through an FTP proxy: user + "@" + host, followed by
// ":" + port unless the port is "ftp" or "21" (either case). An IPv6 host
// stands in brackets: "user@[::1]:2121".
QByteArray ProxyUserArgument(const QByteArray& user, const QByteArray& host, const QByteArray& port);

// A command as the display shows it: the argument of USER, PASS and ACCT
// (any case) becomes "***", so no credential reaches a display or log line.
QByteArray CommandForDisplay(const QByteArray& command);

// "<bytes> bytes received/sent in <elapsed>": "<ms> milliseconds" below
// 5000 ms, else "<s> seconds (<rate> Bytes/sec)".
QByteArray TransferStatistics(std::int64_t bytes, std::int64_t elapsedMs);

// Cuts received text into lines at each run of CR and LF characters; the
// piece after the last run is a line too (it may be the first part of a line
// that the next read completes). Empty pieces are dropped.
QList<QByteArray> SplitDisplayLines(const char* data, std::int64_t len);

}  // namespace ftp
