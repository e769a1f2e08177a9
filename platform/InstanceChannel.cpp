/*
 * Keeps one running copy of the program per data directory and passes the messages of later starts
 * to it. In ClaimOrHandOver, whichever copy takes the flock on "<key>.lock" in the runtime
 * directory listens on "<key>.socket". The others connect, send a length-framed message and wait
 * for a one-byte acknowledgement. The running copy calls Serve to accept connections from the same
 * user through socket notifiers, collects each peer's frame under a deadline, acknowledges it,
 * drops the peer and hands the message to OnMessage from the event loop. HandOverStartingCopy
 * sends to a copy, starting one through a callback when nobody holds the lock.
 */
#include "platform/InstanceChannel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace {

// A frame is this many bytes of big-endian length, then the message itself.
constexpr int kFrameHeaderBytes = 4;
// The single byte the running copy sends back once a whole frame has arrived; the sender counts
// only this byte as delivery.
constexpr char kAcknowledgement = 'A';
// A peer that has not sent its whole message by then is dropped.
constexpr int kPeerDeadlineMs = 5000;
// How long a later copy keeps trying to reach a running copy in all.
constexpr int kHandOverDeadlineMs = 10000;

// Describes the current errno, so it is called straight after the failing system call.
QString ErrnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// The directory exists, is no link, is ours and closed to everybody else.
bool PrivateDirectoryOk(const QString& dir, QString* error) {
  const QByteArray path = QFile::encodeName(dir);
  // EEXIST falls through to the checks below, which decide whether an existing directory is
  // acceptable.
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
    *error = QStringLiteral("cannot create %1: %2").arg(dir, ErrnoText());
    return false;
  }
  // lstat rather than stat, so a symbolic link to a directory is seen as a link and refused by the
  // S_ISDIR test.
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0) {
    *error = QStringLiteral("cannot examine %1: %2").arg(dir, ErrnoText());
    return false;
  }
  // Refused when it is not a directory, is owned by another user, or lets group or others in at
  // all; mode 0755 gives 0755 & 077 = 055 and fails.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    *error = QStringLiteral("%1 is not a private directory of this user").arg(dir);
    return false;
  }
  return true;
}

bool FillAddress(const QString& socketPath, sockaddr_un* address, QString* error) {
  const QByteArray path = QFile::encodeName(socketPath);
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The path must leave at least one byte of the zeroed buffer free, so that it stays terminated;
  // hence >= rather than >.
  if (path.size() >= static_cast<int>(sizeof address->sun_path)) {
    *error = QStringLiteral("the socket path %1 is too long").arg(socketPath);
    return false;
  }
  std::memcpy(address->sun_path, path.constData(), static_cast<size_t>(path.size()));
  return true;
}

// Prefixes the message with its size in four bytes, most significant first: a 300-byte message
// gets the header 00 00 01 2C.
QByteArray Frame(const QByteArray& message) {
  const auto size = static_cast<quint32>(message.size());
  QByteArray framed;
  framed.reserve(kFrameHeaderBytes + message.size());
  for (int shift = 24; shift >= 0; shift -= 8) framed.append(static_cast<char>((size >> shift) & 0xff));
  return framed + message;
}

// The inverse of Frame over the first four bytes; callers make sure that many bytes are present.
quint32 FrameLength(const QByteArray& header) {
  quint32 size = 0;
  for (int i = 0; i < kFrameHeaderBytes; ++i) size = (size << 8) | static_cast<unsigned char>(header[i]);
  return size;
}

QByteArray LockPath(const QString& dir, const QString& key) {
  return QFile::encodeName(QDir(dir).filePath(key + QStringLiteral(".lock")));
}

// O_NOFOLLOW refuses a link placed at the lock's name; O_CREAT with 0600 makes the file on first
// use.
int OpenLock(const QByteArray& lockPath) {
  return ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// A passed deadline gives 0, so poll returns at once instead of getting a negative (endless)
// timeout.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

bool InstanceRuntimeDirectory(QString* dir, QString* error) {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
    *dir = QDir(runtime).filePath(QStringLiteral("vextoro"));
  } else {
    // No per-user runtime directory: one of our own in /tmp, refused when
    // somebody else made that name first.
    *dir = QStringLiteral("/tmp/vextoro-%1").arg(::geteuid());
  }
  // Both choices go through the same ownership and permission check, so a /tmp name made first by
  // another user fails here.
  return PrivateDirectoryOk(*dir, error);
}

QString InstanceKey(const QString& dataDir) {
  const QFileInfo info(dataDir);
  // The canonical path when the directory exists, else the cleaned absolute path, so two spellings
  // of one existing directory give the same key.
  QString path = info.canonicalFilePath();
  if (path.isEmpty()) path = QDir::cleanPath(info.absoluteFilePath());
  return QString::fromLatin1(
      QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha256).toHex().left(32));
}

// One accepted connection: its descriptor, the bytes received so far, a read notifier and a
// single-shot deadline. Owned by m_peers; DropPeer alone closes and frees it.
struct TInstanceChannel::Peer {
  int fd = -1;
  QByteArray received;
  std::unique_ptr<QSocketNotifier> notifier;
  std::unique_ptr<QTimer> deadline;
};

TInstanceChannel::TInstanceChannel() = default;

TInstanceChannel::~TInstanceChannel() {
  // The socket file is removed before the lock is released, so a copy that takes over next never
  // has its fresh socket unlinked by this one.
  StopServing();
  if (m_lockFd >= 0) ::close(m_lockFd);  // releases the lock
}

void TInstanceChannel::StopServing() {
  while (!m_peers.empty()) DropPeer(m_peers.back().get());
  delete m_listenNotifier;
  m_listenNotifier = nullptr;
  // Only a copy that bound the socket removes its file; one that handed over never unlinks the
  // running copy's socket.
  if (m_listenFd >= 0) {
    ::close(m_listenFd);
    m_listenFd = -1;
    ::unlink(QFile::encodeName(m_socketPath).constData());
  }
}

TInstanceChannel::Claim TInstanceChannel::ClaimOrHandOver(const QString& dir, const QString& key,
                                                          const QByteArray& message, QString* error) {
  m_socketPath = InstanceSocketPath(dir, key);
  const QByteArray lockPath = LockPath(dir, key);
  // The descriptor stays open while this copy runs: the flock on it is the claim.
  m_lockFd = OpenLock(lockPath);
  if (m_lockFd < 0) {
    *error = QStringLiteral("cannot open %1: %2").arg(QFile::decodeName(lockPath), ErrnoText());
    return Claim::Failed;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverDeadlineMs);
  QString handOverError;
  for (;;) {
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0) {
      // Without the socket this copy still runs: the lock alone keeps others off its files.
      Listen(error);
      return Claim::Running;
    }
    // EINTR is retried like a held lock.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *error = QStringLiteral("cannot lock %1: %2").arg(QFile::decodeName(lockPath), ErrnoText());
      return Claim::Failed;
    }
    // Another copy holds the lock. Until it listens (it may be starting), or
    // while it is going away, the socket refuses: try again for a while.
    if (SendToInstance(m_socketPath, message, RemainingMs(deadline), &handOverError)) {
      ::close(m_lockFd);
      m_lockFd = -1;
      return Claim::HandedOver;
    }
    // The deadline counts the time spent in each send as well as the pauses.
    if (RemainingMs(deadline) == 0) {
      *error = QStringLiteral("another copy runs for this data directory but does not answer (%1)")
                   .arg(handOverError);
      return Claim::Failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool TInstanceChannel::Listen(QString* error) {
  sockaddr_un address{};
  if (!FillAddress(m_socketPath, &address, error)) return false;
  // We hold the lock, so a socket file there is what a crashed copy left.
  ::unlink(address.sun_path);
  m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0) {
    *error = QStringLiteral("cannot create a local socket: %1").arg(ErrnoText());
    return false;
  }
  // The process-wide umask is narrowed only around bind, so the socket file is owner-only.
  const mode_t oldMask = ::umask(077);
  const int bound = ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(oldMask);
  // Up to 8 connections wait to be accepted; beyond that a connect fails and the sender's loop
  // tries again.
  if (bound != 0 || ::listen(m_listenFd, 8) != 0) {
    *error = QStringLiteral("cannot listen on %1: %2").arg(m_socketPath, ErrnoText());
    ::close(m_listenFd);
    // Reset so that StopServing does not unlink a socket file this copy never made.
    m_listenFd = -1;
    return false;
  }
  return true;
}

void TInstanceChannel::Serve() {
  // Does nothing when already serving or when Listen failed.
  if (m_listenFd < 0 || m_listenNotifier) return;
  // A child of the channel; StopServing deletes it before closing the descriptor.
  m_listenNotifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
  connect(m_listenNotifier, &QSocketNotifier::activated, this, [this] { AcceptPeers(); });
  AcceptPeers();  // those that came while the program was starting
}

void TInstanceChannel::AcceptPeers() {
  for (;;) {
    // Each accepted socket is non-blocking, so ReadPeer's recv returns EAGAIN instead of waiting.
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: all taken; anything else: the next notice tries again
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // SO_PEERCRED gives the uid of the connecting process; connections from other users are closed
    // unread.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    auto peer = std::make_unique<Peer>();
    Peer* raw = peer.get();
    raw->fd = fd;
    // The notifier and timer have no parent: the Peer owns them until DropPeer hands them to
    // deleteLater.
    raw->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // The lambdas hold the raw pointer; DropPeer disconnects both signals before freeing the Peer.
    connect(raw->notifier.get(), &QSocketNotifier::activated, this, [this, raw] { ReadPeer(raw); });
    raw->deadline = std::make_unique<QTimer>();
    raw->deadline->setSingleShot(true);
    connect(raw->deadline.get(), &QTimer::timeout, this, [this, raw] { DropPeer(raw); });
    // A sender that stalls is dropped after kPeerDeadlineMs instead of staying open.
    raw->deadline->start(kPeerDeadlineMs);
    m_peers.push_back(std::move(peer));
  }
}

void TInstanceChannel::ReadPeer(Peer* peer) {
  char buffer[16384];
  for (;;) {
    // The socket is read until EAGAIN, since the notifier signals readiness, not one call per
    // message.
    const ssize_t got = ::recv(peer->fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {  // closed or reset before the whole message came
      DropPeer(peer);
      return;
    }
    peer->received.append(buffer, static_cast<int>(got));
    // Fewer than four bytes: no length yet, so keep reading.
    if (peer->received.size() < kFrameHeaderBytes) continue;
    const quint32 length = FrameLength(peer->received);
    // The announced length is checked before the body arrives, so an oversized frame is dropped at
    // once.
    if (length > static_cast<quint32>(kMaxMessageBytes) ||
        peer->received.size() > kFrameHeaderBytes + static_cast<qsizetype>(length)) {
      DropPeer(peer);  // too long, or more than it announced
      return;
    }
    if (peer->received.size() == kFrameHeaderBytes + static_cast<qsizetype>(length)) {
      const QByteArray message = peer->received.mid(kFrameHeaderBytes);
      const char ack = kAcknowledgement;
      (void)::send(peer->fd, &ack, 1, MSG_NOSIGNAL);
      // This frees `peer`, so nothing below touches it; `message` was copied first.
      DropPeer(peer);
      // The message is acted on from the event loop, never inside this notice.
      QMetaObject::invokeMethod(
          this,
          [this, message] {
            // OnMessage is read when the queued call runs; when it is unset the message is
            // discarded, though the sender saw it acknowledged.
            if (OnMessage) OnMessage(message);
          },
          Qt::QueuedConnection);
      return;
    }
  }
}

void TInstanceChannel::DropPeer(Peer* peer) {
  // A pointer not in the list, such as a peer already dropped, is ignored.
  for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
    if (it->get() != peer) continue;
    // No notice of this peer may reach it once it is gone.
    peer->notifier->setEnabled(false);
    peer->notifier->disconnect();
    peer->deadline->stop();
    peer->deadline->disconnect();
    ::close(peer->fd);
    // A notice of this peer may be on the stack: free it from the event loop.
    Peer* released = it->release();
    m_peers.erase(it);
    // Only these two Qt objects wait for the event loop; the Peer itself holds neither after this
    // and is deleted at once.
    released->notifier.release()->deleteLater();
    released->deadline.release()->deleteLater();
    delete released;
    return;
  }
}

QString InstanceSocketPath(const QString& dir, const QString& key) {
  return QDir(dir).filePath(key + QStringLiteral(".socket"));
}

// Whether some process holds the lock, found by trying to take it without waiting.
bool InstanceHeld(const QString& dir, const QString& key) {
  const int fd = OpenLock(LockPath(dir, key));
  // A lock that cannot be opened counts as not held.
  if (fd < 0) return false;
  // Taken for a moment only: a copy starting meanwhile tries again shortly.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Sends `message` to the copy for `key`, starting one with `startCopy` at most once when no
// process holds the lock. It retries every 100 ms until the message is acknowledged or `timeoutMs`
// passes.
bool HandOverStartingCopy(const QString& dir, const QString& key, const QByteArray& message,
                          const std::function<bool(QString* error)>& startCopy, int timeoutMs,
                          QString* error) {
  const QString socketPath = InstanceSocketPath(dir, key);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool started = false;
  QString sendError;
  for (;;) {
    if (SendToInstance(socketPath, message, RemainingMs(deadline), &sendError)) return true;
    // The lock is checked only after a failed send, so a copy that holds it but does not listen
    // yet is waited for instead of being started a second time.
    if (!started && !InstanceHeld(dir, key)) {
      // A failed start ends the call with startCopy's own error.
      if (!startCopy(error)) return false;
      started = true;
    }
    if (RemainingMs(deadline) == 0) {
      *error = started ? QStringLiteral("the copy started for it does not answer (%1)").arg(sendError)
                       : QStringLiteral("the running copy does not answer (%1)").arg(sendError);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Connects, writes the whole frame and waits for the acknowledgement byte, all within `timeoutMs`;
// any failure leaves its text in `error`.
bool SendToInstance(const QString& socketPath, const QByteArray& message, int timeoutMs, QString* error) {
  sockaddr_un address{};
  if (!FillAddress(socketPath, &address, error)) return false;
  // Non-blocking: a copy that takes nobody in (its backlog full) must not hold
  // this start.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = ErrnoText();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // With no listener or no socket file, this fails at once and the text of errno is kept.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!ok) *error = ErrnoText();
  const QByteArray framed = Frame(message);
  qsizetype sent = 0;
  while (ok && sent < framed.size()) {
    pollfd p{fd, POLLOUT, 0};
    // Waits for room before each send, so a receiver that stops reading ends the wait at the
    // deadline.
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) {
      *error = QStringLiteral("no answer");
      ok = false;
      break;
    }
    const ssize_t n =
        ::send(fd, framed.constData() + sent, static_cast<size_t>(framed.size() - sent), MSG_NOSIGNAL);
    // An interrupt or a full buffer retries the same offset.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      *error = ErrnoText();
      ok = false;
      break;
    }
    sent += n;
  }
  if (ok) {
    pollfd p{fd, POLLIN, 0};
    char ack = 0;
    // Delivery counts only when exactly kAcknowledgement arrives in the time left; a closed
    // connection reads 0 and fails.
    ok = ::poll(&p, 1, RemainingMs(deadline)) > 0 && ::recv(fd, &ack, 1, 0) == 1 && ack == kAcknowledgement;
    if (!ok) *error = QStringLiteral("the message was not acknowledged");
  }
  ::close(fd);
  return ok;
}

}  // namespace platform
