/*
 * Tests TWSocket's plain TCP behaviour, both against a ScriptedServer and on raw descriptor pairs
 * from TcpPair that are handed to a socket with AttachHandle. The cases cover failed connects,
 * lookups, misuse that throws, data both ways, large queued sends, receive loops and batching,
 * scatter and splice reads, listening, pause, handler exceptions and every kind of close. Each
 * test drives the Qt event loop through PumpUntil, PumpFor or ProcessAllPending. Most record
 * events as "name(code)" strings in an EventLog to check their order. The far end of a raw pair
 * stays a blocking descriptor that the test reads or writes itself, sometimes from a second
 * thread.
 */
#include "platform/net/WSocket.h"

#include "platform/net/SplicePipe.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/MessageWait.h"
#include "platform/NoticeWindow.h"
#include "tests/support/EventPump.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/ServerProcess.h"

namespace {

using platform::TSocketState;
using platform::TWSocket;
using testsupport::ScriptedServer;
using testsupport::ScriptStep;

using testsupport::PumpFor;
using testsupport::PumpUntil;

QByteArray Pattern(int size) {
  QByteArray out(size, '\0');
  // Byte i is (i*7 + i/251) & 0xFF: i=0 gives 0, i=1 gives 7, and i=251 gives (1757+1) & 0xFF =
  // 222. The i/251 term shifts the 256-byte cycle of i*7 (i=256 gives 1, not 0), so a lost,
  // doubled or reordered block changes the bytes compared.
  for (int i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

// Reads `fd` on a thread of its own until the peer closes, while the event loop
// runs here; `closed` is false when the close did not come in time.
QByteArray ReadUntilClosedWhilePumping(int fd, bool& closed) {
  // got is written only by the reader thread and read here only after join, which orders the two.
  QByteArray got;
  std::atomic<bool> ended = false;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      // A blocking recv. A return of 0 is the peer's orderly close, and a negative return,
      // including the one after the shutdown below, also ends the loop.
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, n);
    }
    ended = true;
  });
  // The event loop has to keep running here so the TWSocket on the other end can flush its queue
  // and close.
  closed = PumpUntil([&] { return ended.load(); });
  // If the close never came, shutting the descriptor down wakes the blocked recv so that join can
  // return.
  if (!closed) ::shutdown(fd, SHUT_RDWR);
  reader.join();
  return got;
}

// Two connected TCP descriptors on 127.0.0.1 (blocking).
std::pair<int, int> TcpPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address has port 0, so bind takes a free loopback port, and getsockname writes it
  // back into the same structure for connect.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // The blocking connect completes against the backlog of one before accept runs on the same
  // thread.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return {client, server};
}

// Waits until count bytes are readable on a socket watched by a TWSocket.
bool WaitReadable(int fd, int count) {
  // Gives up after 5000 ms. FIONREAD is polled every millisecond, so a test never starts reading
  // before all the bytes have arrived.
  const std::int64_t end = platform::TickCountMs() + 5000;
  int available = 0;
  while (platform::TickCountMs() < end) {
    ::ioctl(fd, FIONREAD, &available);
    if (available >= count) return true;
    ::usleep(1000);
  }
  return false;
}

// Records every event of a socket as a short text, in order.
struct EventLog {
  std::vector<std::string> events;
  // Installs four handlers and leaves OnDataAvailable to Collect or to the test itself.
  void Attach(TWSocket& socket) {
    socket.OnDnsLookupDone = [this](TWSocket*, int e) { Add("lookup", e); };
    socket.OnSessionConnected = [this](TWSocket*, int e) { Add("connected", e); };
    socket.OnSessionClosed = [this](TWSocket*, int e) { Add("closed", e); };
    socket.OnDataSent = [this](TWSocket*, int e) { Add("sent", e); };
  }
  void Add(const char* what, int e) { events.push_back(std::string(what) + "(" + std::to_string(e) + ")"); }
  // Tests membership only, ignoring order and repeats.
  bool Has(const std::string& event) const {
    for (const auto& e : events)
      if (e == event) return true;
    return false;
  }
};

// Reads everything offered into received.
void Collect(TWSocket& socket, QByteArray& received, int bufferSize = 65536) {
  socket.OnDataAvailable = [&received, bufferSize](TWSocket* s, int) {
    // A buffer of bufferSize is allocated per call, and only the bytes Receive reports are kept; a
    // failed or empty read adds nothing.
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
    const std::int64_t n = s->Receive(buffer.data(), bufferSize);
    if (n > 0) received.append(buffer.data(), static_cast<qsizetype>(n));
  };
}

// Always the numeric loopback address, so Connect needs no lookup first.
void ConnectTo(TWSocket& socket, int port) {
  socket.SetAddr(QByteArrayLiteral("127.0.0.1"));
  socket.SetPort(QByteArray::number(port));
  socket.Connect();
}

TEST(WSocket, RefusedConnectionReportsConnectedThenClosedWithTheError) {
  TWSocket socket;
  EventLog log;
  log.Attach(socket);
  ConnectTo(socket, testsupport::FreePort());
  // The refusal must come from the event loop, never from inside Connect.
  EXPECT_TRUE(log.events.empty()) << "no event from inside Connect";
  ASSERT_TRUE(PumpUntil([&] { return log.events.size() >= 2; }));
  // A pause after the first two events, so that a third one would break the exact comparison.
  PumpFor(50);
  const std::string refused = std::to_string(ECONNREFUSED);
  EXPECT_EQ(log.events, (std::vector<std::string>{"connected(" + refused + ")", "closed(" + refused + ")"}));
  EXPECT_EQ(socket.LastError(), ECONNREFUSED);
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
  EXPECT_EQ(platform::WSocketErrorDesc(ECONNREFUSED), QByteArrayLiteral("Connection refused"));
}

TEST(WSocket, UnknownHostFailsTheLookup) {
  TWSocket socket;
  EventLog log;
  log.Attach(socket);
  socket.DnsLookup(QByteArrayLiteral("no-such-host.invalid"));
  ASSERT_TRUE(PumpUntil([&] { return !log.events.empty(); }));
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"lookup(" + std::to_string(platform::kHostNotFoundError) + ")"}));
  EXPECT_EQ(platform::WSocketErrorDesc(socket.LastError()), QByteArrayLiteral("Host not found"));
}

TEST(WSocket, NumericLookupCompletesFromTheEventLoopAndCanBeCancelled) {
  TWSocket socket;
  EventLog log;
  log.Attach(socket);
  socket.DnsLookup(QByteArrayLiteral("127.0.0.1"));
  // Even a numeric address reports only once the pending notices run, never inside DnsLookup.
  EXPECT_TRUE(log.events.empty());
  platform::ProcessAllPending();
  EXPECT_EQ(log.events, (std::vector<std::string>{"lookup(0)"}));
  EXPECT_EQ(socket.DnsResult(), QByteArrayLiteral("127.0.0.1"));

  socket.DnsLookup(QByteArrayLiteral("10.0.0.1"));
  // Cancelling before the loop runs stops the second lookup's event, so the log stays at one
  // entry.
  socket.CancelLookup();
  PumpFor(50);
  EXPECT_EQ(log.events.size(), 1u);
  EXPECT_THROW(socket.DnsLookup(QByteArray()), platform::ESocketException);
}

TEST(WSocket, HostNameLookupGivesAnIPv4Address) {
  TWSocket socket;
  EventLog log;
  log.Attach(socket);
  socket.DnsLookup(QByteArrayLiteral("localhost"));
  ASSERT_TRUE(PumpUntil([&] { return !log.events.empty(); }));
  EXPECT_EQ(log.events[0], "lookup(0)");
  EXPECT_EQ(socket.DnsResult(), QByteArrayLiteral("127.0.0.1"));
}

TEST(WSocket, MisuseThrowsAtOnce) {
  TWSocket socket;
  socket.SetAddr(QByteArrayLiteral("localhost"));
  socket.SetPort(QByteArrayLiteral("80"));
  // Connect takes only numeric addresses; a name has to go through DnsLookup first.
  EXPECT_THROW(socket.Connect(), platform::ESocketException) << "a name must be resolved first";
  socket.SetAddr(QByteArrayLiteral("127.0.0.1"));
  socket.SetPort(QByteArrayLiteral("no-such-service"));
  EXPECT_THROW(socket.Connect(), platform::ESocketException);
  socket.SetPort(QByteArrayLiteral("80"));
  socket.SetProto(QByteArrayLiteral("udp"));
  EXPECT_THROW(socket.Connect(), platform::ESocketException);
  socket.SetProto(QByteArrayLiteral("tcp"));
  socket.SetSocksServer(QByteArrayLiteral("127.0.0.1"));
  socket.SetPort(QByteArrayLiteral("0"));
  // Listening is refused while a SOCKS server is set, and the socket stays closed.
  EXPECT_THROW(socket.Listen(), platform::ESocketException) << "nobody could reach a port behind the proxy";
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
  socket.SetSocksServer(QByteArray());
  socket.SetPort(QByteArrayLiteral("80"));

  // Each valid level is stored as given; the rejected "6" leaves the last one, "5", in place.
  for (const char* level : {"4", "4A", "5"}) {
    socket.SetSocksLevel(QByteArray(level));
    EXPECT_EQ(socket.SocksLevel(), QByteArray(level));
  }
  EXPECT_THROW(socket.SetSocksLevel(QByteArrayLiteral("6")), platform::ESocketException);
  EXPECT_EQ(socket.SocksLevel(), QByteArrayLiteral("5"));

  char byte = 'x';
  // With no connection, Send and Receive both return -1 instead of throwing.
  EXPECT_EQ(socket.Send(&byte, 1), -1);
  EXPECT_EQ(socket.Receive(&byte, 1), -1);
}

TEST(WSocket, ExchangesDataBothWaysAndClosesFromTheClient) {
  ScriptedServer server;
  server.AddConnection({ScriptStep::Expect(5), ScriptStep::SendBytes(QByteArrayLiteral("world"))});
  TWSocket socket;
  EventLog log;
  log.Attach(socket);
  QByteArray received;
  Collect(socket, received);
  // This replaces the handler from Attach, so it logs by hand. Send inside the handler accepts all
  // 5 bytes at once.
  socket.OnSessionConnected = [&](TWSocket* s, int e) {
    log.Add("connected", e);
    EXPECT_EQ(s->State(), TSocketState::wsConnected);
    EXPECT_EQ(s->SendStr(QByteArrayLiteral("hello")), 5);
    EXPECT_FALSE(log.Has("sent(0)")) << "OnDataSent comes later, from the event loop";
  };
  ConnectTo(socket, server.Port());
  ASSERT_TRUE(PumpUntil([&] { return received == "world"; }));
  EXPECT_TRUE(log.Has("sent(0)"));
  QByteArray peer;
  int peerPort = 0;
  ASSERT_TRUE(socket.GetPeerName(peer, peerPort));
  EXPECT_EQ(peer, QByteArrayLiteral("127.0.0.1"));
  EXPECT_EQ(peerPort, server.Port());

  // Close on an open socket reports closed(0) before it returns, so the server's receipt can be
  // checked right away.
  socket.Close();
  EXPECT_EQ(log.events.back(), "closed(0)") << "Close of an open socket reports before it returns";
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
  EXPECT_EQ(server.Received(0), QByteArrayLiteral("hello"));
  EXPECT_EQ(server.Failures(), "");
  const auto count = log.events.size();
  // A second Close on the now closed socket must add nothing, even after the loop runs.
  socket.Close();
  PumpFor(20);
  EXPECT_EQ(log.events.size(), count) << "closing a closed socket reports nothing";
}

TEST(WSocket, PeerCloseOrResetEndsTheSessionAfterTheData) {
  struct Case {
    const char* name;
    ScriptStep end;
    int error;
  };
  // A graceful close ends the session with code 0, and a reset ends it with ECONNRESET.
  const Case cases[] = {{"close", ScriptStep::CloseGracefully(), 0},
                        {"reset", ScriptStep::ResetConnection(), ECONNRESET}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    // Sleep(100) sets the data and the end apart in time.
    server.AddConnection({ScriptStep::Expect(2), ScriptStep::SendBytes(QByteArrayLiteral("last words")),
                          ScriptStep::Sleep(100), c.end});
    TWSocket socket;
    EventLog log;
    log.Attach(socket);
    QByteArray received;
    socket.OnDataAvailable = [&](TWSocket* s, int) {
      // A 4-byte buffer makes the 10-byte "last words" take at least three reads, and all of them
      // must finish before the close is reported.
      char buffer[4];
      const std::int64_t n = s->Receive(buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<qsizetype>(n));
    };
    socket.OnSessionConnected = [&](TWSocket* s, int) { s->SendStr(QByteArrayLiteral("ab")); };
    ConnectTo(socket, server.Port());
    ASSERT_TRUE(PumpUntil([&] { return log.Has("closed(" + std::to_string(c.error) + ")"); }));
    EXPECT_EQ(received, QByteArrayLiteral("last words"));
    EXPECT_EQ(socket.State(), TSocketState::wsClosed);
  }
}

TEST(WSocket, LargeSendDrainsAndReportsDataSent) {
  // 24 MiB is sent in a single Send, so part of it has to be queued rather than written at once.
  const int size = 24 * 1024 * 1024;
  const QByteArray payload = Pattern(size);
  ScriptedServer server;
  server.AddConnection({ScriptStep::Expect(static_cast<std::size_t>(size)), ScriptStep::SendBytes("done")});
  TWSocket socket;
  int sentEvents = 0;
  std::int64_t queuedAtDrain = -1;
  bool reply = false;
  socket.OnSessionConnected = [&](TWSocket* s, int) {
    // Send reports the full size although only part of it went out.
    EXPECT_EQ(s->Send(payload.constData(), payload.size()), size);
    EXPECT_GT(s->BufferedSendBytes(), 0) << "the rest is queued, Send never blocks";
  };
  socket.OnDataSent = [&](TWSocket* s, int) {
    ++sentEvents;
    queuedAtDrain = s->BufferedSendBytes();
  };
  socket.OnDataAvailable = [&](TWSocket* s, int) {
    char buffer[16];
    reply = reply || s->Receive(buffer, sizeof buffer) > 0;
  };
  ConnectTo(socket, server.Port());
  ASSERT_TRUE(PumpUntil([&] { return reply; }));
  // A single OnDataSent, fired when the queue is empty; BufferedSendBytes is then 0.
  EXPECT_EQ(sentEvents, 1);
  EXPECT_EQ(queuedAtDrain, 0);
  socket.Close();
  EXPECT_TRUE(server.Received(0) == payload);
}

TEST(WSocket, CloseStillDeliversQueuedData) {
  auto [mine, peer] = TcpPair();
  const QByteArray payload = Pattern(16 * 1024 * 1024);
  {
    TWSocket socket;
    socket.AttachHandle(mine);
    // 16 MiB, so part of it is still queued when Close runs.
    socket.Send(payload.constData(), payload.size());
    ASSERT_GT(socket.BufferedSendBytes(), 0);
    socket.Close();
  }
  // The rest goes out from the event loop, after the socket is gone.
  bool closed = false;
  const QByteArray got = ReadUntilClosedWhilePumping(peer, closed);
  EXPECT_TRUE(closed);
  ::close(peer);
  EXPECT_TRUE(got == payload) << got.size();
}

TEST(WSocket, ReceiveLoopRepeatsWithinOneNotificationUnlessSwitchedOff) {
  struct Case {
    unsigned options;
    int readSize;
    int callsInOnePass;
  };
  // 64000 bytes wait. Reading 1000 at a time the loop takes them all in one
  // pass (64 full reads and one that finds nothing); with wsoNoReceiveLoop one
  // read per pass; a handler that reads nothing is called once either way.
  const Case cases[] = {{platform::wsoNoOptions, 1000, 65},
                        {platform::wsoNoReceiveLoop, 1000, 1},
                        {platform::wsoNoOptions, 0, 1},
                        {platform::wsoNoReceiveLoop, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.options) + "/" + std::to_string(c.readSize));
    auto [mine, peer] = TcpPair();
    const QByteArray data = Pattern(64000);
    // Sent and fully readable before the socket attaches, so the first dispatcher pass sees all
    // 64000 bytes.
    ASSERT_EQ(::send(peer, data.constData(), data.size(), 0), data.size());
    ASSERT_TRUE(WaitReadable(mine, data.size()));
    TWSocket socket;
    socket.SetComponentOptions(c.options);
    int calls = 0;
    socket.OnDataAvailable = [&](TWSocket* s, int) {
      ++calls;
      char buffer[1000];
      if (c.readSize > 0) s->Receive(buffer, c.readSize);
    };
    socket.AttachHandle(mine);
    // A single dispatcher pass, so calls counts the handler runs within one readiness notice.
    QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(calls, c.callsInOnePass);
    socket.Abort();
    ::close(peer);
  }
}

TEST(WSocket, AReceiveLoopThatNeverDrainsStillYieldsToTheEventLoop) {
  auto [mine, peer] = TcpPair();
  // Fill the connection with more than the loop may take in one go.
  const int buffer = 4 * 1024 * 1024;
  ::setsockopt(mine, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // Sends without blocking until the buffers are full; total is what the reader must end up with.
  const QByteArray block = Pattern(65536);
  int total = 0;
  for (;;) {
    const ssize_t n = ::send(peer, block.constData(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    total += static_cast<int>(n);
  }
  // At least 600000 bytes must wait on the reading side before the socket attaches.
  ASSERT_TRUE(WaitReadable(mine, 600000)) << total;
  TWSocket socket;
  platform::NoticeWindow notices;
  int received = 0;
  int receivedWhenNoticeRan = -1;
  socket.OnDataAvailable = [&](TWSocket* s, int) {
    // A notice posted from the first round runs once the loop yields.
    if (received == 0) notices.Post([&] { receivedWhenNoticeRan = received; });
    char bytes[1000];
    const std::int64_t n = s->Receive(bytes, sizeof bytes);
    if (n > 0) received += static_cast<int>(n);
  };
  socket.AttachHandle(mine);
  // Every byte must arrive, and the notice must have run while some were still unread.
  ASSERT_TRUE(PumpUntil([&] { return received == total; }));
  EXPECT_GE(receivedWhenNoticeRan, 0);
  EXPECT_LT(receivedWhenNoticeRan, total) << "the loop must let other events run between rounds";
  socket.Abort();
  ::close(peer);
}

TEST(WSocket, ScatterReceiveFillsThePartsInOrder) {
  auto [mine, peer] = TcpPair();
  const QByteArray data = Pattern(20000);
  ASSERT_EQ(::send(peer, data.constData(), data.size(), 0), data.size());
  ASSERT_TRUE(WaitReadable(mine, data.size()));
  TWSocket socket;
  QByteArray received;
  std::vector<std::int64_t> results;
  socket.OnDataAvailable = [&](TWSocket* s, int) {
    // Odd sizes, an empty part between: the bytes follow one another across them.
    char a[8190], b[1], c[9000], d[8190];
    // Capacities are 8190 + 0 + 9000 + 8190 = 25380, at least the 20000 that wait: a gets 8190, c
    // gets 9000, and d gets the last 2810.
    iovec parts[] = {{a, sizeof a}, {b, 0}, {c, sizeof c}, {d, sizeof d}};
    const std::int64_t n = s->ReceiveV(parts, 4);
    results.push_back(n);
    if (n <= 0) return;
    // b is left out because its part has length 0, and left(n) drops the unfilled tail of d.
    QByteArray joined = QByteArray(a, sizeof a) + QByteArray(c, sizeof c) + QByteArray(d, sizeof d);
    received.append(joined.left(n));
  };
  socket.AttachHandle(mine);
  ASSERT_TRUE(PumpUntil([&] { return received.size() >= data.size(); }));
  EXPECT_TRUE(received == data);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.front(), data.size()) << "one call takes all that waits";

  // Without a descriptor the parts are filled through Receive, which a double overrides.
  struct Double : TWSocket {
    QByteArray rest = QByteArrayLiteral("0123456789");
    // Hands out the ten digits until none are left, then returns -1.
    std::int64_t Receive(void* buffer, std::int64_t size) override {
      const std::int64_t n = std::min<std::int64_t>(size, rest.size());
      if (n == 0) return -1;
      std::memcpy(buffer, rest.constData(), static_cast<std::size_t>(n));
      rest.remove(0, n);
      return n;
    }
  } fake;
  char x[4], y[4], z[4];
  iovec parts[] = {{x, sizeof x}, {y, sizeof y}, {z, sizeof z}};
  // 10 bytes over parts of 4, 4 and 4: x gets "0123", y gets "4567", and z gets "89".
  EXPECT_EQ(fake.ReceiveV(parts, 3), 10);
  EXPECT_EQ(QByteArray(x, 4) + QByteArray(y, 4) + QByteArray(z, 2), QByteArrayLiteral("0123456789"));
  // With nothing left the first Receive returns -1, and ReceiveV is expected to return -1 as well.
  EXPECT_EQ(fake.ReceiveV(parts, 3), -1);
  ::close(peer);
}

TEST(WSocket, ReceiveToPipeMovesWhatWaitsAndSeesTheEnd) {
  auto [mine, peer] = TcpPair();
  const QByteArray data = Pattern(200000);
  platform::TSplicePipe relay;
  ASSERT_TRUE(relay.Open());
  TWSocket socket;
  EventLog log;
  log.Attach(socket);
  QByteArray received;
  socket.OnDataAvailable = [&](TWSocket* s, int) {
    // Moves at most the pipe's capacity, then reads back exactly the n bytes moved, so the pipe is
    // empty before the next call.
    const std::int64_t n = s->ReceiveToPipe(relay.WriteFd(), relay.Capacity());
    if (n <= 0) return;
    QByteArray bytes(static_cast<qsizetype>(n), '\0');
    ASSERT_EQ(::read(relay.ReadFd(), bytes.data(), static_cast<size_t>(n)), n);
    received.append(bytes);
  };
  socket.AttachHandle(mine);
  ASSERT_EQ(::send(peer, data.constData(), data.size(), 0), data.size());
  ::close(peer);
  ASSERT_TRUE(PumpUntil([&] { return log.Has("closed(0)"); }));
  EXPECT_TRUE(received == data);

  // A socket without a descriptor cannot splice and says so.
  TWSocket unconnected;
  EXPECT_EQ(unconnected.ReceiveToPipe(relay.WriteFd(), 10), -1);
  // The failure is reported as EOPNOTSUPP in LastError.
  EXPECT_EQ(unconnected.LastError(), EOPNOTSUPP);
}

TEST(WSocket, BatchingWaitsForLargePiecesYetHoldsNoDataBack) {
  auto [mine, peer] = TcpPair();
  TWSocket socket;
  // With the receive loop off, each notification runs the handler once, so highestMark sees the
  // mark used for every notification.
  socket.SetComponentOptions(platform::wsoNoReceiveLoop);
  socket.SetReceiveBatching(true);
  EventLog log;
  log.Attach(socket);
  QByteArray received;
  // Starts at 1, the mark with no traffic; any higher value shows that batching raised it.
  int highestMark = 1;
  socket.OnDataAvailable = [&](TWSocket* s, int) {
    highestMark = std::max(highestMark, s->ReceiveLowWater());
    std::vector<char> buffer(1 << 20);
    const std::int64_t n = s->Receive(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (n > 0) received.append(buffer.data(), static_cast<qsizetype>(n));
  };
  socket.AttachHandle(mine);

  // Two fast streams of about a second each (64 KiB every 5 ms). The first
  // ends in a few bytes and a pause with the connection open, the second in
  // a short piece and the end of the stream: both far less than the mark a
  // fast stream sets.
  const QByteArray block = Pattern(65536);
  // Holds back the second stream until the first has been received and the mark has been seen to
  // fall back.
  std::atomic<bool> secondWanted = false;
  auto stream = [&] {
    // 200 blocks of 65536 bytes is 13107200 bytes, sent over about a second.
    for (int i = 0; i < 200; ++i) {
      ::send(peer, block.constData(), block.size(), MSG_NOSIGNAL);
      ::usleep(5000);
    }
  };
  std::thread writer([&] {
    stream();
    ::send(peer, "tail", 4, MSG_NOSIGNAL);
    while (!secondWanted.load()) ::usleep(1000);
    stream();
    ::send(peer, block.constData(), 1000, MSG_NOSIGNAL);
    ::close(peer);
  });
  QByteArray sent;
  for (int i = 0; i < 200; ++i) sent.append(block);
  sent.append("tail");
  // The first stream plus "tail" must arrive in full while the connection stays open.
  const bool first = PumpUntil([&] { return received.size() == sent.size(); });
  secondWanted = true;
  EXPECT_TRUE(first) << "a pause releases what waits";
  EXPECT_GT(highestMark, 1) << "a fast stream is read in larger pieces";
  EXPECT_TRUE(PumpUntil([&] { return socket.ReceiveLowWater() == 1; }))
      << "after a pause any byte counts again";

  for (int i = 0; i < 200; ++i) sent.append(block);
  sent.append(block.left(1000));
  EXPECT_TRUE(PumpUntil([&] { return log.Has("closed(0)"); }));
  writer.join();
  EXPECT_TRUE(received == sent);

  // Off, the socket reports any byte again.
  socket.SetReceiveBatching(false);
  EXPECT_EQ(socket.ReceiveLowWater(), 1);
}

TEST(WSocket, ListenAcceptAttachAndExchange) {
  TWSocket listener;
  listener.SetAddr(QByteArrayLiteral("127.0.0.1"));
  // Port 0 lets the system pick a free port, which GetSockName reads back.
  listener.SetPort(QByteArrayLiteral("0"));
  listener.Listen();
  EXPECT_EQ(listener.State(), TSocketState::wsListening);
  QByteArray address;
  int port = 0;
  ASSERT_TRUE(listener.GetSockName(address, port));
  EXPECT_EQ(address, QByteArrayLiteral("127.0.0.1"));
  ASSERT_GT(port, 0);

  TWSocket taken;
  taken.SetAddr(QByteArrayLiteral("127.0.0.1"));
  taken.SetPort(QByteArray::number(port));
  // A second listener on the same port fails at once with EADDRINUSE.
  EXPECT_THROW(taken.Listen(), platform::ESocketException);
  EXPECT_EQ(taken.LastError(), EADDRINUSE);

  TWSocket accepted;
  QByteArray serverGot;
  Collect(accepted, serverGot);
  EventLog listenerLog;
  listenerLog.Attach(listener);
  listener.OnSessionAvailable = [&](TWSocket* s, int e) {
    EXPECT_EQ(e, 0);
    const int fd = s->Accept();
    ASSERT_GE(fd, 0);
    // The listener closes itself after one accept, so its log holds only closed(0).
    s->Close();
    // The accepted descriptor goes to another socket, which starts connected.
    accepted.AttachHandle(fd);
    accepted.SendStr(QByteArrayLiteral("welcome"));
  };
  TWSocket client;
  QByteArray clientGot;
  Collect(client, clientGot);
  client.OnSessionConnected = [](TWSocket* s, int) { s->SendStr(QByteArrayLiteral("hi")); };
  ConnectTo(client, port);
  ASSERT_TRUE(PumpUntil([&] { return clientGot == "welcome" && serverGot == "hi"; }));
  EXPECT_EQ(listenerLog.events, (std::vector<std::string>{"closed(0)"}));
  EXPECT_EQ(accepted.State(), TSocketState::wsConnected);
  QByteArray localAddress;
  int localPort = 0;
  ASSERT_TRUE(accepted.GetSockName(localAddress, localPort));
  // The accepted side's local port is the port the listener had.
  EXPECT_EQ(localPort, port);

  EventLog acceptedLog;
  // Attached after the exchange, so only the close caused by the client is logged.
  acceptedLog.Attach(accepted);
  client.Close();
  ASSERT_TRUE(PumpUntil([&] { return acceptedLog.Has("closed(0)"); }));
}

TEST(WSocket, PauseHoldsDataUntilResume) {
  auto [mine, peer] = TcpPair();
  TWSocket socket;
  QByteArray received;
  Collect(socket, received);
  socket.AttachHandle(mine);
  // Paused before any data comes, so the bytes sent next must stay unread.
  socket.Pause();
  ASSERT_EQ(::send(peer, "held", 4, 0), 4);
  PumpFor(100);
  EXPECT_TRUE(received.isEmpty());
  socket.Resume();
  ASSERT_TRUE(PumpUntil([&] { return received == "held"; }));
  socket.Abort();
  ::close(peer);
}

TEST(WSocket, ExceptionFromAHandlerReachesOnBgExceptionAndAbortsTheSocket) {
  for (bool canClose : {true, false}) {
    SCOPED_TRACE(canClose);
    auto [mine, peer] = TcpPair();
    TWSocket socket;
    EventLog log;
    log.Attach(socket);
    std::string offered;
    socket.OnDataAvailable = [](TWSocket*, int) { throw std::runtime_error("handler failed"); };
    // close arrives as true. The handler sets it to canClose: true aborts the socket, and false
    // leaves it connected.
    socket.OnBgException = [&](TWSocket*, const std::exception& e, bool& close) {
      offered = e.what();
      EXPECT_TRUE(close);
      close = canClose;
    };
    socket.AttachHandle(mine);
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    ASSERT_TRUE(PumpUntil([&] { return !offered.empty(); }));
    EXPECT_EQ(offered, "handler failed");
    if (canClose) {
      EXPECT_EQ(socket.State(), TSocketState::wsClosed);
      EXPECT_EQ(log.events, (std::vector<std::string>{"closed(0)"}));
    } else {
      EXPECT_EQ(socket.State(), TSocketState::wsConnected);
      // Cleared before Abort, so the handler cannot throw again on the unread byte.
      socket.OnDataAvailable = nullptr;
      socket.Abort();
    }
    ::close(peer);
  }
}

TEST(WSocket, NothingFiresIntoADestroyedSocket) {
  // A socket deleted by its own handler, and one destroyed with notices pending.
  auto [mine, peer] = TcpPair();
  auto* socket = new TWSocket;
  socket->OnDataAvailable = [&socket](TWSocket* s, int) {
    // The handler deletes its own socket; PumpUntil only ends if the loop keeps running without
    // touching it afterwards.
    delete s;
    socket = nullptr;
  };
  socket->AttachHandle(mine);
  ASSERT_EQ(::send(peer, "bye", 3, 0), 3);
  ASSERT_TRUE(PumpUntil([&] { return socket == nullptr; }));
  ::close(peer);

  bool fired = false;
  {
    TWSocket pending;
    pending.OnDnsLookupDone = [&](TWSocket*, int) { fired = true; };
    pending.DnsLookup(QByteArrayLiteral("127.0.0.1"));
    // Both a lookup result and a deferred close are pending when the socket is destroyed, and
    // neither may fire.
    pending.DeferredClose();
  }
  PumpFor(50);
  EXPECT_FALSE(fired);
}

TEST(WSocket, DeferredCloseRunsAfterTheHandler) {
  auto [mine, peer] = TcpPair();
  TWSocket socket;
  EventLog log;
  log.Attach(socket);
  socket.AttachHandle(mine);
  socket.DeferredClose();
  // DeferredClose only queues the close, so the socket stays connected until the pending notices
  // run.
  EXPECT_EQ(socket.State(), TSocketState::wsConnected);
  platform::ProcessAllPending();
  EXPECT_EQ(log.events, (std::vector<std::string>{"closed(0)"}));
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
  char byte;
  EXPECT_EQ(::recv(peer, &byte, 1, 0), 0) << "the peer sees the end";
  ::close(peer);
}

TEST(WSocket, ShutdownOfTheSendSideWaitsForQueuedData) {
  auto [mine, peer] = TcpPair();
  const QByteArray payload = Pattern(8 * 1024 * 1024);
  TWSocket socket;
  socket.AttachHandle(mine);
  socket.Send(payload.constData(), payload.size());
  // Shuts down the send side; the peer must get all 8 MiB before it sees the end.
  socket.Shutdown(1);
  bool closed = false;
  const QByteArray got = ReadUntilClosedWhilePumping(peer, closed);
  EXPECT_TRUE(closed) << "the end follows the data";
  EXPECT_TRUE(got == payload) << got.size();
  socket.Abort();
  ::close(peer);
}

TEST(ScriptedServer, WaitsForTheRequestHeadAndSendsSplitReplies) {
  ScriptedServer server;
  server.AddConnection({ScriptStep::ExpectHead(), ScriptStep::SendSplit(QByteArrayLiteral("abcdef"), {2, 4}),
                        ScriptStep::ExpectOneLine(), ScriptStep::CloseGracefully()});
  TWSocket socket;
  std::vector<QByteArray> reads;
  bool closed = false;
  socket.OnDataAvailable = [&](TWSocket* s, int) {
    char buffer[64];
    const std::int64_t n = s->Receive(buffer, sizeof buffer);
    if (n > 0) reads.emplace_back(buffer, static_cast<qsizetype>(n));
    // After the third piece the client sends QUIT, which the script's ExpectOneLine waits for
    // before closing.
    if (reads.size() == 3 && n > 0) s->SendStr(QByteArrayLiteral("QUIT\r\n"));
  };
  socket.OnSessionClosed = [&](TWSocket*, int) { closed = true; };
  // The head arrives in two pieces; nothing is answered before its end.
  socket.OnSessionConnected = [&](TWSocket* s, int) {
    // An unfinished head: ExpectHead must wait until the blank line arrives below.
    s->SendStr(QByteArrayLiteral("GET / HTTP/1.0\r\nHo"));
  };
  ConnectTo(socket, server.Port());
  PumpFor(100);
  EXPECT_TRUE(reads.empty());
  socket.SendStr(QByteArrayLiteral("st: a\r\n\r\n"));
  ASSERT_TRUE(PumpUntil([&] { return closed; }));
  // Each piece of SendSplit arrives as a read of its own: "ab", "cd", "ef".
  EXPECT_EQ(reads, (std::vector<QByteArray>{"ab", "cd", "ef"}));
  EXPECT_EQ(server.Received(0), QByteArrayLiteral("GET / HTTP/1.0\r\nHost: a\r\n\r\nQUIT\r\n"));
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_EQ(server.Failures(), "");
  // HttpResponse puts the extra headers first, then a Content-Length of 2 taken from "hi".
  EXPECT_EQ(testsupport::HttpResponse(200, "OK", "hi", {"Server: t"}),
            QByteArrayLiteral("HTTP/1.1 200 OK\r\nServer: t\r\nContent-Length: 2\r\n\r\nhi"));
}

}  // namespace
