/*
 * Parses and normalises numeric addresses, resolves host names with getaddrinfo, orders the
 * results so the families alternate with IPv6 first, and builds socket addresses and bind
 * addresses from them. TConnectionRace is a pure state machine: each attempt goes from NotStarted
 * to Pending and then to Failed or Connected. Next decides from those states, the time of the last
 * start and whether a failure has asked for an immediate start.
 */
#include "platform/net/AddressList.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/net/WSocket.h"

namespace platform {
namespace {

// The numeric text of a socket address of either family; empty for others.
QByteArray AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address->sa_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  if (address->sa_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  // Families other than the two give empty text, and LookupAddresses skips empty results.
  if (raw == nullptr || ::inet_ntop(address->sa_family, raw, text, sizeof text) == nullptr)
    return QByteArray();
  return QByteArray(text);
}

// A name the resolver does not know maps to kHostNotFoundError. A known name without a usable
// address maps to kNoAddressError, where the platform defines those codes. Every other failure
// maps to kHostLookupFailedError.
int LookupErrorCode(int gaiError) {
  switch (gaiError) {
    case EAI_NONAME:
      return kHostNotFoundError;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return kNoAddressError;
    default:
      return kHostLookupFailedError;
  }
}

}  // namespace

TAddress NumericAddress(const QByteArray& text) {
  TAddress out;
  if (text.isEmpty() || text.contains('\0')) return out;
  in6_addr v6{};
  in_addr v4{};
  char normal[INET6_ADDRSTRLEN] = {};
  // Parsing and then printing again normalises the text, for example "2001:DB8:0::1" becomes
  // "2001:db8::1".
  if (::inet_pton(AF_INET, text.constData(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, normal, sizeof normal);
    out.family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.constData(), &v6) == 1) {
    ::inet_ntop(AF_INET6, &v6, normal, sizeof normal);
    out.family = AF_INET6;
  } else {
    return out;
  }
  out.text = normal;
  return out;
}

bool SameHostAddress(const QByteArray& a, const QByteArray& b) {
  const auto unmapped = [](const QByteArray& text) {
    TAddress address = NumericAddress(text);
    if (address.family == AF_INET6 && address.text.startsWith("::ffff:")) {
      const TAddress v4 = NumericAddress(address.text.mid(7));
      if (v4.family == AF_INET) return v4;
    }
    return address;
  };
  const TAddress first = unmapped(a);
  // Checking the family keeps two texts that are not addresses, which both give an empty AF_UNSPEC
  // result, from comparing equal.
  return first.family != AF_UNSPEC && first == unmapped(b);
}

bool IsIpv6Literal(const QByteArray& text) { return NumericAddress(text).family == AF_INET6; }

int LookupAddresses(const QByteArray& host, std::vector<TAddress>& out) {
  out.clear();
  if (host.isEmpty() || host.contains('\0')) return kHostNotFoundError;
  const TAddress numeric = NumericAddress(host);
  if (numeric.family != AF_UNSPEC) {
    out.push_back(numeric);
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM keeps getaddrinfo from listing each address once for every socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(host.constData(), nullptr, &hints, &found);
  if (error != 0) return LookupErrorCode(error);
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    const QByteArray text = AddressText(each->ai_addr);
    if (!text.isEmpty()) out.push_back(TAddress{each->ai_family, text});
  }
  ::freeaddrinfo(found);
  // Entries whose address text is empty are skipped; if none are left, the name counts as having
  // no address.
  return out.empty() ? kNoAddressError : 0;
}

std::vector<TAddress> OrderForConnecting(const std::vector<TAddress>& addresses) {
  std::vector<TAddress> v6;
  std::vector<TAddress> v4;
  for (const TAddress& address : addresses) {
    // Any family other than AF_INET6 goes to the IPv4 list.
    std::vector<TAddress>& family = address.family == AF_INET6 ? v6 : v4;
    bool seen = false;
    for (const TAddress& kept : family) seen = seen || kept == address;
    if (!seen) family.push_back(address);
  }
  std::vector<TAddress> out;
  out.reserve(v6.size() + v4.size());
  // Interleaves the lists, for example v6 [A, B] and v4 [C, D, E] give A, C, B, D, E.
  for (std::size_t i = 0; i < v6.size() || i < v4.size(); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

bool ToSockAddr(const TAddress& address, std::uint16_t port, sockaddr_storage& out, socklen_t& length) {
  // Zeroing first leaves the fields not set below, such as the IPv6 flow info, scope id and
  // padding, at zero.
  std::memset(&out, 0, sizeof out);
  if (address.text.contains('\0')) return false;
  if (address.family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return ::inet_pton(AF_INET, address.text.constData(), &v4->sin_addr) == 1;
  }
  if (address.family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return ::inet_pton(AF_INET6, address.text.constData(), &v6->sin6_addr) == 1;
  }
  return false;
}

bool BindAddressFor(const QByteArray& localAddr, int family, QByteArray& bindTo) {
  bindTo.clear();
  // A wildcard or empty setting means no bind at all, so bindTo stays empty.
  if (localAddr.isEmpty() || localAddr == "0.0.0.0" || localAddr == "::") return true;
  const TAddress local = NumericAddress(localAddr);
  // A text that is not numeric gives AF_UNSPEC, which never matches family, so it fails here as
  // well.
  if (local.family != family) return false;
  bindTo = local.text;
  return true;
}

TConnectionRace::TConnectionRace(std::size_t addressCount, int attemptDelayMs)
    : m_attempts(addressCount, TAttempt::NotStarted), m_delayMs(attemptDelayMs) {}

TRaceStep TConnectionRace::Next(std::int64_t nowMs) {
  TRaceStep step;
  if (m_connected) {
    step.kind = TRaceStep::TKind::Connected;
    step.address = m_winner;
    return step;
  }
  if (m_nextToStart < m_attempts.size()) {
    // m_startNow is true before the first start and after a failure, so the next attempt starts at
    // once. Otherwise it waits for the delay: with 250 ms and a start at 1000, Next(1100) gives
    // Wait with atMs 1250, and Next(1250) gives Start.
    const std::int64_t startAt = m_startNow ? nowMs : m_lastStartMs + m_delayMs;
    if (nowMs >= startAt) {
      step.kind = TRaceStep::TKind::Start;
      step.address = m_nextToStart;
      m_attempts[m_nextToStart++] = TAttempt::Pending;
      m_lastStartMs = nowMs;
      m_startNow = false;
      return step;
    }
    step.atMs = startAt;
    return step;
  }
  // Once every attempt has started, the result is AllFailed only when none is still pending;
  // otherwise it is Wait with atMs -1. With zero addresses the first call already gives AllFailed.
  if (Pending().empty()) step.kind = TRaceStep::TKind::AllFailed;
  return step;
}

void TConnectionRace::AttemptFailed(std::size_t address, int error) {
  // Ignores reports after a winner, indices out of range, and repeated reports for an attempt that
  // is no longer pending.
  if (m_connected || address >= m_attempts.size() || m_attempts[address] != TAttempt::Pending) return;
  m_attempts[address] = TAttempt::Failed;
  m_lastError = error;
  m_startNow = true;
}

void TConnectionRace::AttemptConnected(std::size_t address) {
  if (m_connected || address >= m_attempts.size() || m_attempts[address] != TAttempt::Pending) return;
  m_attempts[address] = TAttempt::Connected;
  m_winner = address;
  m_connected = true;
}

std::vector<std::size_t> TConnectionRace::Pending() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < m_attempts.size(); ++i) {
    if (m_attempts[i] == TAttempt::Pending) out.push_back(i);
  }
  return out;
}

}  // namespace platform
