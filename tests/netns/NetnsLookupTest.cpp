// Lookups of both families against the namespace's hosts file, and a
// connection race over what they give.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "platform/net/AddressList.h"
#include "platform/net/WSocket.h"
#include "tests/netns/LoopbackSockets.h"
#include "tests/support/OwnNetworkNamespace.h"

namespace platform {
namespace {

TEST(NetnsLookup, NamesResolveToTheFamiliesTheyHave) {
  VEXTORO_SKIP_UNLESS_IN_OWN_NETWORK_NAMESPACE();
  std::vector<TAddress> found;
  ASSERT_EQ(LookupAddresses("v6only.test", found), 0);
  EXPECT_EQ(OrderForConnecting(found), (std::vector<TAddress>{{AF_INET6, "::1"}}));

  ASSERT_EQ(LookupAddresses("dual.test", found), 0);
  EXPECT_EQ(OrderForConnecting(found), (std::vector<TAddress>{{AF_INET6, "::1"}, {AF_INET, "127.0.0.1"}}));

  ASSERT_EQ(LookupAddresses("v4only.test", found), 0);
  EXPECT_EQ(OrderForConnecting(found), (std::vector<TAddress>{{AF_INET, "127.0.0.1"}}));
}

TEST(NetnsLookup, AnUnknownNameIsAFailureWithoutAddresses) {
  VEXTORO_SKIP_UNLESS_IN_OWN_NETWORK_NAMESPACE();
  std::vector<TAddress> found{{AF_INET, "10.0.0.1"}};
  const int error = LookupAddresses("nosuch.test", found);
  EXPECT_TRUE(error == kHostNotFoundError || error == kHostLookupFailedError) << error;
  EXPECT_TRUE(found.empty());
}

using netnstest::LoopbackSocket;
using netnstest::PortOf;

// Connects to `host`:`port` as the clients will: both families looked up,
// IPv6 first, each attempt non-blocking and raced. The race's clock stands
// still at 0, so a next address starts only when an attempt fails: whatever
// connects after a first failure got there without waiting out a head start.
// The address that connected, or family AF_UNSPEC with the race's last error.
TAddress RaceTo(const QByteArray& host, std::uint16_t port, int& error) {
  std::vector<TAddress> found;
  error = LookupAddresses(host, found);
  if (error != 0) return {};
  const std::vector<TAddress> ordered = OrderForConnecting(found);
  TConnectionRace race(ordered.size());
  std::map<std::size_t, int> sockets;
  TAddress winner;
  for (int rounds = 0; rounds < 100; ++rounds) {
    const TRaceStep step = race.Next(0);
    if (step.kind == TRaceStep::TKind::Connected) {
      winner = ordered[step.address];
      break;
    }
    if (step.kind == TRaceStep::TKind::AllFailed) {
      error = race.LastError();
      break;
    }
    if (step.kind == TRaceStep::TKind::Start) {
      sockaddr_storage address{};
      socklen_t length = 0;
      ToSockAddr(ordered[step.address], port, address, length);
      const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockets[step.address] = fd;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS)
        race.AttemptFailed(step.address, errno);
      continue;
    }
    // Wait: for the first result of any open attempt.
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    for (const std::size_t index : race.Pending()) {
      polled.push_back(pollfd{sockets[index], POLLOUT, 0});
      which.push_back(index);
    }
    if (::poll(polled.data(), polled.size(), 10000) <= 0) break;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      int soError = 0;
      socklen_t size = sizeof soError;
      ::getsockopt(polled[i].fd, SOL_SOCKET, SO_ERROR, &soError, &size);
      if (soError == 0) {
        race.AttemptConnected(which[i]);
      } else {
        race.AttemptFailed(which[i], soError);
      }
    }
  }
  for (const auto& [index, fd] : sockets) ::close(fd);
  return winner;
}

TEST(NetnsRace, EachNameReachesTheFamilyThatListens) {
  VEXTORO_SKIP_UNLESS_IN_OWN_NETWORK_NAMESPACE();
  // A server on 127.0.0.1 only; on ::1 the same port is bound but refuses.
  const int v4 = LoopbackSocket(AF_INET, 0, true);
  ASSERT_GE(v4, 0);
  const std::uint16_t port = PortOf(v4);
  const int v6Refusing = LoopbackSocket(AF_INET6, port, false);
  ASSERT_GE(v6Refusing, 0);
  int error = 0;
  EXPECT_EQ(RaceTo("dual.test", port, error), (TAddress{AF_INET, "127.0.0.1"})) << error;
  EXPECT_EQ(RaceTo("v4only.test", port, error), (TAddress{AF_INET, "127.0.0.1"})) << error;
  EXPECT_EQ(RaceTo("v6only.test", port, error).family, AF_UNSPEC);
  EXPECT_EQ(error, ECONNREFUSED);
  ::close(v6Refusing);
  ::close(v4);

  // A server on ::1 only: the first attempt wins.
  const int v6 = LoopbackSocket(AF_INET6, 0, true);
  ASSERT_GE(v6, 0);
  EXPECT_EQ(RaceTo("dual.test", PortOf(v6), error), (TAddress{AF_INET6, "::1"})) << error;
  EXPECT_EQ(RaceTo("v6only.test", PortOf(v6), error), (TAddress{AF_INET6, "::1"})) << error;
  ::close(v6);
}

}  // namespace
}  // namespace platform
