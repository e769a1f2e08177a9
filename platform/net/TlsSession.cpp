/*
 * Runs the client side of TLS with OpenSSL on a non-blocking descriptor. A single SSL_CTX for the
 * process is built under a mutex on first use, and built again when VEXTORO_CA_FILE changes; each
 * session holds its own reference to it. Bytes pass through a custom BIO that calls send() and
 * recv() directly and records when the peer has closed. Start must run before Handshake. After
 * that, Read, Write and Peek turn each OpenSSL result into an Io value through Outcome, and the
 * first failure stays in m_error so that every later call returns Failed.
 */
#include "platform/net/TlsSession.h"

#include "platform/net/AddressList.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

// The read buffer each session gets along with read-ahead: 256 KiB lets one recv() take in many
// records at once.
constexpr std::size_t kReadAheadBytes = 256 * 1024;

// One client context for the process, made again when VEXTORO_CA_FILE names
// another bundle. Sessions hold their own reference to the context they began with.
struct ClientContext {
  std::mutex lock;
  SSL_CTX* context = nullptr;
  QByteArray caFile;
};

// A function-local static is built on first use even when several threads arrive together, and it
// lives until the process exits.
ClientContext& Shared() {
  static ClientContext shared;
  return shared;
}

// The context to start a session with (a new reference), or null with *error set.
SSL_CTX* AcquireContext(int* error) {
  ClientContext& shared = Shared();
  std::lock_guard<std::mutex> guard(shared.lock);
  // The variable is read on every acquire, so a change applies to the next session. Sessions
  // already running keep the old context through their own reference.
  const QByteArray caFile = qgetenv("VEXTORO_CA_FILE");
  if (!shared.context || caFile != shared.caFile) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
      *error = kTlsProtocolError;
      return nullptr;
    }
    // SSL_VERIFY_PEER with no callback makes the handshake fail on any chain or name check error;
    // Outcome later reads which one through SSL_get_verify_result.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(context);
    // An empty variable means the system store alone. A named file that will not load gives
    // kTlsCaFileUnusable rather than falling back to the system store, and its queued errors are
    // cleared so that no later Outcome reads them.
    if (!caFile.isEmpty() && SSL_CTX_load_verify_locations(context, caFile.constData(), nullptr) != 1) {
      ERR_clear_error();
      SSL_CTX_free(context);
      *error = kTlsCaFileUnusable;
      return nullptr;
    }
    // Writes go out from the socket's own queue, whose front block may have
    // moved or grown between a write that had to wait and its retry.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Several records per system call: a bulk download costs far fewer reads.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, kReadAheadBytes);
    // Only the shared reference is dropped here; a context still referenced by live sessions stays
    // alive until they free it.
    if (shared.context) SSL_CTX_free(shared.context);
    shared.context = context;
    shared.caFile = caFile;
  }
  // The caller gets a reference of its own. Start releases it right after SSL_new, because the SSL
  // object holds its own.
  SSL_CTX_up_ref(shared.context);
  return shared.context;
}

// The descriptor's bytes go through send() and recv(): unlike the write() of
// OpenSSL's own socket BIO, send() with MSG_NOSIGNAL never raises SIGPIPE
// when the peer has gone.
struct SocketBioState {
  int fd = -1;
  bool endOfStream = false;
};

// Returns 1 with the count sent, which may be partial. EINTR is retried. EAGAIN sets the retry
// flag, so SSL_get_error reports WANT_WRITE. Any other error returns 0 with errno left as it is,
// and Outcome reports it through SSL_ERROR_SYSCALL.
int SocketBioWrite(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  // A retry flag left from an earlier call would make a hard error look like a wait.
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(state->fd, data, len, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

int SocketBioRead(BIO* bio, char* buffer, std::size_t size, std::size_t* got) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(state->fd, buffer, size, 0);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return 1;
    }
    // recv() returning 0 is the peer's FIN. endOfStream answers BIO_CTRL_EOF, and errno = 0 lets
    // Outcome tell a bare close (kTlsTruncated, or kTlsProtocolError during the handshake) apart
    // from a system error.
    if (n == 0) {
      state->endOfStream = true;
      errno = 0;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return 0;
  }
}

// Only flush and EOF get an answer. Flush succeeds at once because every write already went to the
// socket.
long SocketBioControl(BIO* bio, int command, long, void*) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return state && state->endOfStream ? 1 : 0;
    default:
      return 0;
  }
}

// Runs when SSL_free frees the BIO. Only the state is deleted; the descriptor is left open for its
// owner.
int SocketBioDestroy(BIO* bio) {
  delete static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  // Built once through a static initializer and never freed, so every BIO in the process shares
  // one method table.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vextoro socket");
    BIO_meth_set_write_ex(m, SocketBioWrite);
    BIO_meth_set_read_ex(m, SocketBioRead);
    BIO_meth_set_ctrl(m, SocketBioControl);
    BIO_meth_set_destroy(m, SocketBioDestroy);
    return m;
  }();
  return method;
}

BIO* NewSocketBio(int fd) {
  BIO* bio = BIO_new(SocketBioMethod());
  if (!bio) return nullptr;
  auto* state = new SocketBioState;
  state->fd = fd;
  BIO_set_data(bio, state);
  // Until init is set, OpenSSL treats the BIO as not ready for reads or writes.
  BIO_set_init(bio, 1);
  return bio;
}

// Groups OpenSSL verify results into four codes: untrusted chain, wrong name, outside the validity
// period, and anything else. For example, X509_V_ERR_CERT_HAS_EXPIRED becomes
// kTlsCertificateExpired.
int VerifyFailureCode(long result) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_INVALID_CA:
      return kTlsUntrustedIssuer;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return kTlsNameMismatch;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kTlsCertificateExpired;
    default:
      return kTlsCertificateRejected;
  }
}

// An IPv4 or IPv6 address rather than a name.
bool IsNumericAddress(const QByteArray& host) { return NumericAddress(host).family != AF_UNSPEC; }

}  // namespace

// The TLS codes are contiguous, 13001 to 13007, so a range test covers all seven.
bool IsTlsError(int code) { return code >= kTlsUntrustedIssuer && code <= kTlsCaFileUnusable; }

QByteArray TlsErrorText(int code) {
  switch (code) {
    case kTlsUntrustedIssuer:
      return QByteArrayLiteral("TLS: certificate issuer not trusted");
    case kTlsNameMismatch:
      return QByteArrayLiteral("TLS: certificate name mismatch");
    case kTlsCertificateExpired:
      return QByteArrayLiteral("TLS: certificate expired or not yet valid");
    case kTlsCertificateRejected:
      return QByteArrayLiteral("TLS: certificate rejected");
    case kTlsProtocolError:
      return QByteArrayLiteral("TLS: protocol error");
    case kTlsTruncated:
      return QByteArrayLiteral("TLS: connection closed without close_notify");
    case kTlsCaFileUnusable:
      return QByteArrayLiteral("TLS: the CA file named by VEXTORO_CA_FILE cannot be used");
    default:
      return QByteArrayLiteral("TLS: unknown error");
  }
}

TlsSession::~TlsSession() {
  if (m_ssl) SSL_free(m_ssl);
}

// A host that is empty or holds a NUL is rejected, since the C-string calls below would see a
// shorter name. On any failure after SSL_new, m_ssl stays set and the destructor frees it.
int TlsSession::Start(int fd, const QByteArray& host) {
  int error = 0;
  SSL_CTX* context = AcquireContext(&error);
  if (!context) return error;
  m_ssl = SSL_new(context);
  SSL_CTX_free(context);  // the session keeps its own reference
  if (!m_ssl || host.isEmpty() || host.contains('\0')) return kTlsProtocolError;
  BIO* bio = NewSocketBio(fd);
  if (!bio) return kTlsProtocolError;
  // The same BIO serves both directions, and SSL_set_bio takes a single ownership of it for both.
  SSL_set_bio(m_ssl, bio, bio);  // the session owns it from here
  if (IsNumericAddress(host)) {
    // An address is checked against the certificate's IP entries and is never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), host.constData()) != 1) return kTlsProtocolError;
  } else {
    // The macro SSL_set_tlsext_host_name casts in the old style.
    if (SSL_ctrl(m_ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(host.constData())) != 1 ||
        SSL_set1_host(m_ssl, host.constData()) != 1)
      return kTlsProtocolError;
    // A wildcard must be the whole leftmost label: "*.example.com" can match, "w*.example.com"
    // never does.
    SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  // In client mode, the first SSL_do_handshake sends the ClientHello.
  SSL_set_connect_state(m_ssl);
  return 0;
}

// WANT_READ and WANT_WRITE pass through without changing any state. ZERO_RETURN sets m_closed.
// Every other result stores a code in m_error and returns Failed. A syscall error with errno 0 is
// a bare close from SocketBioRead.
TlsSession::Io TlsSession::Outcome(int rc, bool handshake) {
  const int kind = SSL_get_error(m_ssl, rc);
  switch (kind) {
    case SSL_ERROR_WANT_READ:
      return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      m_closed = true;
      return Io::Closed;
    case SSL_ERROR_SYSCALL:
      m_error = errno != 0 ? errno : (handshake ? kTlsProtocolError : kTlsTruncated);
      break;
    default: {
      const unsigned long reason = ERR_peek_error();
      const long verify = SSL_get_verify_result(m_ssl);
      // The verify result is consulted only during the handshake, where a failed chain or name
      // check surfaces as a plain SSL error.
      if (handshake && verify != X509_V_OK) {
        m_error = VerifyFailureCode(verify);
      } else if (ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        m_error = handshake ? kTlsProtocolError : kTlsTruncated;
      } else {
        m_error = kTlsProtocolError;
      }
      break;
    }
  }
  // OpenSSL keeps its error queue per thread; clearing it keeps these entries from reaching other
  // OpenSSL calls on this thread.
  ERR_clear_error();
  return Io::Failed;
}

TlsSession::Io TlsSession::Handshake() {
  if (m_error) return Io::Failed;
  ERR_clear_error();
  // Cleared so that Outcome can tell a real system error from a closed connection, after which
  // SocketBioRead leaves errno at 0.
  errno = 0;
  const int rc = SSL_do_handshake(m_ssl);
  return rc == 1 ? Io::Ok : Outcome(rc, true);
}

TlsSession::Io TlsSession::Read(void* buffer, std::size_t size, std::size_t* done) {
  *done = 0;
  if (m_error) return Io::Failed;
  // After close_notify, Read answers Closed without calling OpenSSL again.
  if (m_closed) return Io::Closed;
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_read_ex(m_ssl, buffer, size, done);
  return rc == 1 ? Io::Ok : Outcome(rc, false);
}

TlsSession::Io TlsSession::Peek() {
  if (m_error) return Io::Failed;
  if (m_closed) return Io::Closed;
  ERR_clear_error();
  errno = 0;
  char byte;
  std::size_t done = 0;
  // Peeks one byte without taking it. Ok means data waits. Outcome turns a close_notify into
  // Closed and a bare FIN into Failed with kTlsTruncated.
  const int rc = SSL_peek_ex(m_ssl, &byte, 1, &done);
  return rc == 1 ? Io::Ok : Outcome(rc, false);
}

TlsSession::Io TlsSession::Write(const void* data, std::size_t size, std::size_t* done) {
  *done = 0;
  if (m_error) return Io::Failed;
  // A zero-length write reports Ok with *done at 0 and never reaches OpenSSL.
  if (size == 0) return Io::Ok;
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_write_ex(m_ssl, data, size, done);
  return rc == 1 ? Io::Ok : Outcome(rc, false);
}

bool TlsSession::HasPending() const { return m_ssl && !m_error && SSL_has_pending(m_ssl) == 1; }

void TlsSession::Shutdown() {
  // Nothing is sent before the handshake finishes, after a failure, or a second time. The result
  // of SSL_shutdown is ignored and the error queue cleared, so a close_notify that could not go
  // out leaves no trace.
  if (!m_ssl || m_error || m_shutdownSent || !SSL_is_init_finished(m_ssl)) return;
  m_shutdownSent = true;
  ERR_clear_error();
  SSL_shutdown(m_ssl);
  ERR_clear_error();
}

}  // namespace platform
