#pragma once

#include <QByteArray>

#include "platform/net/SocketLayer.h"
#include "platform/net/SocksNegotiation.h"

namespace platform {

// The SOCKS exchange (SocksNegotiation) over the layers below; once the proxy
// has granted the connection its bytes pass unchanged. Replies are read
// exactly to their length, so what the proxy relays after its last reply
// stays in the socket for the owner.
class TSocksLayer : public TSocketLayer {
 public:
  explicit TSocksLayer(const SocksRequest& request) : m_negotiation(request) {}

  TSetup Setup() override;
  QByteArray ErrorText() const override { return m_errorText; }
  bool ShowsSocksState() const override { return true; }

 private:
  // Sends what waits; false when sending failed.
  bool PushOutput();
  TSetup Fail(int code, const QByteArray& text);

  SocksNegotiation m_negotiation;
  QByteArray m_output;  // exchange bytes the layers below have not taken yet
  QByteArray m_errorText;
};

// A SOCKS 4A proxy resolves host names itself: a lookup of such a name needs no resolver.
bool SocksProxyResolvesNames(const QByteArray& socksServer, const QByteArray& socksLevel);
// The protocol that a SocksLevel names ("4", "4A" or "5").
SocksProtocol SocksProtocolOfLevel(const QByteArray& socksLevel);

}  // namespace platform
