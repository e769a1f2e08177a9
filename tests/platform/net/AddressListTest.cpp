/*
 * Covers the path from host text to a connected socket: parsing and comparing numeric addresses,
 * looking up and ordering the addresses to try, building socket and bind addresses, and the race
 * that staggers connection attempts. The race tests replay scripted events through PlayRace and
 * check the step Next returns after each one.
 */
#include "platform/net/AddressList.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

#include "platform/net/WSocket.h"

namespace platform {
namespace {

// A TAddress pairs a family with normalised text; a default TAddress stands for text that is not a
// numeric address.
TAddress V4(const char* text) { return TAddress{AF_INET, text}; }
TAddress V6(const char* text) { return TAddress{AF_INET6, text}; }

TEST(AddressList, NumericAddressesAreNormalisedAndNothingElseIsOne) {
  struct Case {
    QByteArray text;
    TAddress want;
  };
  // Only complete numeric forms parse. Bracketed or scoped IPv6, short IPv4 like 127.1, an octet
  // above 255, two :: runs, names, empty text and an embedded NUL all give no address. IPv6 comes
  // back lower-case and compressed.
  const Case cases[] = {
      {"127.0.0.1", V4("127.0.0.1")},
      {"::1", V6("::1")},
      {"0:0:0:0:0:0:0:1", V6("::1")},
      {"FE80::A", V6("fe80::a")},
      {"::ffff:127.0.0.1", V6("::ffff:127.0.0.1")},
      {"[::1]", {}},
      {"fe80::1%eth0", {}},
      {"fe80::1%25eth0", {}},
      {"127.1", {}},
      {"1.2.3.256", {}},
      {"::1::2", {}},
      {"files.test", {}},
      {"", {}},
      {QByteArray("::1\0x", 5), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NumericAddress(c.text), c.want) << c.text.constData();
    // IsIpv6Literal is true exactly when the parsed family is IPv6.
    EXPECT_EQ(IsIpv6Literal(c.text), c.want.family == AF_INET6) << c.text.constData();
  }
}

TEST(AddressList, SameHostAddressSeesThroughNotationAndMappedIpv4) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "0:0::1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "::FFFF:7f00:1", true},
      {"::1", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.2", false},
      {"::ffff:127.0.0.2", "127.0.0.1", false},
      {"::127.0.0.1", "127.0.0.1", false},  // IPv4-compatible, not mapped
      {"localhost", "localhost", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameHostAddress(c.a, c.b), c.same) << c.a << " / " << c.b;
    // Each pair is checked both ways, so the comparison must be symmetric.
    EXPECT_EQ(SameHostAddress(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(AddressList, NumericHostsNeedNoResolverAndEmptyNamesAreNotFound) {
  // found starts non-empty to show that each lookup replaces the list instead of appending to it.
  std::vector<TAddress> found{V4("9.9.9.9")};
  EXPECT_EQ(LookupAddresses("::1", found), 0);
  EXPECT_EQ(found, std::vector<TAddress>{V6("::1")});
  EXPECT_EQ(LookupAddresses("127.0.0.1", found), 0);
  EXPECT_EQ(found, std::vector<TAddress>{V4("127.0.0.1")});
  // An empty name gives kHostNotFoundError and an empty list; a name with an embedded NUL fails
  // the same way.
  EXPECT_EQ(LookupAddresses("", found), kHostNotFoundError);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(LookupAddresses(QByteArray("a\0b", 3), found), kHostNotFoundError);
}

TEST(AddressList, OrderStartsWithIpv6AndAlternatesTheFamilies) {
  struct Case {
    const char* what;
    std::vector<TAddress> in;
    std::vector<TAddress> want;
  };
  // The order starts with the first IPv6 address and then alternates families, each family keeping
  // its own order, and the leftovers of the longer family follow. Example: v4 1,2,3 and v6 1,2
  // give v6 1, v4 1, v6 2, v4 2, v4 3.
  const Case cases[] = {
      {"empty", {}, {}},
      {"one IPv4", {V4("10.0.0.1")}, {V4("10.0.0.1")}},
      {"IPv4 listed first", {V4("10.0.0.1"), V6("2001:db8::1")}, {V6("2001:db8::1"), V4("10.0.0.1")}},
      {"uneven families keep their own order",
       {V4("10.0.0.1"), V4("10.0.0.2"), V4("10.0.0.3"), V6("2001:db8::1"), V6("2001:db8::2")},
       {V6("2001:db8::1"), V4("10.0.0.1"), V6("2001:db8::2"), V4("10.0.0.2"), V4("10.0.0.3")}},
      {"IPv6 only", {V6("::1"), V6("2001:db8::1")}, {V6("::1"), V6("2001:db8::1")}},
      {"duplicates dropped (one per socket type of the resolver)",
       {V6("::1"), V6("::1"), V4("127.0.0.1"), V4("127.0.0.1")},
       {V6("::1"), V4("127.0.0.1")}},
  };
  for (const Case& c : cases) EXPECT_EQ(OrderForConnecting(c.in), c.want) << c.what;
}

TEST(AddressList, SocketAddressesCarryFamilyAddressAndPort) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // length is set to the size of the family's own sockaddr, and the port is stored in network byte
  // order.
  ASSERT_TRUE(ToSockAddr(V6("::1"), 8080, storage, length));
  EXPECT_EQ(length, sizeof(sockaddr_in6));
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  EXPECT_EQ(v6->sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(v6->sin6_port), 8080);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr));

  ASSERT_TRUE(ToSockAddr(V4("127.0.0.1"), 21, storage, length));
  EXPECT_EQ(length, sizeof(sockaddr_in));
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  EXPECT_EQ(v4->sin_family, AF_INET);
  EXPECT_EQ(ntohs(v4->sin_port), 21);
  EXPECT_EQ(ntohl(v4->sin_addr.s_addr), INADDR_LOOPBACK);

  // The family must match the text: IPv6 text marked IPv4, IPv4 text marked IPv6, and AF_UNSPEC
  // are all refused.
  EXPECT_FALSE(ToSockAddr(V4("::1"), 21, storage, length));
  EXPECT_FALSE(ToSockAddr(V6("127.0.0.1"), 21, storage, length));
  EXPECT_FALSE(ToSockAddr(TAddress{AF_UNSPEC, "::1"}, 21, storage, length));
}

TEST(AddressList, LocalAddressAnyMeansAnyOfTheRightFamily) {
  struct Case {
    QByteArray localAddr;
    int family;
    bool ok;
    QByteArray bindTo;
  };
  // An any-address of either family, or empty text, means any address of the socket's family and
  // leaves bindTo empty. A specific address must match the family and comes back normalised, as
  // 0::1 gives ::1. A name is refused.
  const Case cases[] = {
      {"0.0.0.0", AF_INET, true, ""},
      {"0.0.0.0", AF_INET6, true, ""},
      {"", AF_INET6, true, ""},
      {"::", AF_INET, true, ""},
      {"127.0.0.1", AF_INET, true, "127.0.0.1"},
      {"127.0.0.1", AF_INET6, false, ""},
      {"0::1", AF_INET6, true, "::1"},
      {"::1", AF_INET, false, ""},
      {"localhost", AF_INET, false, ""},
  };
  for (const Case& c : cases) {
    // bindTo starts with stale text so each case proves it is overwritten, and emptied when the
    // answer is false.
    QByteArray bindTo = "stale";
    EXPECT_EQ(BindAddressFor(c.localAddr, c.family, bindTo), c.ok)
        << c.localAddr.constData() << ' ' << c.family;
    EXPECT_EQ(bindTo, c.bindTo) << c.localAddr.constData() << ' ' << c.family;
  }
}

// One event of a race and what Next() must answer right after it.
struct RaceEvent {
  // Poll only asks Next, while Fail and Connect first report that result for address and then ask
  // Next.
  enum class TKind { Poll, Fail, Connect } kind;
  std::int64_t nowMs;
  std::size_t address;  // of Fail and Connect
  TRaceStep::TKind want;
  std::size_t wantAddress;  // of Start and Connected
  std::int64_t wantAtMs;    // of Wait
};

void PlayRace(const char* what, std::size_t count, const std::vector<RaceEvent>& events) {
  TConnectionRace race(count);
  int index = 0;
  for (const RaceEvent& event : events) {
    // The error code 100 plus the address index keeps the failures of different addresses apart.
    if (event.kind == RaceEvent::TKind::Fail)
      race.AttemptFailed(event.address, 100 + static_cast<int>(event.address));
    if (event.kind == RaceEvent::TKind::Connect) race.AttemptConnected(event.address);
    const TRaceStep step = race.Next(event.nowMs);
    const std::string where = std::string(what) + ", event " + std::to_string(index++);
    ASSERT_EQ(step.kind, event.want) << where;
    if (step.kind == TRaceStep::TKind::Start || step.kind == TRaceStep::TKind::Connected) {
      EXPECT_EQ(step.address, event.wantAddress) << where;
    }
    if (step.kind == TRaceStep::TKind::Wait) {
      EXPECT_EQ(step.atMs, event.wantAtMs) << where;
    }
  }
}

TEST(ConnectionRace, StartsEachNextAddressAfterItsHeadStartOrAtOnceOnFailure) {
  using E = RaceEvent::TKind;
  using S = TRaceStep::TKind;
  // Each later address gets a 250 ms head start: after address 0 starts at 1000, Next answers Wait
  // until 1250.
  PlayRace("first connects at once", 2,
           {{E::Poll, 1000, 0, S::Start, 0, 0},
            {E::Poll, 1000, 0, S::Wait, 0, 1250},
            {E::Connect, 1010, 0, S::Connected, 0, 0},
            {E::Poll, 2000, 0, S::Connected, 0, 0}});
  // At 249 the next start is due at 250; once every address has started, Wait carries atMs -1.
  PlayRace("silent IPv6 costs the head start only", 2,
           {{E::Poll, 0, 0, S::Start, 0, 0},
            {E::Poll, 249, 0, S::Wait, 0, 250},
            {E::Poll, 250, 0, S::Start, 1, 0},
            {E::Poll, 250, 0, S::Wait, 0, -1},
            {E::Connect, 260, 1, S::Connected, 1, 0}});
  // A failure starts the next address at once, and the following head start counts from that
  // start: started at 5, due at 255.
  PlayRace("refused moves on at once", 3,
           {{E::Poll, 0, 0, S::Start, 0, 0},
            {E::Fail, 5, 0, S::Start, 1, 0},
            {E::Poll, 5, 0, S::Wait, 0, 255},
            {E::Fail, 6, 1, S::Start, 2, 0},
            {E::Poll, 6, 0, S::Wait, 0, -1},
            {E::Fail, 7, 2, S::AllFailed, 0, 0}});
  // Address 0 failing at 300 starts address 2 at once, even though address 1 is still pending.
  PlayRace("a late failure of an earlier attempt starts the next at once", 3,
           {{E::Poll, 0, 0, S::Start, 0, 0},
            {E::Poll, 250, 0, S::Start, 1, 0},
            {E::Fail, 300, 0, S::Start, 2, 0},
            {E::Fail, 310, 1, S::Wait, 0, -1},
            {E::Connect, 320, 2, S::Connected, 2, 0}});
  // AllFailed comes only when every started attempt has failed and none is left to start.
  PlayRace("all started, then all fail", 2,
           {{E::Poll, 0, 0, S::Start, 0, 0},
            {E::Poll, 250, 0, S::Start, 1, 0},
            {E::Fail, 400, 1, S::Wait, 0, -1},
            {E::Fail, 500, 0, S::AllFailed, 0, 0}});
  // With zero addresses, the first Next already gives AllFailed.
  PlayRace("no address at all", 0, {{E::Poll, 0, 0, S::AllFailed, 0, 0}});
  // A result for address 1 before it started leaves the schedule at 250, and a failure after the
  // win keeps Connected.
  PlayRace("results of attempts never started, or after the win, change nothing", 2,
           {{E::Poll, 0, 0, S::Start, 0, 0},
            {E::Fail, 1, 1, S::Wait, 0, 250},
            {E::Connect, 2, 1, S::Wait, 0, 250},
            {E::Connect, 3, 0, S::Connected, 0, 0},
            {E::Fail, 4, 0, S::Connected, 0, 0}});
}

// Next at 0, 250 and 500 starts all three attempts. Pending lists the started attempts that have
// neither failed nor won, which are the ones to close after a win.
TEST(ConnectionRace, TellsWhichAttemptsToCloseAndTheLastError) {
  TConnectionRace race(3);
  EXPECT_EQ(race.Next(0).kind, TRaceStep::TKind::Start);
  EXPECT_EQ(race.Next(250).kind, TRaceStep::TKind::Start);
  EXPECT_EQ(race.Next(500).kind, TRaceStep::TKind::Start);
  EXPECT_EQ(race.LastError(), 0);
  race.AttemptFailed(0, 111);
  EXPECT_EQ(race.LastError(), 111);
  EXPECT_EQ(race.Pending(), (std::vector<std::size_t>{1, 2}));
  race.AttemptConnected(2);
  EXPECT_EQ(race.Pending(), std::vector<std::size_t>{1});

  // LastError keeps the code of the most recently reported failure, 111 from address 0, not the
  // code of the highest address.
  TConnectionRace lost(2);
  lost.Next(0);
  lost.Next(250);
  lost.AttemptFailed(1, 113);
  lost.AttemptFailed(0, 111);
  EXPECT_EQ(lost.Next(260).kind, TRaceStep::TKind::AllFailed);
  EXPECT_EQ(lost.LastError(), 111);
}

}  // namespace
}  // namespace platform
