// TWSocket over names and addresses of both families: lookups, the
// connection race, local addresses, listening and the peer's address.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/net/AddressList.h"
#include "platform/net/WSocket.h"
#include "tests/netns/LoopbackSockets.h"
#include "tests/support/EventPump.h"
#include "tests/support/OwnNetworkNamespace.h"

namespace platform {
namespace {

using netnstest::LoopbackSocket;
using netnstest::PortOf;

struct Outcome {
  int lookupError = -1;
  int connectError = -1;
  QByteArray dnsResult;
  QByteArray peer;
};

// Looks up `host` and connects to what it gave, as the clients do.
Outcome ConnectByName(const QByteArray& host, std::uint16_t port, const QByteArray& localAddr = "0.0.0.0") {
  Outcome out;
  TWSocket socket;
  socket.OnDnsLookupDone = [&](TWSocket*, int error) {
    out.lookupError = error;
    if (error != 0) return;
    out.dnsResult = socket.DnsResult();
    socket.SetAddr(socket.DnsResult());
    socket.SetPort(QByteArray::number(port));
    socket.SetLocalAddr(localAddr);
    socket.Connect();
  };
  socket.OnSessionConnected = [&](TWSocket*, int error) {
    out.connectError = error;
    int peerPort = 0;
    if (error == 0) socket.GetPeerName(out.peer, peerPort);
  };
  socket.DnsLookup(host);
  testsupport::PumpUntil([&] { return out.lookupError > 0 || out.connectError >= 0; });
  return out;
}

TEST(NetnsSocket, ANameReachesTheFamilyThatListensWhateverTheOtherDoes) {
  VEXTORO_SKIP_UNLESS_IN_OWN_NETWORK_NAMESPACE();
  // On 127.0.0.1 a server; on ::1 the same port is bound and refuses.
  const int v4 = LoopbackSocket(AF_INET, 0, true);
  ASSERT_GE(v4, 0);
  const std::uint16_t port = PortOf(v4);
  const int v6Refusing = LoopbackSocket(AF_INET6, port, false);
  ASSERT_GE(v6Refusing, 0);
  const Outcome dual = ConnectByName("dual.test", port);
  EXPECT_EQ(dual.dnsResult, "::1") << "IPv6 is tried first";
  EXPECT_EQ(dual.connectError, 0);
  EXPECT_EQ(dual.peer, "127.0.0.1");
  const Outcome v6only = ConnectByName("v6only.test", port);
  EXPECT_EQ(v6only.connectError, ECONNREFUSED);
  // A local address of one family leaves only the addresses of that family.
  const Outcome bound = ConnectByName("dual.test", port, "127.0.0.1");
  EXPECT_EQ(bound.connectError, 0);
  EXPECT_EQ(bound.peer, "127.0.0.1");
  ::close(v6Refusing);
  ::close(v4);

  const int v6 = LoopbackSocket(AF_INET6, 0, true);
  ASSERT_GE(v6, 0);
  for (const char* host : {"dual.test", "v6only.test", "::1"}) {
    SCOPED_TRACE(host);
    const Outcome outcome = ConnectByName(host, PortOf(v6));
    EXPECT_EQ(outcome.connectError, 0);
    EXPECT_EQ(outcome.peer, "::1");
  }
  EXPECT_EQ(ConnectByName("v6only.test", PortOf(v6), "::1").peer, "::1");
  ::close(v6);
}

TEST(NetnsSocket, AnAddressThatNeverAnswersLeavesTheWayToTheNext) {
  VEXTORO_SKIP_UNLESS_IN_OWN_NETWORK_NAMESPACE();
  // ::1 listens with a full accept queue, so its handshakes go unanswered;
  // 127.0.0.1 listens on the same port. The IPv4 attempt starts after the
  // head start and wins, and the IPv6 one is given up.
  const int v6 = LoopbackSocket(AF_INET6, 0, false);
  ASSERT_GE(v6, 0);
  ASSERT_EQ(::listen(v6, 0), 0);
  const std::uint16_t port = PortOf(v6);
  std::vector<int> queued;
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    ToSockAddr(TAddress{AF_INET6, "::1"}, port, address, length);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    queued.push_back(fd);
  }
  testsupport::PumpFor(100);
  const int v4 = LoopbackSocket(AF_INET, port, true);
  ASSERT_GE(v4, 0);
  const Outcome dual = ConnectByName("dual.test", port);
  EXPECT_EQ(dual.connectError, 0);
  EXPECT_EQ(dual.peer, "127.0.0.1");
  for (const int fd : queued) ::close(fd);
  ::close(v4);
  ::close(v6);
}

TEST(NetnsSocket, AnUnknownNameFailsTheLookup) {
  VEXTORO_SKIP_UNLESS_IN_OWN_NETWORK_NAMESPACE();
  const Outcome outcome = ConnectByName("nosuch.test", 1);
  EXPECT_TRUE(outcome.lookupError == kHostNotFoundError || outcome.lookupError == kHostLookupFailedError)
      << outcome.lookupError;
}

TEST(NetnsSocket, ListensOnIpv6AndNamesBothEnds) {
  TWSocket server;
  server.SetAddr("::1");
  server.SetPort("0");
  server.Listen();
  QByteArray local;
  int port = 0;
  ASSERT_TRUE(server.GetSockName(local, port));
  EXPECT_EQ(local, "::1");

  TWSocket client;
  client.SetAddr("::1");
  client.SetPort(QByteArray::number(port));
  int connected = -1;
  client.OnSessionConnected = [&](TWSocket*, int error) { connected = error; };
  client.Connect();
  ASSERT_TRUE(testsupport::PumpUntil([&] { return connected >= 0; }));
  EXPECT_EQ(connected, 0);
  QByteArray peer;
  int peerPort = 0;
  ASSERT_TRUE(client.GetPeerName(peer, peerPort));
  EXPECT_EQ(peer, "::1");
  EXPECT_EQ(peerPort, port);
}

TEST(NetnsSocket, TheNoAddressCodeHasItsOwnText) {
  EXPECT_EQ(WSocketErrorDesc(kNoAddressError), "Host has no IPv4 or IPv6 address");
}

}  // namespace
}  // namespace platform
