#pragma once

#include <QByteArray>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The addresses of a host, of both families, and the order and timing in which
// a connection tries them: IPv6 first, the families alternating, each next
// address started after a short head start of the one before or at once when
// that one failed.
namespace platform {

// A lookup that found the name but no IPv4 or IPv6 address for it. The other
// lookup failures use kHostNotFoundError and kHostLookupFailedError of WSocket.h.
constexpr int kNoAddressError = 11003;
inline constexpr const char* kNoAddressText = "Host has no IPv4 or IPv6 address";

// One address, as the numeric text inet_ntop gives ("192.0.2.1", "::1").
struct TAddress {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6
  QByteArray text;
  bool operator==(const TAddress&) const = default;
};

// The address `text` names when it is a numeric IPv4 or IPv6 address (no
// brackets, no zone index), normalised; family AF_UNSPEC otherwise.
TAddress NumericAddress(const QByteArray& text);

// Whether two numeric addresses name the same host: equal once normalised, an
// IPv4-mapped IPv6 address ("::ffff:127.0.0.1", as a socket of both families
// reports an IPv4 peer) being the same as its IPv4 form. False when either is
// no numeric address. For checks that data comes from the control connection's peer.
bool SameHostAddress(const QByteArray& a, const QByteArray& b);

// True for the text of an IPv6 address: what must stand in brackets in a URL.
bool IsIpv6Literal(const QByteArray& text);

// Looks up `host` for both families (a numeric address without asking any
// resolver). Blocks for as long as the resolver takes. 0 with at least one
// address in `out`, in the resolver's order; else kHostNotFoundError,
// kNoAddressError or kHostLookupFailedError.
int LookupAddresses(const QByteArray& host, std::vector<TAddress>& out);

// The order to try addresses in: duplicates dropped, IPv6 first when there is
// one, then the families alternate, each family keeping the order it came in.
std::vector<TAddress> OrderForConnecting(const std::vector<TAddress>& addresses);

// The socket address of `address` at `port`; false when its text is no
// numeric address of its family.
bool ToSockAddr(const TAddress& address, std::uint16_t port, sockaddr_storage& out, socklen_t& length);

// The local address to bind a socket of `family` to, for the `LocalAddr`
// setting: "0.0.0.0", "::" or empty stand for any address of the family (empty
// `bindTo`: no bind at all); an address of that family is itself. False when
// `localAddr` is an address of the other family or no numeric address, so
// that a socket of `family` cannot honour it.
bool BindAddressFor(const QByteArray& localAddr, int family, QByteArray& bindTo);

// When to start which attempt of a connection over several addresses; no
// sockets and no clock of its own. The caller starts each attempt Next() asks
// for, reports each attempt's end, and calls Next() again after each report
// and when the time it named has come.
//
//   TConnectionRace race(addresses.size());
//   for (;;) {
//     TRaceStep step = race.Next(now);
//     Start -> connect to addresses[step.address]; Wait -> wait for a result or step.atMs;
//     AllFailed -> fail with race.LastError(); Connected -> keep step.address, close the others
//   }
struct TRaceStep {
  enum class TKind {
    Start,      // start the attempt on `address` now
    Wait,       // nothing to start before `atMs` (-1: only a result changes anything)
    Connected,  // `address` connected: close every other attempt still open
    AllFailed   // every address failed
  };
  TKind kind = TKind::Wait;
  std::size_t address = 0;
  std::int64_t atMs = -1;
};

class TConnectionRace {
 public:
  static constexpr int kAttemptDelayMs = 250;

  explicit TConnectionRace(std::size_t addressCount, int attemptDelayMs = kAttemptDelayMs);

  // What to do at `nowMs`. A Start counts as started at `nowMs`.
  TRaceStep Next(std::int64_t nowMs);
  // Attempt `address` failed (refused, unreachable, reset) with `error`: the
  // next address may start at once.
  void AttemptFailed(std::size_t address, int error);
  // Attempt `address` connected; later results of others are ignored.
  void AttemptConnected(std::size_t address);

  // Attempts started and not yet ended (all but the winner after Connected).
  std::vector<std::size_t> Pending() const;
  // The error of the attempt that failed last; 0 while none failed.
  int LastError() const { return m_lastError; }

 private:
  enum class TAttempt { NotStarted, Pending, Failed, Connected };

  std::vector<TAttempt> m_attempts;
  int m_delayMs;
  std::size_t m_nextToStart = 0;
  bool m_startNow = true;
  std::int64_t m_lastStartMs = 0;
  int m_lastError = 0;
  std::size_t m_winner = 0;
  bool m_connected = false;
};

}  // namespace platform
