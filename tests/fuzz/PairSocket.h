#pragma once

// A socket for the FTP fuzz targets whose connection is one end of a socket
// pair: the other end, Peer(), belongs to the harness. Lookups succeed through
// a posted call.
#include <QMetaObject>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/WSocket.h"

namespace fuzzsupport {

class PairSocket : public platform::TWSocket {
 public:
  ~PairSocket() override {
    if (m_peer >= 0) ::close(m_peer);
  }
  void DnsLookup(const QByteArray&) override {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (OnDnsLookupDone) OnDnsLookupDone(this, 0);
        },
        Qt::QueuedConnection);
  }
  void Connect() override {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
      throw platform::ESocketException("socketpair failed");
    }
    if (m_peer >= 0) ::close(m_peer);
    m_peer = pair[1];
    AttachHandle(pair[0]);
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (OnSessionConnected && State() == platform::TSocketState::wsConnected)
            OnSessionConnected(this, 0);
        },
        Qt::QueuedConnection);
  }
  void Listen() override { throw platform::ESocketException("no listening here"); }

  int Peer() const { return m_peer; }
  void ClosePeer() {
    if (m_peer >= 0) ::close(m_peer);
    m_peer = -1;
  }

 private:
  int m_peer = -1;
};

}  // namespace fuzzsupport
