#include "tests/support/ScriptedTlsServer.h"

#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

struct ScriptedTlsServer::Context {
  SSL_CTX* ssl = nullptr;
  ~Context() {
    if (ssl) SSL_CTX_free(ssl);
  }
};

ScriptedTlsServer::ScriptedTlsServer(const QString& certFile, const QString& keyFile)
    : m_context(std::make_unique<Context>()) {
  m_context->ssl = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(m_context->ssl, certFile.toUtf8().constData());
  SSL_CTX_use_PrivateKey_file(m_context->ssl, keyFile.toUtf8().constData(), SSL_FILETYPE_PEM);
  m_acceptor = std::make_unique<LoopbackAcceptor>([this](int fd) {
    std::lock_guard<std::mutex> guard(m_mutex);
    Reply reply;
    if (m_next < m_replies.size()) reply = m_replies[m_next++];
    m_threads.emplace_back([this, fd, reply] { Serve(fd, reply); });
  });
}

ScriptedTlsServer::~ScriptedTlsServer() {
  m_acceptor->Stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    threads.swap(m_threads);
  }
  for (std::thread& thread : threads) thread.join();
  m_acceptor.reset();
}

QByteArray ScriptedTlsServer::Url(const QByteArray& path) const {
  return "https://127.0.0.1:" + QByteArray::number(Port()) + path;
}

void ScriptedTlsServer::AddReply(Reply reply) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_replies.push_back(std::move(reply));
}

std::vector<QByteArray> ScriptedTlsServer::Requests() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_requests;
}

void ScriptedTlsServer::Serve(int fd, Reply reply) {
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
    while (!head.contains("\r\n\r\n")) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, n);
    }
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_requests.push_back(head);
    }
    if (!reply.bytes.isEmpty()) SSL_write(ssl, reply.bytes.constData(), static_cast<int>(reply.bytes.size()));
    if (reply.closeNotify) SSL_shutdown(ssl);
    if (reply.keepOpen) {
      char scratch[4096];
      while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
      }
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace testsupport
