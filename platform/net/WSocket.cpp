/*
 * Implements TWSocket, an event-driven TCP socket on Qt notifiers. Connecting races every address
 * of the target (or of a SOCKS proxy), then sets up a stack of layers (TCP, optional SOCKS, an
 * owner tunnel, TLS) one at a time before reporting the session connected. Sends write directly
 * when nothing is queued and otherwise go into a chunked queue that the write notifier drains;
 * reads call the owner's OnDataAvailable in a bounded loop, with optional SO_RCVLOWAT batching.
 * Every posted notice or callback checks m_session, which is bumped whenever a descriptor opens or
 * is released, so work left from an older connection does nothing. Guard detects a handler that
 * destroyed the socket.
 */
#include "platform/net/WSocket.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/MessageWait.h"
#include "platform/NoticeWindow.h"
#include "platform/net/SocketLayer.h"
#include "platform/net/SocksLayer.h"
#include "platform/net/SocksNegotiation.h"
#include "platform/net/TcpLayer.h"
#include "platform/net/TlsLayer.h"
#include "platform/net/TlsSession.h"

namespace platform {
namespace {

// A lookup thread may finish while the application is going away: it posts its
// result only under this lock, and only while the application that started it
// has not begun its teardown.
std::mutex g_lookupPostMutex;
// Null before the first lookup and again once the application's teardown has begun.
QCoreApplication* g_lookupPostTarget = nullptr;

void ForgetLookupPostTarget() {
  const std::lock_guard<std::mutex> lock(g_lookupPostMutex);
  g_lookupPostTarget = nullptr;
}

// The post routine is registered once for each application instance. It runs during teardown and
// clears the target, so a lookup thread that ends later posts nothing.
void KeepLookupPostTarget() {
  QCoreApplication* app = QCoreApplication::instance();
  const std::lock_guard<std::mutex> lock(g_lookupPostMutex);
  if (app == nullptr || g_lookupPostTarget == app) return;
  g_lookupPostTarget = app;
  qAddPostRoutine(ForgetLookupPostTarget);
}

// Send queue blocks; a block larger than this is not kept for reuse.
constexpr std::size_t kChunkSize = 64 * 1024;
// How long a closed socket may still spend delivering its queued data.
constexpr int kBackgroundSendMs = 30000;
// A sender faster than the handler would keep the receive loop going forever;
// after this many rounds or milliseconds the loop yields to the event loop
// (timers, user input) and the still-armed notifier brings it back.
constexpr int kMaxReadRounds = 256;
constexpr std::int64_t kMaxReadLoopMs = 50;
// Receive batching: the rate is measured over at least kBatchMeasureMs, and
// the low-water mark asks for kBatchWaitMs worth of data at that rate, as a
// power of two between the two bounds (below the lower one, any byte). After
// kBatchFlushMs without a read the mark goes back to one byte.
constexpr std::int64_t kBatchMeasureMs = 200;
constexpr std::int64_t kBatchWaitMs = 100;
constexpr int kBatchMinBytes = 16 * 1024;
constexpr int kBatchMaxBytes = 256 * 1024;
constexpr int kBatchFlushMs = 200;
// Port of a SOCKS server when SocksPort is empty.
constexpr int kDefaultSocksPort = 1080;

// The numeric address and port of a socket address of either family.
bool SplitSockAddr(const sockaddr_storage& name, QByteArray& addr, int& port) {
  // Sized for the longer IPv6 text, so IPv4 text fits as well.
  char text[INET6_ADDRSTRLEN] = {};
  if (name.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(name);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (name.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(name);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  } else {
    return false;
  }
  addr = text;
  return true;
}

// The local address is "any", or a numeric address of either family.
bool IsUsableLocalAddr(const QByteArray& localAddr) {
  QByteArray bindTo;
  return BindAddressFor(localAddr, AF_INET, bindTo) || BindAddressFor(localAddr, AF_INET6, bindTo);
}

// Port number from a decimal text or a service name; -1 when neither.
int ResolvePort(const QByteArray& text) {
  // More than five digits fails before toInt, so no conversion can overflow. For example "080"
  // gives 80, "65536" gives -1 and "0" gives 0, which Connect rejects and Listen takes as a port
  // chosen by the system.
  if (text.isEmpty() || text.contains('\0')) return -1;
  bool digits = true;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    if (text.size() > 5) return -1;
    const int value = text.toInt();
    return value <= 65535 ? value : -1;
  }
  // getservbyname returns the port in network byte order.
  if (const servent* service = ::getservbyname(text.constData(), "tcp")) return ntohs(service->s_port);
  // Minimal systems may lack /etc/services.
  if (text == "ftp") return 21;
  if (text == "http") return 80;
  return -1;
}

bool IsTcp(const QByteArray& proto) {
  return proto.compare(QByteArrayLiteral("tcp"), Qt::CaseInsensitive) == 0;
}

// Calls an event through a copy: a handler may replace or destroy the event
// member (or the whole socket) while it runs.
template <class Event, class... Args>
void Invoke(const Event& event, Args&&... args) {
  if (!event) return;
  // The copy keeps the callable alive even if the handler assigns to the member it came from.
  const Event copy = event;
  copy(std::forward<Args>(args)...);
}

[[noreturn]] void Fail(const QByteArray& what) { throw ESocketException(what.toStdString()); }

// Delivers the rest of a closed socket's queue from the event loop, then
// closes the descriptor. It owns only the descriptor and the bytes, so it can
// outlive the socket that handed them over.
class BackgroundSender : public QObject {
 public:
  // The write notifier calls Push whenever the socket can take more. The timer bounds the whole
  // delivery: after 30 s, Finish closes the descriptor whatever is left.
  BackgroundSender(int fd, QByteArray rest) : m_fd(fd), m_rest(std::move(rest)) {
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { Push(); });
    QTimer::singleShot(kBackgroundSendMs, this, [this] { Finish(); });
  }

 private:
  void Push() {
    // EINTR is retried and EAGAIN waits for the next notification. Any other error, or a zero-byte
    // send, ends delivery, and the rest is dropped when Finish closes.
    while (m_sent < m_rest.size()) {
      const ssize_t n = ::send(m_fd, m_rest.constData() + m_sent, m_rest.size() - m_sent, MSG_NOSIGNAL);
      if (n > 0) {
        m_sent += n;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        break;
      }
    }
    Finish();
  }
  void Finish() {
    // Both the notifier path and the timer reach Finish; m_fd < 0 makes the second call do
    // nothing. deleteLater is used because this may run inside the notifier's own signal.
    if (m_fd < 0) return;
    m_notifier->setEnabled(false);
    ::close(m_fd);
    m_fd = -1;
    deleteLater();
  }

  int m_fd;
  QByteArray m_rest;
  qsizetype m_sent = 0;
  QSocketNotifier* m_notifier = nullptr;
};

}  // namespace

// Zero, the lookup codes and the SOCKS and TLS ranges are checked before errno text. A code none
// of them knows gives, for example, "Unknown error #99999".
QByteArray WSocketErrorDesc(int errorCode) {
  if (errorCode == 0) return QByteArrayLiteral("No error");
  if (errorCode == kHostNotFoundError) return QByteArrayLiteral("Host not found");
  if (errorCode == kHostLookupFailedError) return QByteArrayLiteral("Host name lookup failed");
  if (errorCode == kNoAddressError) return QByteArray(kNoAddressText);
  if (IsSocksError(errorCode)) return SocksErrorText(errorCode);
  if (IsTlsError(errorCode)) return TlsErrorText(errorCode);
  // strerrordesc_np is the untranslated text, independent of the locale.
  if (const char* text = ::strerrordesc_np(errorCode)) return QByteArray(text);
  return QByteArrayLiteral("Unknown error #") + QByteArray::number(errorCode);
}

// The notifiers start without a descriptor; OpenDescriptor attaches them. The race timer reruns
// RunRace only while a race exists. The batch flush timer puts the low-water mark back to one byte
// after a quiet spell.
TWSocket::TWSocket(QObject* parent) : QObject(parent) {
  m_notices = new NoticeWindow(this);
  m_readNotifier = new QSocketNotifier(QSocketNotifier::Read, this);
  m_writeNotifier = new QSocketNotifier(QSocketNotifier::Write, this);
  m_raceTimer = new QTimer(this);
  m_raceTimer->setSingleShot(true);
  connect(m_raceTimer, &QTimer::timeout, this, [this] {
    if (m_race) RunRace();
  });
  connect(m_readNotifier, &QSocketNotifier::activated, this, [this] { OnReadable(); });
  m_batchFlush = new QTimer(this);
  m_batchFlush->setSingleShot(true);
  connect(m_batchFlush, &QTimer::timeout, this, [this] {
    SetLowWater(1);
    m_batchStartMs = 0;
  });
  connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] { OnWritable(); });
}

TWSocket::~TWSocket() {
  // Bumping m_lookup drops pending DnsLookup results, and resetting m_alive makes background
  // lookup posts find no socket.
  ++m_lookup;
  m_alive.reset();
  StopHopLookup();
  StopRace();
  if (m_fd < 0) return;
  // Queued data is still delivered, but no event fires any more.
  bool wrote = false;
  if (m_state == TSocketState::wsConnected) FlushQueue(wrote);
  // Over a layered chain, the queue is flushed only as far as the socket takes it without waiting,
  // then close_notify goes out and the descriptor closes. On raw TCP, leftover bytes go to a
  // BackgroundSender, which then owns the descriptor, so it is not closed here.
  if (!CarriesRawBytes()) {
    Top()->Shutdown();
    ReleaseDescriptor(true);
  } else if (m_state == TSocketState::wsConnected && m_queued > 0) {
    QByteArray rest;
    rest.reserve(m_queued);
    for (const Chunk& chunk : m_queue) rest.append(chunk.data.get() + chunk.begin, chunk.end - chunk.begin);
    new BackgroundSender(m_fd, std::move(rest));
    ReleaseDescriptor(false);
  } else {
    ReleaseDescriptor(true);
  }
}

void TWSocket::SetComponentOptions(unsigned options) {
  m_options = options;
  // A connected socket gets the options at once; otherwise OpenSocketFor applies them to each
  // connection attempt.
  if (m_fd >= 0 && m_state == TSocketState::wsConnected) ApplySocketOptions();
}

void TWSocket::SetSocksLevel(const QByteArray& value) {
  // Fail throws, so a rejected level leaves m_socksLevel unchanged.
  if (m_fd >= 0) Fail(QByteArrayLiteral("SOCKS level can only be changed while the socket is closed"));
  if (value != "4" && value != "4A" && value != "5")
    Fail(QByteArrayLiteral("SOCKS level must be 4, 4A or 5"));
  m_socksLevel = value;
}

// ---------------------------------------------------------------------------
// Descriptor and notifier bookkeeping

void TWSocket::OpenDescriptor(int fd, TSocketState state) {
  m_fd = fd;
  // The session bump makes notices posted for any earlier descriptor do nothing.
  ++m_session;
  m_state = state;
  m_paused = false;
  m_dataSentPosted = false;
  m_shutdownSendPending = false;
  m_endOfStream = false;
  m_receiveError = 0;
  m_readSuppressed = false;
  ForgetReceiveBatch();
  m_layers.clear();
  // Layer 0 is plain TCP, which needs no setup, so setup starts from index 1.
  m_setupLayer = 1;
  m_settingUp = false;
  PushLayer(std::make_unique<TTcpLayer>(fd));
  m_readNotifier->setSocket(fd);
  m_writeNotifier->setSocket(fd);
  UpdateReadNotifier();
  UpdateWriteNotifier();
}

void TWSocket::ReleaseDescriptor(bool closeFd) {
  // The notifiers are disabled before the close, so no event can arrive for a number that may be
  // reused. closeFd is false when a BackgroundSender now owns the descriptor.
  m_readNotifier->setEnabled(false);
  m_writeNotifier->setEnabled(false);
  if (closeFd && m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  ++m_session;
  m_state = TSocketState::wsClosed;
  ForgetReceiveBatch();
  ClearQueue();
  StopHopLookup();
  StopRace();
  m_layers.clear();
  m_setupLayer = 0;
  m_settingUp = false;
}

void TWSocket::PushLayer(std::unique_ptr<TSocketLayer> layer) {
  // Each new layer is given the current top as the layer it writes through.
  layer->SetBelow(Top());
  m_layers.push_back(std::move(layer));
}

bool TWSocket::CarriesRawBytes() const { return Top() && Top()->CarriesRawBytes(); }

void TWSocket::UpdateReadNotifier() {
  // Read events are wanted while connected or listening, or during a setup step that waits to
  // read. They are never wanted while paused, after end of stream, or while a nested handler holds
  // them off.
  const bool wanted = m_fd >= 0 && !m_paused && !m_endOfStream && !m_readSuppressed &&
                      (m_state == TSocketState::wsConnected || m_state == TSocketState::wsListening ||
                       (m_settingUp && m_setupWantsRead));
  if (m_readNotifier->isEnabled() != wanted) m_readNotifier->setEnabled(wanted);
}

void TWSocket::UpdateWriteNotifier() {
  // While a race or hop lookup runs, the attempts have notifiers of their own, so the main write
  // notifier stays off. Otherwise it is on for a plain pending connect, for queued bytes, or for a
  // setup step that waits to write.
  const bool wanted =
      m_fd >= 0 &&
      ((m_state == TSocketState::wsConnecting && !m_hopLookupPending && !m_settingUp && !m_race) ||
       (m_state == TSocketState::wsConnected && m_queued > 0) || (m_settingUp && m_setupWantsWrite));
  if (m_writeNotifier->isEnabled() != wanted) m_writeNotifier->setEnabled(wanted);
}

void TWSocket::ApplySocketOptions(int fd) {
  const int noDelay = (m_options & wsoTcpNoDelay) ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  if (m_lingerOnOff != TSocketLingerOnOff::wsLingerNoSet) {
    linger value{};
    value.l_onoff = m_lingerOnOff == TSocketLingerOnOff::wsLingerOn ? 1 : 0;
    // A negative timeout is sent as 0. wsLingerNoSet leaves the system default untouched.
    value.l_linger = m_lingerTimeout < 0 ? 0 : m_lingerTimeout;
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
  }
}

// ---------------------------------------------------------------------------
// Event delivery

template <class F>
bool TWSocket::Guard(F&& call) {
  // Returns false when the socket was destroyed during call; every caller must then return without
  // touching members. An exception goes to HandleBackgroundException only if the socket still
  // exists.
  QPointer<TWSocket> self(this);
  try {
    call();
  } catch (const std::exception& e) {
    if (!self) return false;
    HandleBackgroundException(e);
  } catch (...) {
    if (!self) return false;
    HandleBackgroundException(std::runtime_error("unknown exception"));
  }
  return !self.isNull();
}

void TWSocket::HandleBackgroundException(const std::exception& e) {
  // canClose starts true; OnBgException may clear it to keep the connection open instead of
  // aborting.
  bool canClose = true;
  {
    QPointer<TWSocket> self(this);
    try {
      Invoke(OnBgException, this, e, canClose);
    } catch (...) {
      // A failing exception handler must not take the event loop down.
    }
    if (!self) return;
  }
  if (canClose) Abort();
}

void TWSocket::FireLookupDone(int error) {
  if (error) m_lastError = error;
  Guard([&] { Invoke(OnDnsLookupDone, this, error); });
}

// ---------------------------------------------------------------------------
// Host lookup

void TWSocket::DnsLookup(const QByteArray& hostName) {
  if (hostName.isEmpty()) Fail(QByteArrayLiteral("DNS lookup: empty host name"));
  CancelLookup();
  const std::uint64_t lookup = m_lookup;
  const TAddress numeric = NumericAddress(hostName);
  // A numeric address, or a proxy that resolves names itself, needs no lookup. The result is still
  // posted, so OnDnsLookupDone always fires from the event loop and never inside DnsLookup.
  if (numeric.family != AF_UNSPEC || SocksProxyResolvesNames(m_socksServer, m_socksLevel)) {
    const QByteArray result = numeric.family != AF_UNSPEC ? numeric.text : hostName;
    m_notices->Post([this, lookup, result] {
      // A later CancelLookup or DnsLookup has bumped m_lookup, so this result is stale and
      // dropped.
      if (lookup != m_lookup) return;
      m_dnsResult = result;
      m_dnsAddresses.clear();
      FireLookupDone(0);
    });
    return;
  }
  LookupInBackground(hostName, [this, lookup](int error, std::vector<TAddress> found) {
    if (lookup != m_lookup) return;
    if (error == 0) {
      m_dnsAddresses = std::move(found);
      // The first address in connecting order becomes the result; the whole list stays for Connect
      // to reuse when m_addr names that first address.
      m_dnsResult = m_dnsAddresses.front().text;
    }
    FireLookupDone(error);
  });
}

void TWSocket::CancelLookup() { ++m_lookup; }

void TWSocket::LookupInBackground(const QByteArray& host,
                                  std::function<void(int, std::vector<TAddress>)> done) {
  // The result travels through the application object, which outlives every
  // socket; the weak token tells whether this socket still wants it.
  const std::weak_ptr<int> alive = m_alive;
  // The lookup blocks in its own thread. The result is ordered there and posted as a queued call
  // to the application object, where alive.lock() tells whether the socket still exists.
  KeepLookupPostTarget();
  // A plain thread rather than a pool's: it holds no descriptor once the lookup is over.
  std::thread([host, alive, done = std::move(done)] {
    std::vector<TAddress> found;
    const int error = LookupAddresses(host, found);
    // Posting while holding the lock means the teardown routine cannot clear the target between
    // the check and invokeMethod.
    const std::lock_guard<std::mutex> lock(g_lookupPostMutex);
    if (g_lookupPostTarget == nullptr) return;
    QMetaObject::invokeMethod(
        g_lookupPostTarget,
        [alive, done, error, ordered = OrderForConnecting(found)]() mutable {
          if (alive.lock()) done(error, std::move(ordered));
        },
        Qt::QueuedConnection);
  }).detach();
}

// ---------------------------------------------------------------------------
// Connecting, listening, attaching

void TWSocket::Connect() {
  // Every check runs before any descriptor is made, so a Fail here leaves the socket closed as it
  // was.
  if (m_fd >= 0) Fail(QByteArrayLiteral("Connect: socket already in use"));
  if (!IsTcp(m_proto)) Fail(QByteArrayLiteral("Connect: unsupported protocol ") + m_proto);
  const bool throughSocks = !m_socksServer.isEmpty();
  SocksRequest request;
  if (throughSocks) request.protocol = SocksProtocolOfLevel(m_socksLevel);
  const TAddress target = NumericAddress(m_addr);
  const bool nameForProxy = throughSocks && request.protocol == SocksProtocol::Socks4A;
  // A name rather than a numeric address is accepted only for SOCKS4A, which hands it to the
  // proxy. A name with any other level, or with no proxy, fails here.
  if (target.family == AF_UNSPEC && !(nameForProxy && !m_addr.isEmpty()))
    Fail(QByteArrayLiteral("Connect: address must be a numeric IPv4 or IPv6 address"));
  const int port = ResolvePort(m_port);
  if (port <= 0) Fail(QByteArrayLiteral("Connect: invalid port ") + m_port);

  // The first hop: the target itself (every address of its lookup), or the proxy.
  std::vector<TAddress> hop;
  std::uint16_t hopPort = static_cast<std::uint16_t>(port);
  bool resolveProxy = false;
  if (throughSocks) {
    // Through SOCKS, the request carries the target's name or numeric text; the first hop is the
    // proxy, looked up in the background when its name is not numeric.
    request.host = target.family == AF_UNSPEC ? m_addr : target.text;
    request.port = static_cast<std::uint16_t>(port);
    request.usercode = m_socksUsercode;
    request.password = m_socksPassword;
    request.authenticate = m_socksAuthentication == TSocksAuthentication::socksAuthenticateUsercode;
    if (const int error = CheckSocksRequest(request)) {
      m_lastError = error;
      Fail(QByteArrayLiteral("Connect: ") + SocksErrorText(error));
    }
    const int proxyPort = m_socksPort.isEmpty() ? kDefaultSocksPort : ResolvePort(m_socksPort);
    if (proxyPort <= 0) Fail(QByteArrayLiteral("Connect: invalid SOCKS port ") + m_socksPort);
    hopPort = static_cast<std::uint16_t>(proxyPort);
    const TAddress proxy = NumericAddress(m_socksServer);
    resolveProxy = proxy.family == AF_UNSPEC;
    if (!resolveProxy) hop.push_back(proxy);
  } else if (!m_dnsAddresses.empty() && m_dnsAddresses.front().text == target.text) {
    hop = m_dnsAddresses;
  } else {
    hop.push_back(target);
  }
  if (!IsUsableLocalAddr(m_localAddr))
    Fail(QByteArrayLiteral("Connect: local address must be a numeric IPv4 or IPv6 address"));

  // A stand-in descriptor until an attempt wins: the layers are built on its
  // number. Its family does not matter, so a system without one still works.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    m_lastError = errno;
    Fail(QByteArrayLiteral("Connect: ") + WSocketErrorDesc(m_lastError));
  }
  OpenDescriptor(fd, TSocketState::wsOpened);
  // The chain above TCP: SOCKS to reach the target through the proxy, the
  // owner's tunnel, then TLS.
  if (throughSocks) {
    auto socks = std::make_unique<TSocksLayer>(request);
    socks->onBelowConnected = [this](int error) { Invoke(OnSocksConnected, this, error); };
    socks->onSetupFailed = [this](int code, const QByteArray& text) {
      Invoke(OnSocksError, this, code, text);
    };
    PushLayer(std::move(socks));
  }
  if (m_makeTunnel) PushLayer(m_makeTunnel());
  if (m_tls) PushLayer(std::make_unique<TTlsLayer>(m_fd, m_tlsHostName.isEmpty() ? m_addr : m_tlsHostName));
  // The layers start up later in AdvanceSetup, once a TCP attempt has won.
  m_state = TSocketState::wsConnecting;
  if (resolveProxy) {
    StartHopLookup(m_socksServer, hopPort);
    return;
  }
  // A race that fails before it waits for anything (no address of the local
  // address's family, no route) fails the call, as a connect(2) error did.
  m_raceInConnect = true;
  m_raceFailedInConnect = 0;
  StartRace(std::move(hop), hopPort);
  m_raceInConnect = false;
  if (const int error = m_raceFailedInConnect) {
    ReleaseDescriptor(true);
    m_lastError = error;
    Fail(QByteArrayLiteral("Connect: ") + WSocketErrorDesc(error));
  }
}

// ---------------------------------------------------------------------------
// The connection race

int TWSocket::OpenSocketFor(int family) {
  QByteArray bindTo;
  // A local address that does not fit this family gives EAFNOSUPPORT without creating a socket.
  if (!BindAddressFor(m_localAddr, family, bindTo)) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ApplySocketOptions(fd);
  sockaddr_storage local{};
  socklen_t length = 0;
  if (!bindTo.isEmpty() && (!ToSockAddr(TAddress{family, bindTo}, 0, local, length) ||
                            ::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0)) {
    // errno is saved across close() so the caller reports the bind failure itself.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void TWSocket::StartRace(std::vector<TAddress> addresses, std::uint16_t port) {
  StopRace();
  m_raceAddresses = std::move(addresses);
  m_racePort = port;
  // Attempts refer to m_raceAddresses by index, so the list must not change while the race runs.
  m_race = std::make_unique<TConnectionRace>(m_raceAddresses.size());
  m_raceClock.start();
  // A race now exists, so this turns the main write notifier off.
  UpdateWriteNotifier();
  RunRace();
}

void TWSocket::RunRace() {
  while (m_race) {
    // Start opens one more attempt and loops. Wait arms the timer for the race's next deadline, or
    // arms nothing when atMs is negative and only the attempts' notifiers can move the race.
    // Connected and AllFailed end it.
    const TRaceStep step = m_race->Next(m_raceClock.elapsed());
    switch (step.kind) {
      case TRaceStep::TKind::Start:
        StartAttempt(step.address);
        break;
      case TRaceStep::TKind::Wait:
        if (step.atMs >= 0)
          m_raceTimer->start(static_cast<int>(std::max<std::int64_t>(0, step.atMs - m_raceClock.elapsed())));
        return;
      case TRaceStep::TKind::Connected: {
        auto winner = std::find_if(m_attempts.begin(), m_attempts.end(),
                                   [&](const Attempt& each) { return each.address == step.address; });
        const int fd = winner != m_attempts.end() ? winner->fd : -1;
        // The winner's fd is taken out before StopRace, so CloseAttempt does not close it.
        if (winner != m_attempts.end()) winner->fd = -1;
        StopRace();
        // The winner takes the stand-in's number, which the layers hold.
        const int moved = fd < 0 ? -1 : ::dup2(fd, m_fd);
        const int error = moved < 0 ? (fd < 0 ? EBADF : errno) : 0;
        if (fd >= 0) ::close(fd);
        FinishConnect(error);
        return;
      }
      case TRaceStep::TKind::AllFailed: {
        // When the race recorded no error, for example an empty address list, EAFNOSUPPORT is
        // reported.
        const int error = m_race->LastError() ? m_race->LastError() : EAFNOSUPPORT;
        StopRace();
        if (m_raceInConnect) {
          m_raceFailedInConnect = error;
        } else {
          FinishConnect(error);
        }
        return;
      }
    }
  }
}

void TWSocket::StartAttempt(std::size_t address) {
  sockaddr_storage peer{};
  socklen_t length = 0;
  const TAddress& to = m_raceAddresses[address];
  const int fd = OpenSocketFor(to.family);
  if (fd < 0 || !ToSockAddr(to, m_racePort, peer, length)) {
    const int error = fd < 0 ? errno : EINVAL;
    if (fd >= 0) ::close(fd);
    m_race->AttemptFailed(address, error);
    return;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), length);
  } while (rc != 0 && errno == EINTR);
  const int error = rc == 0 ? 0 : errno;
  // EINPROGRESS, immediate success and ECONNREFUSED all become attempts. Refusal and success are
  // then reported through the posted notice, like results found later.
  if (error != 0 && error != EINPROGRESS && error != ECONNREFUSED) {
    ::close(fd);
    m_race->AttemptFailed(address, error);
    return;
  }
  Attempt attempt;
  attempt.address = address;
  attempt.fd = fd;
  if (error == EINPROGRESS) {
    attempt.notifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(attempt.notifier, &QSocketNotifier::activated, this, [this, address, fd] {
      int result = 0;
      socklen_t size = sizeof result;
      // SO_ERROR holds the attempt's outcome once the socket turns writable: 0 means connected.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) result = errno;
      AttemptEnded(address, result);
    });
  } else {
    // A result known at once (loopback) is reported like one found later, so
    // callers see one outcome whatever the timing.
    const std::uint64_t session = m_session;
    m_notices->Post([this, session, address, error] {
      if (session == m_session) AttemptEnded(address, error);
    });
  }
  m_attempts.push_back(attempt);
}

void TWSocket::AttemptEnded(std::size_t address, int error) {
  // A notification arriving after the race ended is ignored.
  if (!m_race) return;
  if (error == 0) {
    m_race->AttemptConnected(address);
  } else {
    CloseAttempt(address);
    m_race->AttemptFailed(address, error);
  }
  RunRace();
}

void TWSocket::CloseAttempt(std::size_t address) {
  for (auto each = m_attempts.begin(); each != m_attempts.end(); ++each) {
    if (each->address != address) continue;
    if (each->notifier != nullptr) {
      each->notifier->setEnabled(false);
      // deleteLater because this can run inside that notifier's own signal.
      each->notifier->deleteLater();
    }
    if (each->fd >= 0) ::close(each->fd);
    m_attempts.erase(each);
    return;
  }
}

void TWSocket::StopRace() {
  while (!m_attempts.empty()) CloseAttempt(m_attempts.front().address);
  m_race.reset();
  if (m_raceTimer != nullptr) m_raceTimer->stop();
}

// On success, the layers start up. On failure, the layer callback is copied out before
// ReleaseDescriptor destroys the layers, and the descriptor is released before any handler runs,
// so a handler may connect again. Layer 1 (SOCKS, when present) hears first; OnSessionConnected
// and then OnSessionClosed follow unless a handler started a new session.
void TWSocket::FinishConnect(int error) {
  if (error == 0) {
    AdvanceSetup();
    return;
  }
  m_lastError = error;
  // The layer above TCP hears first that the connection under it failed.
  std::function<void(int)> belowConnected;
  if (m_layers.size() > 1) belowConnected = m_layers[1]->onBelowConnected;
  ReleaseDescriptor(true);
  const std::uint64_t session = m_session;
  if (belowConnected) {
    if (!Guard([&] { belowConnected(error); })) return;
    if (session != m_session) return;
  }
  ReportConnectFailure(error);
}

void TWSocket::AdvanceSetup() {
  // Each layer's first pass fires its onBelowConnected. Setup then returns Done (go to the next
  // layer), Failed, WantRead, WantWrite, or another value that waits on both. While m_settingUp is
  // set, OnReadable and OnWritable call back here.
  while (m_setupLayer < m_layers.size()) {
    TSocketLayer& layer = *m_layers[m_setupLayer];
    if (!m_settingUp) {
      // The layer begins: the layers below it carry bytes now.
      m_settingUp = true;
      m_setupWantsRead = m_setupWantsWrite = false;
      // While a layer that ShowsSocksState sets up, the state reads wsSocksConnected; otherwise it
      // stays wsConnecting.
      m_state = layer.ShowsSocksState() ? TSocketState::wsSocksConnected : TSocketState::wsConnecting;
      UpdateReadNotifier();
      UpdateWriteNotifier();
      const std::function<void(int)> belowConnected = layer.onBelowConnected;
      if (belowConnected) {
        const std::uint64_t session = m_session;
        if (!Guard([&] { belowConnected(0); })) return;
        if (session != m_session) return;
      }
    }
    const TSocketLayer::TSetup step = layer.Setup();
    if (step == TSocketLayer::TSetup::Failed) {
      FailSetup(layer);
      return;
    }
    if (step != TSocketLayer::TSetup::Done) {
      // WantRead enables only read, WantWrite only write, and any other waiting value enables
      // both.
      m_setupWantsRead = step != TSocketLayer::TSetup::WantWrite;
      m_setupWantsWrite = step != TSocketLayer::TSetup::WantRead;
      UpdateReadNotifier();
      UpdateWriteNotifier();
      return;
    }
    m_settingUp = false;
    ++m_setupLayer;
  }
  m_state = TSocketState::wsConnected;
  UpdateReadNotifier();
  UpdateWriteNotifier();
  const std::uint64_t session = m_session;
  if (!Guard([&] { Invoke(OnSessionConnected, this, 0); })) return;
  // Bytes that came with the last handshake message wait inside a layer.
  if (session == m_session) ScheduleLayerRead();
}

void TWSocket::FailSetup(TSocketLayer& layer) {
  // Code, text and callback are copied before ReleaseDescriptor clears m_layers and destroys the
  // layer.
  const int code = layer.Error();
  const QByteArray text = layer.ErrorText();
  const std::function<void(int, const QByteArray&)> failed = layer.onSetupFailed;
  m_lastError = code;
  ReleaseDescriptor(true);
  const std::uint64_t session = m_session;
  if (failed) {
    if (!Guard([&] { failed(code, text); })) return;
    if (session != m_session) return;
  }
  ReportConnectFailure(code);
}

void TWSocket::ReportConnectFailure(int error) {
  const std::uint64_t session = m_session;
  // OnSessionConnected carries the error first, then OnSessionClosed, so an owner sees the failed
  // connect in both places.
  if (!Guard([&] { Invoke(OnSessionConnected, this, error); })) return;
  // The handler may already have started another connection.
  if (session != m_session) return;
  Guard([&] { Invoke(OnSessionClosed, this, error); });
}

// ---------------------------------------------------------------------------
// The first hop by name

void TWSocket::StartHopLookup(const QByteArray& host, std::uint16_t port) {
  const std::uint64_t session = m_session;
  m_hopLookupPending = true;
  UpdateWriteNotifier();
  LookupInBackground(host, [this, session, port](int error, std::vector<TAddress> found) {
    // m_hopLookupPending goes false through StopHopLookup, which cancels the result.
    if (session != m_session || !m_hopLookupPending) return;
    m_hopLookupPending = false;
    if (error != 0) {
      FinishConnect(error);
      return;
    }
    StartRace(std::move(found), port);
  });
}

void TWSocket::StopHopLookup() { m_hopLookupPending = false; }

// ---------------------------------------------------------------------------
// TLS on a connected chain

void TWSocket::StartTls() {
  if (m_fd < 0 || m_state != TSocketState::wsConnected || !CarriesRawBytes())
    Fail(QByteArrayLiteral("StartTls: socket not connected or already secured"));
  // The new TLS layer becomes the only one left to set up. When its handshake ends, AdvanceSetup
  // fires OnSessionConnected a second time.
  PushLayer(std::make_unique<TTlsLayer>(m_fd, m_tlsHostName.isEmpty() ? m_addr : m_tlsHostName));
  m_setupLayer = m_layers.size() - 1;
  m_settingUp = false;
  AdvanceSetup();
}

ssize_t TWSocket::SendSome(const char* data, std::size_t len) { return Top()->Send(data, len); }

void TWSocket::ScheduleLayerRead() {
  // Bytes held inside a layer never wake the read notifier, so a notice calls OnReadable;
  // m_layerReadPosted keeps at most one such notice waiting.
  if (m_layerReadPosted || m_paused || m_endOfStream || !Top() || !Top()->HasPending()) return;
  m_layerReadPosted = true;
  const std::uint64_t session = m_session;
  m_notices->Post([this, session] {
    m_layerReadPosted = false;
    if (session == m_session) OnReadable();
  });
}

void TWSocket::Listen() {
  if (m_fd >= 0) Fail(QByteArrayLiteral("Listen: socket already in use"));
  if (!IsTcp(m_proto)) Fail(QByteArrayLiteral("Listen: unsupported protocol ") + m_proto);
  if (!m_socksServer.isEmpty()) Fail(QByteArrayLiteral("Listen: not possible through a SOCKS server"));
  // An empty address listens on every IPv4 interface, and an empty port lets the system choose
  // one. The first ToSockAddr, with port 0, checks the address before the port is checked.
  const TAddress addr = NumericAddress(m_addr.isEmpty() ? QByteArrayLiteral("0.0.0.0") : m_addr);
  const int port = ResolvePort(m_port.isEmpty() ? QByteArrayLiteral("0") : m_port);
  sockaddr_storage local{};
  socklen_t localLength = 0;
  if (!ToSockAddr(addr, 0, local, localLength))
    Fail(QByteArrayLiteral("Listen: address must be a numeric IPv4 or IPv6 address"));
  if (port < 0) Fail(QByteArrayLiteral("Listen: invalid port ") + m_port);
  ToSockAddr(addr, static_cast<std::uint16_t>(port), local, localLength);

  const int fd = ::socket(addr.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    m_lastError = errno;
    Fail(QByteArrayLiteral("Listen: ") + WSocketErrorDesc(m_lastError));
  }
  // Lets a port in TIME_WAIT be reused; a port another socket listens on stays taken.
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), localLength) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    m_lastError = errno;
    ::close(fd);
    Fail(QByteArrayLiteral("Listen: ") + WSocketErrorDesc(m_lastError));
  }
  OpenDescriptor(fd, TSocketState::wsListening);
}

int TWSocket::Accept() {
  if (m_fd < 0 || m_state != TSocketState::wsListening) {
    m_lastError = EINVAL;
    return -1;
  }
  int fd;
  do {
    // accept4 gives the new descriptor non-blocking and close-on-exec at once. The caller owns it,
    // typically to AttachHandle it to another socket.
    fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) m_lastError = errno;
  return fd;
}

void TWSocket::AttachHandle(int fd) {
  if (fd < 0) Fail(QByteArrayLiteral("AttachHandle: invalid handle"));
  // An open socket is aborted first, which fires OnSessionClosed. The attached descriptor is then
  // treated as connected raw TCP.
  if (m_fd >= 0) Abort();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  OpenDescriptor(fd, TSocketState::wsConnected);
  ApplySocketOptions();
}

bool TWSocket::GetSockName(QByteArray& addr, int& port) const {
  sockaddr_storage name{};
  socklen_t length = sizeof name;
  if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&name), &length) != 0) return false;
  return SplitSockAddr(name, addr, port);
}

bool TWSocket::GetPeerName(QByteArray& addr, int& port) const {
  sockaddr_storage name{};
  socklen_t length = sizeof name;
  if (m_fd < 0 || ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&name), &length) != 0) return false;
  return SplitSockAddr(name, addr, port);
}

// ---------------------------------------------------------------------------
// Sending

void TWSocket::Enqueue(const char* data, std::size_t len) {
  // The last chunk's free room fills first, then one new chunk takes all the rest. For example,
  // 1000 bytes free and 70000 to queue puts 1000 into the last chunk and 69000 into a new chunk of
  // capacity 69000, since that exceeds 64 KiB.
  if (len == 0) return;
  m_queued += static_cast<std::int64_t>(len);
  if (!m_queue.empty()) {
    Chunk& last = m_queue.back();
    const std::size_t room = last.capacity - last.end;
    const std::size_t part = room < len ? room : len;
    std::memcpy(last.data.get() + last.end, data, part);
    last.end += part;
    data += part;
    len -= part;
    if (len == 0) return;
  }
  Chunk chunk;
  // The spare chunk is reused only when it can hold the whole remainder.
  if (m_spare.data && m_spare.capacity >= len) {
    chunk = std::move(m_spare);
    m_spare = Chunk();
  } else {
    chunk.capacity = len > kChunkSize ? len : kChunkSize;
    chunk.data.reset(new char[chunk.capacity]);
  }
  chunk.begin = 0;
  chunk.end = len;
  std::memcpy(chunk.data.get(), data, len);
  m_queue.push_back(std::move(chunk));
}

void TWSocket::ClearQueue() {
  while (!m_queue.empty()) {
    // At most one spare is kept, and only a standard-size one; larger chunks are freed.
    if (!m_spare.data && m_queue.front().capacity == kChunkSize) m_spare = std::move(m_queue.front());
    m_queue.pop_front();
  }
  m_queued = 0;
}

// Returns 0 when the queue empties or the socket is full, otherwise the errno of the failed send.
// wrote becomes true once any byte went out.
int TWSocket::FlushQueue(bool& wrote) {
  while (!m_queue.empty()) {
    Chunk& front = m_queue.front();
    const std::size_t want = front.end - front.begin;
    const ssize_t n = SendSome(front.data.get() + front.begin, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return errno;
    }
    wrote = wrote || n > 0;
    front.begin += static_cast<std::size_t>(n);
    m_queued -= n;
    if (front.begin == front.end) {
      if (!m_spare.data && front.capacity == kChunkSize) m_spare = std::move(front);
      m_queue.pop_front();
    }
    // A short write means the system buffer is full: wait for the notifier.
    if (static_cast<std::size_t>(n) < want) return 0;
  }
  return 0;
}

// Returns len even when some of it was only queued, or -1 with ENOTCONN or a send error. A
// negative len counts as zero.
std::int64_t TWSocket::Send(const void* data, std::int64_t len) {
  if (m_fd < 0 || m_state != TSocketState::wsConnected || m_endOfStream) {
    m_lastError = ENOTCONN;
    return -1;
  }
  if (len < 0) len = 0;
  const char* bytes = static_cast<const char*>(data);
  std::size_t rest = static_cast<std::size_t>(len);
  bool wrote = false;
  int error = 0;
  if (m_queued == 0) {
    // Nothing waits: write straight from the caller's buffer, queue only the rest.
    while (rest > 0) {
      const ssize_t n = SendSome(bytes, rest);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
        break;
      }
      wrote = true;
      bytes += n;
      rest -= static_cast<std::size_t>(n);
    }
    // After a hard error nothing more is queued, and FailSend clears the queue anyway.
    if (!error) Enqueue(bytes, rest);
  } else {
    Enqueue(bytes, rest);
    error = FlushQueue(wrote);
  }
  if (error) {
    FailSend(error);
    return -1;
  }
  // A send-side shutdown requested while bytes were queued happens only once the queue is empty.
  if (m_queued == 0) {
    if (m_shutdownSendPending) {
      m_shutdownSendPending = false;
      ::shutdown(m_fd, SHUT_WR);
    }
    if (wrote) PostDataSent();
  }
  UpdateWriteNotifier();
  return len;
}

std::int64_t TWSocket::SendStr(const QByteArray& text) { return Send(text.constData(), text.size()); }

void TWSocket::BufferForSend(const void* data, std::int64_t len) {
  // Queues only: no write is attempted here and the write notifier is left as it was.
  if (len > 0) Enqueue(static_cast<const char*>(data), static_cast<std::size_t>(len));
}

void TWSocket::PostDataSent() {
  // Repeated sends share one pending OnDataSent notice.
  if (m_dataSentPosted) return;
  m_dataSentPosted = true;
  const std::uint64_t session = m_session;
  m_notices->Post([this, session] {
    if (session != m_session) return;
    m_dataSentPosted = false;
    // More data may have been queued since; the notifier reports that drain.
    if (m_queued > 0) return;
    Guard([&] { Invoke(OnDataSent, this, 0); });
  });
}

void TWSocket::FailSend(int error) {
  m_lastError = error;
  ClearQueue();
  UpdateWriteNotifier();
  // Called from inside Send: the events follow from the event loop.
  const std::uint64_t session = m_session;
  // Events from inside Send would reach handlers in the middle of the caller's call, so OnError
  // and the session end are posted.
  m_notices->Post([this, session, error] {
    if (session != m_session) return;
    if (!Guard([&] { Invoke(OnError, this); })) return;
    if (session == m_session) EndSession(error, false);
  });
}

void TWSocket::OnWritable() {
  if (m_fd < 0) return;
  // One notifier serves three roles: a setup step, a plain connect's completion, and draining the
  // queue.
  if (m_settingUp) {
    AdvanceSetup();
    return;
  }
  if (m_state == TSocketState::wsConnecting) {
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR gives the result of a connect that was waiting: 0 means the TCP connection is up.
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    m_writeNotifier->setEnabled(false);
    FinishConnect(error);
    return;
  }
  if (m_state != TSocketState::wsConnected) {
    UpdateWriteNotifier();
    return;
  }
  bool wrote = false;
  const int error = FlushQueue(wrote);
  if (error) {
    m_lastError = error;
    ClearQueue();
    const std::uint64_t session = m_session;
    if (!Guard([&] { Invoke(OnError, this); })) return;
    if (session == m_session) EndSession(error, false);
    return;
  }
  UpdateWriteNotifier();
  if (m_queued > 0) return;
  if (m_shutdownSendPending) {
    m_shutdownSendPending = false;
    ::shutdown(m_fd, SHUT_WR);
  }
  Guard([&] { Invoke(OnDataSent, this, 0); });
}

// ---------------------------------------------------------------------------
// Receiving

std::int64_t TWSocket::Receive(void* buffer, std::int64_t size) {
  if (m_fd < 0 || m_state != TSocketState::wsConnected) {
    m_lastError = ENOTCONN;
    return -1;
  }
  // A size of zero or less returns 0 without reading.
  if (size <= 0) return 0;
  iovec part{buffer, static_cast<std::size_t>(size)};
  return ReceiveParts(&part, 1, size);
}

std::int64_t TWSocket::ReceiveV(const iovec* parts, int count) {
  if (m_fd < 0) {
    // A double without a descriptor only knows Receive.
    std::int64_t total = 0;
    for (int i = 0; i < count; ++i) {
      const auto size = static_cast<std::int64_t>(parts[i].iov_len);
      if (size == 0) continue;
      const std::int64_t n = Receive(parts[i].iov_base, size);
      if (n <= 0) return total > 0 ? total : n;
      total += n;
      if (n < size) break;
    }
    return total;
  }
  if (m_state != TSocketState::wsConnected) {
    m_lastError = ENOTCONN;
    return -1;
  }
  std::int64_t want = 0;
  for (int i = 0; i < count; ++i) want += static_cast<std::int64_t>(parts[i].iov_len);
  // A zero total length returns 0 without reading.
  if (want <= 0) return 0;
  return ReceiveParts(const_cast<iovec*>(parts), count, want);
}

void TWSocket::SetReceiveBatching(bool on) {
  m_batching = on;
  m_batchStartMs = 0;
  if (!on) {
    m_batchFlush->stop();
    SetLowWater(1);
  }
}

void TWSocket::ForgetReceiveBatch() {
  m_lowWater = 1;
  m_batchStartMs = 0;
  m_batchFlush->stop();
}

void TWSocket::SetLowWater(int bytes) {
  if (bytes == m_lowWater || m_fd < 0) return;
  // m_lowWater changes only when setsockopt succeeds, so it always matches the kernel's mark.
  if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) m_lowWater = bytes;
}

void TWSocket::UpdateReceiveBatch() {
  const std::int64_t now = TickCountMs();
  if (m_batchStartMs == 0) {
    m_batchStartMs = now;
    m_batchBytes = 0;
  } else if (now - m_batchStartMs >= kBatchMeasureMs) {
    // perWait is the byte count expected in kBatchWaitMs at the measured rate. For example, 500000
    // bytes in 250 ms gives 200000, and the mark doubles from 16384 to 131072, since 262144 would
    // exceed it. 4000000 bytes in 200 ms reaches the 256 KiB cap; under 16384 gives a mark of one
    // byte.
    const std::int64_t perWait = m_batchBytes * kBatchWaitMs / (now - m_batchStartMs);
    int mark = 1;
    if (perWait >= kBatchMinBytes) {
      mark = kBatchMinBytes;
      while (mark < kBatchMaxBytes && mark * 2 <= perWait) mark *= 2;
    }
    SetLowWater(mark);
    m_batchStartMs = now;
    m_batchBytes = 0;
  }
  // Restarted after every read while a mark above one byte is set: 200 ms with no read drops it to
  // one byte, so the tail of a transfer is not held back.
  if (m_lowWater > 1) m_batchFlush->start(kBatchFlushMs);
}

std::int64_t TWSocket::ReceiveToPipe(int pipeFd, std::int64_t size) {
  if (m_fd < 0 || !CarriesRawBytes()) {
    m_lastError = EOPNOTSUPP;
    return -1;
  }
  if (m_state != TSocketState::wsConnected) {
    m_lastError = ENOTCONN;
    return -1;
  }
  if (size <= 0) return 0;
  // splice moves bytes from the socket into a pipe without copying them in user space. This works
  // only on raw TCP, since layers must decode what they carry. EINVAL and ENOSYS become
  // EOPNOTSUPP, which leaves the socket as it was.
  return ReceiveBy(
      [&] {
        const ssize_t n =
            ::splice(m_fd, nullptr, pipeFd, nullptr, static_cast<size_t>(size), SPLICE_F_NONBLOCK);
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) errno = EOPNOTSUPP;
        return n;
      },
      size);
}

std::int64_t TWSocket::ReceiveParts(iovec* parts, int count, std::int64_t want) {
  TSocketLayer* top = Top();
  return ReceiveBy(
      [&]() -> ssize_t {
        const ssize_t n = top->Receive(parts, count);
        // The end came behind the data, where no readable event would say so.
        if (n > 0 && top->EndedBehindData()) MarkEndOfStream(0);
        return n;
      },
      want);
}

// m_tookData and m_drained drive OnReadable's loop: a short read means nothing more waits, so the
// loop stops there. A zero return is the peer's orderly end.
std::int64_t TWSocket::ReceiveBy(const std::function<ssize_t()>& call, std::int64_t want) {
  for (;;) {
    const ssize_t n = call();
    if (n > 0) {
      m_tookData = true;
      m_batchBytes += n;
      if (n < want) m_drained = true;
      return n;
    }
    if (n == 0) {
      MarkEndOfStream(0);
      return 0;
    }
    const int error = errno;
    if (error == EINTR) continue;
    m_lastError = error;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      m_drained = true;
    } else if (error != EOPNOTSUPP) {
      // EOPNOTSUPP: that way of receiving does not suit this socket, which stays as it was.
      MarkEndOfStream(error);
    }
    return -1;
  }
}

void TWSocket::MarkEndOfStream(int error) {
  // Only the first end counts. Error 0 is an orderly end, after which EndSession flushes.
  if (m_endOfStream) return;
  m_endOfStream = true;
  m_receiveError = error;
  UpdateReadNotifier();
  // Inside a read notification the loop ends the session once the handler
  // returns; otherwise a notice does it.
  if (m_inReadHandler) return;
  const std::uint64_t session = m_session;
  m_notices->Post([this, session] {
    if (session == m_session) EndSession(m_receiveError, m_receiveError == 0);
  });
}

void TWSocket::OnReadable() {
  if (m_fd < 0) return;
  if (m_settingUp) {
    AdvanceSetup();
    return;
  }
  // Read events stay disabled until the outer handler returns, and then they are enabled again.
  if (m_inReadHandler) {
    // A handler runs a nested event loop: hold notifications until it returns
    // instead of re-entering it.
    m_readSuppressed = true;
    UpdateReadNotifier();
    return;
  }
  const std::uint64_t session = m_session;
  if (m_state == TSocketState::wsListening) {
    m_inReadHandler = true;
    // For a listening socket, OnDataAvailable becomes OnSessionAvailable, whose handler calls
    // Accept.
    if (!Guard([&] { Invoke(OnSessionAvailable, this, 0); })) return;
    m_inReadHandler = false;
    if (session == m_session && m_readSuppressed) {
      m_readSuppressed = false;
      UpdateReadNotifier();
    }
    return;
  }
  if (m_state != TSocketState::wsConnected || m_paused || m_endOfStream) return;

  if (!OnDataAvailable) {
    // Nobody reads: drop what arrived so that the notifier does not spin.
    char scratch[16384];
    // At most 64 reads of 16 KiB, so up to 1 MiB per notification; a short read ends it early.
    for (int i = 0; i < 64; ++i) {
      iovec part{scratch, sizeof scratch};
      m_inReadHandler = true;
      const std::int64_t n = ReceiveParts(&part, 1, sizeof scratch);
      m_inReadHandler = false;
      if (m_endOfStream) {
        EndSession(m_receiveError, m_receiveError == 0);
        return;
      }
      if (n < static_cast<std::int64_t>(sizeof scratch)) break;
    }
    return;
  }

  m_inReadHandler = true;
  const std::int64_t started = TickCountMs();
  for (int round = 1;; ++round) {
    m_tookData = false;
    m_drained = false;
    if (!Guard([&] { Invoke(OnDataAvailable, this, 0); })) return;
    if (session != m_session) break;
    if (m_endOfStream) break;
    // A handler that read nothing and found nothing drained would leave the notifier spinning; a
    // one-byte peek tells an idle socket from a closed one.
    if (!m_tookData && !m_drained) {
      // The handler read nothing: see whether the peer has gone, without taking a byte from it.
      TSocketLayer* top = Top();
      switch (top->Peek()) {
        case TSocketLayer::TPeek::Ended:
          MarkEndOfStream(0);
          break;
        case TSocketLayer::TPeek::Failed:
          MarkEndOfStream(top->Error());
          break;
        default:
          break;
      }
      break;
    }
    // The loop goes round again only when the handler took data, the socket is not drained, no
    // option, pause or missing handler stops it, and the round and time limits allow.
    if ((m_options & wsoNoReceiveLoop) || m_paused || m_drained || !OnDataAvailable) break;
    if (round >= kMaxReadRounds || TickCountMs() - started >= kMaxReadLoopMs) break;
  }
  m_inReadHandler = false;
  if (session != m_session) return;
  if (m_endOfStream) {
    EndSession(m_receiveError, m_receiveError == 0);
    return;
  }
  if (m_readSuppressed) {
    m_readSuppressed = false;
    UpdateReadNotifier();
  }
  // Batching is measured once for each notification, after the loop.
  if (m_batching) UpdateReceiveBatch();
  ScheduleLayerRead();
}

// ---------------------------------------------------------------------------
// Closing

void TWSocket::EndSession(int error, bool flush) {
  if (m_fd < 0) return;
  bool handedOver = false;
  // Over layers, only one non-waiting flush is tried, and close_notify goes out only when
  // flushing. On raw TCP, bytes still queued after a flush that would wait go to a
  // BackgroundSender; after a send error they are dropped.
  if (!CarriesRawBytes()) {
    // What a layer still has to say goes out now or not at all.
    bool wrote = false;
    if (flush && m_state == TSocketState::wsConnected && m_queued > 0) FlushQueue(wrote);
    if (flush) Top()->Shutdown();
  } else if (flush && m_state == TSocketState::wsConnected && m_queued > 0) {
    bool wrote = false;
    if (FlushQueue(wrote) == 0 && m_queued > 0) {
      QByteArray rest;
      rest.reserve(m_queued);
      for (const Chunk& chunk : m_queue) rest.append(chunk.data.get() + chunk.begin, chunk.end - chunk.begin);
      m_readNotifier->setEnabled(false);
      m_writeNotifier->setEnabled(false);
      new BackgroundSender(m_fd, std::move(rest));
      handedOver = true;
    }
  }
  // The descriptor is released before OnSessionClosed runs, so the handler may connect this socket
  // again.
  ReleaseDescriptor(!handedOver);
  m_inReadHandler = false;
  if (error) m_lastError = error;
  Guard([&] { Invoke(OnSessionClosed, this, error); });
}

void TWSocket::Close() { EndSession(0, true); }

// Posted, so it works from inside a handler; a session replaced in between is left alone.
void TWSocket::DeferredClose() {
  const std::uint64_t session = m_session;
  m_notices->Post([this, session] {
    if (session == m_session) Close();
  });
}

void TWSocket::DetachEvents() {
  OnDnsLookupDone = nullptr;
  OnSessionConnected = nullptr;
  OnSessionAvailable = nullptr;
  OnDataAvailable = nullptr;
  OnDataSent = nullptr;
  OnSessionClosed = nullptr;
  OnError = nullptr;
  OnSocksError = nullptr;
  OnSocksConnected = nullptr;
  OnBgException = nullptr;
}

void TWSocket::Abort() {
  // Unlike Close, pending lookups are cancelled and queued bytes are dropped instead of flushed.
  CancelLookup();
  EndSession(0, false);
}

void TWSocket::Shutdown(int how) {
  if (m_fd < 0) return;
  // how is 0 for the receive side, 1 for the send side and 2 for both.
  if (how == 0 || how == 2) ::shutdown(m_fd, SHUT_RD);
  if (how == 1 || how == 2) {
    // Queued bytes go first; the send side closes once they are out.
    if (m_queued > 0) {
      m_shutdownSendPending = true;
    } else {
      ::shutdown(m_fd, SHUT_WR);
    }
  }
}

void TWSocket::Pause() {
  m_paused = true;
  UpdateReadNotifier();
}

void TWSocket::Resume() {
  m_paused = false;
  UpdateReadNotifier();
  // Bytes already inside a layer get no read event, so a notice delivers them.
  ScheduleLayerRead();
}

void TWSocket::PumpMessages() { ProcessAllPending(); }

}  // namespace platform
