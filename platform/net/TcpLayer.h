#pragma once

#include "platform/net/SocketLayer.h"

namespace platform {

// The lowest layer: the bytes of a connected, non-blocking descriptor (owned by the socket).
class TTcpLayer : public TSocketLayer {
 public:
  explicit TTcpLayer(int fd) : m_fd(fd) {}

  ssize_t Send(const char* data, std::size_t len) override;
  ssize_t Receive(iovec* parts, int count) override;
  TPeek Peek() override;
  bool HasPending() const override { return false; }
  void Shutdown() override {}
  bool CarriesRawBytes() const override { return true; }

 private:
  int m_fd;
};

}  // namespace platform
