#pragma once

#include <QByteArray>

#include <cstddef>
#include <functional>

#include <sys/types.h>

struct iovec;

namespace platform {

// A connection of TWSocket is a chain of layers, the lowest first:
//
//   TTcpLayer (TcpLayer.h)      the descriptor itself: send(2), recvmsg(2)
//   TSocksLayer (SocksLayer.h)  a SOCKS 4, 4A or 5 exchange with a proxy, then its bytes unchanged
//   http::THttpTunnelLayer      a CONNECT through an HTTP proxy (http/HttpTunnelLayer.h), which
//                               the HTTP client hands in (TWSocket::SetTunnel)
//   TTlsLayer (TlsLayer.h)      TLS with full certificate checks (TlsSession)
//
// Each layer above the TCP one first sets itself up over the layers below it
// (Setup, called again whenever the readiness it waits for has come), then
// carries the bytes of its owner. TWSocket keeps what every chain shares: the
// descriptor and its notifiers, the send queue, the events and the posted
// notices; it builds the chain in Connect, and StartTls puts TLS on top of a
// connected one. Only a chain whose bytes are the descriptor's (plain TCP, or
// TCP behind a finished SOCKS exchange) lets the kernel move them (splice).
class TSocketLayer {
 public:
  enum class TSetup {
    Done,           // the layer carries bytes now
    WantRead,       // call Setup again once the descriptor is readable
    WantWrite,      // ... writable
    WantReadWrite,  // ... readable or writable
    Failed,         // Error() and ErrorText() tell why
  };
  // What waits to be read, found without taking it.
  enum class TPeek { Nothing, Data, Ended, Failed };

  virtual ~TSocketLayer();
  TSocketLayer() = default;
  TSocketLayer(const TSocketLayer&) = delete;
  TSocketLayer& operator=(const TSocketLayer&) = delete;

  void SetBelow(TSocketLayer* below) { m_below = below; }

  // Events the socket fires for a layer, where its owner asked for them: the
  // layers below it are connected (0) or failed (the code), and its own setup
  // failed (the code and ErrorText()).
  std::function<void(int error)> onBelowConnected;
  std::function<void(int code, const QByteArray& text)> onSetupFailed;

  virtual TSetup Setup() { return TSetup::Done; }
  // A code (an errno value or a layer's own) after Setup failed or Peek found Failed.
  int Error() const { return m_error; }
  // The text for Error(); the socket's text for the code unless the layer knows better.
  virtual QByteArray ErrorText() const;
  // Whether the socket shows wsSocksConnected instead of wsConnecting while this layer sets up.
  virtual bool ShowsSocksState() const { return false; }

  // As send(2) and recvmsg(2): the count, 0 at the end of the stream
  // (Receive), or -1 with errno set.
  virtual ssize_t Send(const char* data, std::size_t len);
  virtual ssize_t Receive(iovec* parts, int count);
  virtual TPeek Peek();
  // Bytes wait inside a layer, where no notifier of the descriptor sees them.
  virtual bool HasPending() const;
  // The stream ended right behind the bytes the last Receive returned.
  virtual bool EndedBehindData() const;
  // The orderly end of what the layer adds (TLS: close_notify).
  virtual void Shutdown();
  // The bytes of this layer are the descriptor's: the kernel may move them,
  // and a background sender may deliver queued ones.
  virtual bool CarriesRawBytes() const;

 protected:
  TSocketLayer* Below() const { return m_below; }
  void SetError(int error) { m_error = error; }

 private:
  TSocketLayer* m_below = nullptr;
  int m_error = 0;
};

}  // namespace platform
