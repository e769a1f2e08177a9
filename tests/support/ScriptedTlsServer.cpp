/*
 * Serves each accepted loopback connection over TLS with one scripted Reply. The shared Context
 * loads the certificate chain and key once, and ScriptedSessions hands each connection and its
 * reply to Serve on a thread of its own. Serve records the request head under the sessions' mutex,
 * writes the reply and ends the connection as the reply asks. Finish comes last, so a test that
 * waits on a session sees its head recorded and its socket closed.
 */
#include "tests/support/ScriptedTlsServer.h"

#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

struct ScriptedTlsServer::Context {
  Context(const QString& certFile, const QString& keyFile) : ssl(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_chain_file(ssl, certFile.toUtf8().constData());
    SSL_CTX_use_PrivateKey_file(ssl, keyFile.toUtf8().constData(), SSL_FILETYPE_PEM);
  }
  ~Context() {
    if (ssl) SSL_CTX_free(ssl);
  }
  SSL_CTX* ssl = nullptr;
};

// The context is ready before the first connection can be accepted.
ScriptedTlsServer::ScriptedTlsServer(const QString& certFile, const QString& keyFile)
    : m_context(std::make_unique<Context>(certFile, keyFile)),
      m_sessions([this](Connection* connection) { Serve(connection); }) {}

// Joins every Serve thread while m_context and m_requests still exist.
ScriptedTlsServer::~ScriptedTlsServer() { m_sessions.Stop(); }

QByteArray ScriptedTlsServer::Url(const QByteArray& path) const {
  return "https://127.0.0.1:" + QByteArray::number(Port()) + path;
}

void ScriptedTlsServer::AddReply(Reply reply) { m_sessions.AddScript(std::move(reply)); }

std::vector<QByteArray> ScriptedTlsServer::Requests() const {
  std::lock_guard<std::mutex> guard(m_sessions.Mutex());
  return m_requests;
}

void ScriptedTlsServer::Serve(Connection* connection) {
  const int fd = connection->fd;
  const Reply& reply = connection->script;
  // Blocking, with a bound on every wait: a client that goes quiet ends it.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(m_context->ssl);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    QByteArray head;
    char buffer[4096];
    // Reads until the blank line that ends a head, and bytes after it in the same read stay in
    // head. A failed or timed-out read (10 s) ends the loop, and whatever arrived is still
    // recorded.
    while (!head.contains("\r\n\r\n")) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, n);
    }
    {
      std::lock_guard<std::mutex> guard(m_sessions.Mutex());
      m_requests.push_back(head);
    }
    if (!reply.bytes.isEmpty()) SSL_write(ssl, reply.bytes.constData(), static_cast<int>(reply.bytes.size()));
    if (reply.closeNotify) SSL_shutdown(ssl);
    if (reply.keepOpen) {
      char scratch[4096];
      // A plain recv below the TLS layer only drains the socket until the client closes, an error
      // occurs or the 10-second receive limit passes.
      while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
      }
    }
  }
  SSL_free(ssl);
  ::close(fd);
  m_sessions.Finish(connection);
}

}  // namespace testsupport
