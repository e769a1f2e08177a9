#pragma once

#include <QByteArray>

#include <memory>

#include "platform/net/SocketLayer.h"

namespace platform {

class TlsSession;

// TLS (TlsSession) on the connection's descriptor, once the layers below are
// set up: the handshake is its setup, then it carries the bytes encrypted.
class TTlsLayer : public TSocketLayer {
 public:
  // host: the name or address the certificate must be for.
  TTlsLayer(int fd, const QByteArray& host);
  ~TTlsLayer() override;

  TSetup Setup() override;
  ssize_t Send(const char* data, std::size_t len) override;
  // Fills each part by as many record reads as it takes; a short count means
  // that nothing more waits.
  ssize_t Receive(iovec* parts, int count) override;
  TPeek Peek() override;
  bool HasPending() const override;
  bool EndedBehindData() const override { return m_endedBehindData; }
  void Shutdown() override;
  bool CarriesRawBytes() const override { return false; }

 private:
  int m_fd;
  QByteArray m_host;
  std::unique_ptr<TlsSession> m_session;  // from the first Setup on
  bool m_endedBehindData = false;
};

}  // namespace platform
