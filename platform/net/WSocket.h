// platform/net: the network stack. TWSocket (this header) over its layers
// (TCP, SOCKS, TLS, an HTTP proxy's tunnel from http/), the address lookup and
// the race of addresses, splice and the offset writer. It uses Qt Core and the
// platform core only; the protocol clients build on it.
#pragma once

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <QElapsedTimer>

#include <sys/types.h>

#include "platform/net/AddressList.h"

class QSocketNotifier;
class QTimer;
struct iovec;
struct sockaddr_in;

namespace platform {

class NoticeWindow;
class TSocketLayer;

enum class TSocketState {
  wsInvalidState,
  wsOpened,
  wsBound,
  wsConnecting,
  wsSocksConnected,
  wsConnected,
  wsAccepting,
  wsListening,
  wsClosed
};
enum TWSocketOption : unsigned { wsoNoOptions = 0, wsoNoReceiveLoop = 1, wsoTcpNoDelay = 2 };
enum class TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };
enum class TSocksAuthentication { socksNoAuthentication, socksAuthenticateUsercode };

class ESocketException : public std::runtime_error {
  using runtime_error::runtime_error;
};

// Error codes of host lookups. They lie outside the errno range, so every
// code a socket reports is either an errno value or one of these.
constexpr int kHostNotFoundError = 11001;
constexpr int kHostLookupFailedError = 11002;

// Short English text for an errno value (or one of the lookup codes above),
// e.g. "Connection refused". Unknown numbers give "Unknown error #<n>".
QByteArray WSocketErrorDesc(int errorCode);

// Asynchronous TCP socket (IPv4 and IPv6) on the GUI thread: a non-blocking POSIX socket
// watched by socket notifiers. Events are std::function members, fired from the
// event loop and never from inside the call that caused them, except Close and
// Abort of an open socket, which fire OnSessionClosed before they return.
// Every event gets the socket first and then an error code (0 = no error, else
// an errno value). Unassigned events are skipped. A handler may reassign any
// event, or delete the socket, while it runs.
class TWSocket : public QObject {
  Q_OBJECT
 public:
  explicit TWSocket(QObject* parent = nullptr);
  // Closes without firing events; no notice or notifier of this socket runs later.
  ~TWSocket() override;

  // Settings (text values are byte strings).
  QByteArray Addr() const { return m_addr; }
  void SetAddr(const QByteArray& addr) { m_addr = addr; }  // numeric address or host name
  QByteArray Port() const { return m_port; }
  void SetPort(const QByteArray& port) { m_port = port; }  // number or service name ("ftp")
  QByteArray Proto() const { return m_proto; }
  void SetProto(const QByteArray& proto) { m_proto = proto; }  // Connect/Listen accept "tcp" only
  QByteArray LocalAddr() const { return m_localAddr; }
  // "0.0.0.0" (or "::") = any address of the family the connection uses.
  void SetLocalAddr(const QByteArray& addr) { m_localAddr = addr; }
  unsigned ComponentOptions() const { return m_options; }
  void SetComponentOptions(unsigned options);
  TSocketLingerOnOff LingerOnOff() const { return m_lingerOnOff; }
  void SetLingerOnOff(TSocketLingerOnOff value) { m_lingerOnOff = value; }
  int LingerTimeout() const { return m_lingerTimeout; }
  void SetLingerTimeout(int seconds) { m_lingerTimeout = seconds; }
  bool MultiThreaded() const { return m_multiThreaded; }
  void SetMultiThreaded(bool value) { m_multiThreaded = value; }  // stored only

  // SOCKS: with SocksServer set (a dotted address or a host name, resolved
  // without blocking), Connect reaches Addr:Port through that proxy on
  // SocksPort (empty = 1080). SocksLevel "4" and "5" need a dotted Addr; "4A"
  // also takes a host name, which the proxy resolves (DnsLookup then hands the
  // name back as its result). SOCKS 4 sends SocksUsercode as its user id;
  // SOCKS 5 offers user name and password authentication when
  // SocksAuthentication is socksAuthenticateUsercode and SocksUsercode is not
  // empty. Listen refuses to run while SocksServer is set. SetSocksLevel
  // accepts "4", "4A" and "5" only while the socket is closed; anything else
  // throws ESocketException. The password never appears in an error text.
  QByteArray SocksServer() const { return m_socksServer; }
  void SetSocksServer(const QByteArray& value) { m_socksServer = value; }
  QByteArray SocksPort() const { return m_socksPort; }
  void SetSocksPort(const QByteArray& value) { m_socksPort = value; }
  QByteArray SocksLevel() const { return m_socksLevel; }
  void SetSocksLevel(const QByteArray& value);
  QByteArray SocksUsercode() const { return m_socksUsercode; }
  void SetSocksUsercode(const QByteArray& value) { m_socksUsercode = value; }
  QByteArray SocksPassword() const { return m_socksPassword; }
  void SetSocksPassword(const QByteArray& value) { m_socksPassword = value; }
  TSocksAuthentication SocksAuthentication() const { return m_socksAuthentication; }
  void SetSocksAuthentication(TSocksAuthentication value) { m_socksAuthentication = value; }

  // TLS: with Tls set, Connect runs a TLS handshake (TlsSession.h: TLS 1.2 or
  // newer, full certificate checks) once the TCP connection, or the SOCKS
  // grant, is there. The certificate must name TlsHostName, or Addr when that
  // is empty. The state stays wsConnecting during the handshake and
  // OnSessionConnected(0) fires when it is done; a failed handshake gives
  // OnSessionConnected(code), OnSessionClosed(code) with a TLS code or an
  // errno value. A connection that ends without the peer's close_notify
  // reports OnSessionClosed(kTlsTruncated); Close sends close_notify. Queued
  // bytes are not delivered after a TLS connection has closed.
  bool Tls() const { return m_tls; }
  void SetTls(bool value) { m_tls = value; }
  QByteArray TlsHostName() const { return m_tlsHostName; }
  void SetTlsHostName(const QByteArray& value) { m_tlsHostName = value; }
  // A layer of the owner's (an HTTP proxy's tunnel) that each Connect puts
  // above TCP and SOCKS and below TLS, made by `make` for every connection;
  // an empty function for none. Its setup failing gives the events of a
  // failed Connect with its code.
  void SetTunnel(std::function<std::unique_ptr<TSocketLayer>()> make) { m_makeTunnel = std::move(make); }
  // Starts the TLS handshake on a connected plain socket (a tunnel through an
  // HTTP proxy), with the events of a TLS Connect. Throws ESocketException
  // when the socket is not connected or already speaks TLS.
  virtual void StartTls();

  // Results.
  TSocketState State() const { return m_state; }
  int LastError() const { return m_lastError; }         // errno of the last failure, 0 when none
  QByteArray DnsResult() const { return m_dnsResult; }  // numeric address after OnDnsLookupDone(0)

  // Operations. All virtual, so that another socket can take a client's place.

  // Starts resolving hostName for both families; DnsResult is the address to
  // try first (IPv6 when there is one, see OrderForConnecting). A numeric
  // address completes too, through a posted notice, and so does any name
  // while a SOCKS 4A server is set (DnsResult is then the name itself).
  // Throws ESocketException for an empty name.
  // Completion: OnDnsLookupDone(0) with DnsResult set, or OnDnsLookupDone(code)
  // (kHostNotFoundError, kHostLookupFailedError or kNoAddressError).
  virtual void DnsLookup(const QByteArray& hostName);
  // Forgets the lookup in progress: no OnDnsLookupDone follows for it.
  virtual void CancelLookup();
  // Non-blocking connect to Addr:Port (Addr must be numeric). When Addr is the
  // DnsResult of the last lookup, every address that lookup found is tried,
  // raced as TConnectionRace says (the next one after a head start, or at once
  // when one fails); the same holds for the addresses of a SOCKS server given
  // by name. The losers are closed. Throws
  // ESocketException, with LastError set where the system gave an error, when
  // it cannot start. Completion: OnSessionConnected(0), or
  // OnSessionConnected(errno) followed by OnSessionClosed(errno).
  // Through a SOCKS server the state is wsConnecting until the proxy accepts
  // the TCP connection, then wsSocksConnected during the exchange; events:
  //   proxy reached: OnSocksConnected(0), and after the grant OnSessionConnected(0);
  //   proxy not reached: OnSocksConnected(code), OnSessionConnected(code), OnSessionClosed(code);
  //   refused or failed exchange: OnSocksConnected(0), then OnSocksError(code, text),
  //     OnSessionConnected(code), OnSessionClosed(code),
  // where code is an errno value, a lookup code or a SOCKS code
  // (SocksNegotiation.h). The socket sets no time limit on the exchange: the
  // owner's Abort or Close ends it at any step.
  virtual void Connect();
  // Queues len bytes and sends what the system takes now; never blocks. len 0
  // just flushes. Returns len, or -1 when not connected (or the connection has
  // failed; LastError tells). OnDataSent fires each time the queue drains.
  virtual std::int64_t Send(const void* data, std::int64_t len);
  virtual std::int64_t SendStr(const QByteArray& text);
  // Queues bytes without sending; a later Send (len 0 is enough) pushes them.
  virtual void BufferForSend(const void* data, std::int64_t len);
  // One recv() into buffer: the count, 0 at end of stream, or -1 with
  // LastError set (EWOULDBLOCK when nothing waits).
  virtual std::int64_t Receive(void* buffer, std::int64_t size);
  // One scatter read: fills parts[0], then parts[1], ... with what waits, as
  // one Receive into their joined space would; same results as Receive.
  // Without a descriptor it fills the parts through Receive, one after the
  // other until one comes back short, so a double that overrides only
  // Receive serves both.
  virtual std::int64_t ReceiveV(const iovec* parts, int count);
  // Moves up to size waiting bytes into the pipe behind pipeFd with
  // splice(2), without copying them through this process; same results as
  // Receive. -1 with LastError EOPNOTSUPP when this socket cannot do that
  // (TLS, no descriptor): the caller then uses Receive.
  std::int64_t ReceiveToPipe(int pipeFd, std::int64_t size);
  // Batching, for a socket that carries one long stream to its end (an FTP
  // download): once data comes in fast, the system is asked to report the
  // socket readable only when about a tenth of a second's worth has arrived
  // (16 to 256 KiB), so that each OnDataAvailable takes a large piece and the
  // program wakes up less often. Data never waits long: after a pause of
  // 200 ms whatever has arrived is reported, and the end of the stream and
  // errors are reported at once. Off by default; not for a connection that
  // waits for short replies.
  void SetReceiveBatching(bool on);
  // The amount the system waits for before it reports the socket readable
  // (1 = any byte).
  int ReceiveLowWater() const { return m_lowWater; }
  virtual std::int64_t BufferedSendBytes() const { return m_queued; }
  // Graceful close: queued data is still delivered in the background (for a
  // bounded time) and then the connection ends. When the socket was open,
  // OnSessionClosed(0) fires before this returns.
  virtual void Close();
  // Close from a posted notice, after the current handler has returned.
  virtual void DeferredClose();
  // Immediate close; queued data is dropped and a host lookup in progress is
  // cancelled. When the socket was open, OnSessionClosed(0) fires before this
  // returns.
  virtual void Abort();
  // 0 stops receiving, 1 stops sending (after the queue has drained), 2 both.
  virtual void Shutdown(int how);
  // Binds Addr (empty = "0.0.0.0"; an IPv6 address makes an IPv6 socket) and Port ("0" = any free port) and
  // listens. Throws ESocketException with LastError set (EADDRINUSE for a taken port). A waiting connection
  // fires OnSessionAvailable(0).
  virtual void Listen();
  // Accepts one pending connection and returns its descriptor (the caller
  // owns it), or -1 with LastError set.
  virtual int Accept();
  // Takes over a connected descriptor: state wsConnected, notifications on.
  // An open socket is aborted first.
  virtual void AttachHandle(int fd);
  virtual bool GetSockName(QByteArray& addr, int& port) const;
  virtual bool GetPeerName(QByteArray& addr, int& port) const;
  // Stops and restarts receive notifications; after Resume, waiting data fires
  // OnDataAvailable again.
  virtual void Pause();
  virtual void Resume();
  // Handles the pending events of this thread once.
  virtual void PumpMessages();
  // Clears every event handler, so that an owner going away is never called
  // back while the socket closes.
  void DetachEvents();

  // Events: sender first, then the error code (0 = no error).
  std::function<void(TWSocket*, int)> OnDnsLookupDone;
  std::function<void(TWSocket*, int)> OnSessionConnected;
  std::function<void(TWSocket*, int)> OnSessionAvailable;  // a connection waits on a listening socket
  // Data waits. Without wsoNoReceiveLoop it is fired again within one
  // notification while the handler keeps taking full buffers; with it, once per
  // notification. A socket without this handler discards what arrives.
  std::function<void(TWSocket*, int)> OnDataAvailable;
  std::function<void(TWSocket*, int)> OnDataSent;  // the send queue has drained
  // The session ended: 0 for a close by either side, else the errno (for
  // example ECONNRESET).
  std::function<void(TWSocket*, int)> OnSessionClosed;
  std::function<void(TWSocket*)> OnError;  // a send failed; LastError tells why
  // The SOCKS exchange failed: the code and a text that says why (see Connect).
  std::function<void(TWSocket*, int, const QByteArray&)> OnSocksError;
  // The TCP connection to the SOCKS server is up (0) or could not be made.
  std::function<void(TWSocket*, int)> OnSocksConnected;
  // An exception escaping any event handler is caught by the socket and offered
  // here (canClose preset to true); the socket is then aborted unless the
  // handler set canClose to false.
  std::function<void(TWSocket*, const std::exception&, bool& canClose)> OnBgException;

 private:
  // A block of the send queue: bytes [begin, end) of data wait to be sent.
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  void OpenDescriptor(int fd, TSocketState state);
  // Turns the notifiers off and forgets the descriptor; closes it unless
  // closeFd is false (it was handed on).
  void ReleaseDescriptor(bool closeFd);
  void UpdateReadNotifier();
  // After a read notification: measures the rate and sets the low-water mark for it.
  void UpdateReceiveBatch();
  void SetLowWater(int bytes);
  // A descriptor opened or released: the mark is back at one byte and the rate unmeasured.
  void ForgetReceiveBatch();
  // One recvmsg into parts (want bytes in all) with the bookkeeping of the
  // receive loop; the result as Receive gives it.
  std::int64_t ReceiveParts(iovec* parts, int count, std::int64_t want);
  // Runs one receiving system call (again after EINTR) and books its result
  // as Receive reports it: what was taken and whether that emptied the
  // socket (less than want), the end of the stream, or the error.
  std::int64_t ReceiveBy(const std::function<ssize_t()>& call, std::int64_t want);
  void MarkEndOfStream(int error);
  void FailSend(int error);
  void ApplySocketOptions() { ApplySocketOptions(m_fd); }
  void ApplySocketOptions(int fd);
  void Enqueue(const char* data, std::size_t len);
  // Writes queued data until the system stops taking it; returns 0 or errno.
  int FlushQueue(bool& wrote);
  void ClearQueue();
  void UpdateWriteNotifier();
  void PostDataSent();
  // A connection attempt of the race, on a descriptor of its own; the winner's
  // descriptor replaces the socket's (dup2), so the layers keep their number.
  struct Attempt {
    std::size_t address = 0;
    int fd = -1;
    QSocketNotifier* notifier = nullptr;
  };
  // Races connections to `addresses` at `port` (see Connect).
  void StartRace(std::vector<TAddress> addresses, std::uint16_t port);
  // Starts, waits, or ends the race as it stands.
  void RunRace();
  void StartAttempt(std::size_t address);
  void AttemptEnded(std::size_t address, int error);
  void CloseAttempt(std::size_t address);
  // Forgets the race and closes every attempt still open.
  void StopRace();
  // A socket of `family` with the options and LocalAddr applied; -1 with errno set.
  int OpenSocketFor(int family);
  // The TCP connection is there (0) or failed: the layers above it set up next.
  void FinishConnect(int error);
  // The descriptor is released: OnSessionConnected(error), then OnSessionClosed(error).
  void ReportConnectFailure(int error);
  // Resolving the name of the first hop, a proxy (port in network byte order).
  void StartHopLookup(const QByteArray& host, std::uint16_t port);
  // Runs LookupAddresses for `host` on a worker thread and hands the ordered
  // addresses to `done` on this thread, unless the socket has gone.
  void LookupInBackground(const QByteArray& host, std::function<void(int, std::vector<TAddress>)> done);
  void StopHopLookup();
  // The chain: the top layer carries the owner's bytes; PushLayer puts one on top.
  TSocketLayer* Top() const { return m_layers.empty() ? nullptr : m_layers.back().get(); }
  void PushLayer(std::unique_ptr<TSocketLayer> layer);
  // The chain's bytes are the descriptor's (see SocketLayer.h).
  bool CarriesRawBytes() const;
  // Sets up the layers from m_setupLayer on, until one waits or fails or all are done.
  void AdvanceSetup();
  void FailSetup(TSocketLayer& layer);
  // send() through the chain: the count, or -1 with errno set.
  ssize_t SendSome(const char* data, std::size_t len);
  // Reads after data that waits inside a layer, which no notifier reports.
  void ScheduleLayerRead();
  void OnReadable();
  void OnWritable();
  // Ends the session and fires OnSessionClosed(error); flush keeps queued data.
  void EndSession(int error, bool flush);
  // Runs handler code; catches what escapes. Returns false when the socket was
  // destroyed meanwhile.
  template <class F>
  bool Guard(F&& call);
  void HandleBackgroundException(const std::exception& e);
  void FireLookupDone(int error);

  QByteArray m_addr;
  QByteArray m_port;
  QByteArray m_proto = QByteArrayLiteral("tcp");
  QByteArray m_localAddr = QByteArrayLiteral("0.0.0.0");
  unsigned m_options = wsoNoOptions;
  TSocketLingerOnOff m_lingerOnOff = TSocketLingerOnOff::wsLingerNoSet;
  int m_lingerTimeout = 0;
  bool m_multiThreaded = false;
  QByteArray m_socksServer;
  QByteArray m_socksPort;
  QByteArray m_socksLevel = QByteArrayLiteral("5");
  QByteArray m_socksUsercode;
  QByteArray m_socksPassword;
  TSocksAuthentication m_socksAuthentication = TSocksAuthentication::socksNoAuthentication;

  TSocketState m_state = TSocketState::wsClosed;
  int m_lastError = 0;
  QByteArray m_dnsResult;
  std::vector<TAddress> m_dnsAddresses;  // all that the last lookup found, in the order to try them
  // Held by the socket alone: a lookup's result is delivered while it lives.
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);

  std::unique_ptr<TConnectionRace> m_race;
  std::vector<TAddress> m_raceAddresses;
  std::uint16_t m_racePort = 0;
  std::vector<Attempt> m_attempts;
  QTimer* m_raceTimer = nullptr;
  QElapsedTimer m_raceClock;
  bool m_raceInConnect = false;  // the race runs inside Connect, which reports a failure by throwing
  int m_raceFailedInConnect = 0;

  int m_fd = -1;
  // Counts sessions; notices carry the value they were posted for and do
  // nothing once another session (or none) is current.
  std::uint64_t m_session = 0;
  std::uint64_t m_lookup = 0;  // same for host lookups
  NoticeWindow* m_notices = nullptr;
  QSocketNotifier* m_readNotifier = nullptr;
  QSocketNotifier* m_writeNotifier = nullptr;
  bool m_paused = false;
  bool m_dataSentPosted = false;
  bool m_shutdownSendPending = false;

  // Receive bookkeeping of the current read notification.
  bool m_inReadHandler = false;
  bool m_readSuppressed = false;  // a nested event loop ran inside a read handler
  bool m_tookData = false;
  bool m_drained = false;
  bool m_endOfStream = false;
  // Receive batching (SetReceiveBatching): bytes taken since batchStartMs
  // (0 = not measuring), the low-water mark set on the descriptor, and the
  // timer that lowers it again after a pause.
  bool m_batching = false;
  int m_lowWater = 1;
  std::int64_t m_batchBytes = 0;
  std::int64_t m_batchStartMs = 0;
  QTimer* m_batchFlush = nullptr;
  int m_receiveError = 0;

  bool m_hopLookupPending = false;

  bool m_tls = false;
  QByteArray m_tlsHostName;
  std::function<std::unique_ptr<TSocketLayer>()> m_makeTunnel;

  // The layers of the current connection, the TCP one first (SocketLayer.h).
  std::vector<std::unique_ptr<TSocketLayer>> m_layers;
  std::size_t m_setupLayer = 0;  // the first layer not set up yet
  bool m_settingUp = false;      // that layer's setup has begun and waits
  bool m_setupWantsRead = false;
  bool m_setupWantsWrite = false;
  bool m_layerReadPosted = false;

  std::deque<Chunk> m_queue;
  Chunk m_spare;  // one emptied block kept for reuse
  std::int64_t m_queued = 0;
};

}  // namespace platform
