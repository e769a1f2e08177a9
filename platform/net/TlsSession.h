#pragma once

#include <QByteArray>

#include <cstddef>

struct ssl_st;

namespace platform {

// Error codes of TLS. Like the host lookup and SOCKS codes they lie outside
// the errno range, and they fit in 16 bits.
constexpr int kTlsUntrustedIssuer = 13001;      // the certificate chain ends at no trusted CA
constexpr int kTlsNameMismatch = 13002;         // the certificate is not for the host asked for
constexpr int kTlsCertificateExpired = 13003;   // outside the certificate's validity period
constexpr int kTlsCertificateRejected = 13004;  // any other certificate check failed
constexpr int kTlsProtocolError = 13005;        // the handshake or a record failed
constexpr int kTlsTruncated = 13006;            // the connection ended without close_notify
constexpr int kTlsCaFileUnusable = 13007;       // VEXTORO_CA_FILE names no readable PEM bundle

bool IsTlsError(int code);
// Short English text for one of the codes above, e.g. "TLS: certificate name mismatch".
QByteArray TlsErrorText(int code);

// The client side of one TLS connection on a non-blocking descriptor, with
// TLS 1.2 or newer, SNI and full certificate checks: the system's CA store
// plus the PEM bundle named by VEXTORO_CA_FILE, and the host name or IP
// address the connection was meant for.
class TlsSession {
 public:
  enum class Io {
    Ok,
    WantRead,   // wait until the descriptor is readable, then call again
    WantWrite,  // wait until it is writable, then call again
    Closed,     // the peer ended the connection with close_notify
    Failed,     // Error() tells why; every later call fails the same way
  };

  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Prepares the handshake on fd for host (a name or a dotted address).
  // Returns 0, or a TLS code.
  int Start(int fd, const QByteArray& host);
  Io Handshake();
  // Reads or writes up to size bytes; *done is the count on Ok.
  Io Read(void* buffer, std::size_t size, std::size_t* done);
  Io Write(const void* data, std::size_t size, std::size_t* done);
  // Ok when a byte of data waits, which then stays for the next Read.
  Io Peek();
  // Whether one byte or more waits, decrypted or not yet, inside TLS: the
  // descriptor's notifier cannot tell about those.
  bool HasPending() const;
  // Sends close_notify once, without waiting for the peer's.
  void Shutdown();
  // An errno value or a TLS code after Failed.
  int Error() const { return m_error; }

 private:
  Io Outcome(int rc, bool handshake);

  ssl_st* m_ssl = nullptr;
  int m_error = 0;
  bool m_closed = false;
  bool m_shutdownSent = false;
};

}  // namespace platform
