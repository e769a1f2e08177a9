#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace platform {

// The directory of the running copy's lock and socket: $XDG_RUNTIME_DIR/vextoro
// when XDG_RUNTIME_DIR is an absolute path, else /tmp/vextoro-<uid>. Either is
// created with mode 0700 and must be a real directory (not a link) owned by
// this user with no access for others; false with `error` set otherwise.
bool InstanceRuntimeDirectory(QString* dir, QString* error);

// The name that stands for one data directory: a hash of its canonical path
// (of its absolute path while it does not exist yet).
QString InstanceKey(const QString& dataDir);

// One running copy per key. The first copy to claim a key holds an exclusive
// lock on "<key>.lock" for as long as it lives (a crash releases it) and
// listens on the local socket "<key>.socket"; a later copy finds the lock
// taken, hands its message to the running copy over that socket and is done.
// A socket file left behind by a crash is removed by the next copy that gets
// the lock. Only peers of the same user are heard; a message is at most
// kMaxMessageBytes long and must arrive within a few seconds.
class TInstanceChannel : public QObject {
  Q_OBJECT
 public:
  enum class Claim {
    Running,     // this copy holds the key and listens for messages
    HandedOver,  // another copy holds it and has acknowledged the message
    Failed,      // neither: error says why
  };
  static constexpr int kMaxMessageBytes = 1 << 20;

  TInstanceChannel();
  ~TInstanceChannel() override;  // closes the socket, removes it and releases the lock

  // Claims `key` in `dir`. When another copy holds it, sends `message` to it and
  // waits (at most about ten seconds in all) for its acknowledgement. Running
  // with `error` set: the key is held but nobody can reach this copy.
  Claim ClaimOrHandOver(const QString& dir, const QString& key, const QByteArray& message, QString* error);
  // Starts taking messages (needs the application object); senders that came
  // before wait in the socket's backlog.
  void Serve();
  // Takes no more messages (the program is ending): the socket goes, the lock
  // stays until the end, so a later start waits for it and then runs itself.
  void StopServing();

  // A message handed over by a later copy; runs from the event loop, after the
  // sender has been acknowledged.
  std::function<void(const QByteArray& message)> OnMessage;

  QString SocketPath() const { return m_socketPath; }

 private:
  struct Peer;
  bool Listen(QString* error);
  void AcceptPeers();
  void ReadPeer(Peer* peer);
  void DropPeer(Peer* peer);

  int m_lockFd = -1;
  int m_listenFd = -1;
  QString m_socketPath;
  QSocketNotifier* m_listenNotifier = nullptr;
  std::vector<std::unique_ptr<Peer>> m_peers;
};

// The socket a copy holding `key` in `dir` listens on.
QString InstanceSocketPath(const QString& dir, const QString& key);

// Whether a copy holds `key` in `dir` now.
bool InstanceHeld(const QString& dir, const QString& key);

// Hands `message` to the copy that holds `key` in `dir`. When no copy holds
// it, `startCopy` is called once to start one (false with its error set when it
// could not), and the message goes to that copy once it listens. False with
// `error` set when no copy acknowledged the message within `timeoutMs`.
bool HandOverStartingCopy(const QString& dir, const QString& key, const QByteArray& message,
                          const std::function<bool(QString* error)>& startCopy, int timeoutMs,
                          QString* error);

// Sends `message` framed as the channel expects to the socket at `socketPath`
// and waits up to `timeoutMs` for the acknowledgement; false with `error` set
// when the socket is not there, refuses or does not acknowledge.
bool SendToInstance(const QString& socketPath, const QByteArray& message, int timeoutMs, QString* error);

}  // namespace platform
