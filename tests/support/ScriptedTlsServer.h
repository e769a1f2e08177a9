#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

#include "tests/support/ScriptedSessions.h"

namespace testsupport {

// A loopback TLS server for what a real server will not do: each accepted
// connection completes the handshake with the given certificate, reads a
// request head, sends the reply of its turn and then ends the connection
// either properly (close_notify) or by simply closing the socket.
class ScriptedTlsServer {
 public:
  struct Reply {
    QByteArray bytes;
    bool closeNotify = true;
    // After close_notify the TCP connection stays open until the client ends it.
    bool keepOpen = false;
  };

  ScriptedTlsServer(const QString& certFile, const QString& keyFile);
  ~ScriptedTlsServer();
  ScriptedTlsServer(const ScriptedTlsServer&) = delete;
  ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

  int Port() const { return m_sessions.Port(); }
  QByteArray Url(const QByteArray& path) const;
  // The reply of the next accepted connection.
  void AddReply(Reply reply);
  // The request heads received so far.
  std::vector<QByteArray> Requests() const;

 private:
  struct Connection : ScriptedSession<Reply> {};

  void Serve(Connection* connection);

  struct Context;
  std::unique_ptr<Context> m_context;
  std::vector<QByteArray> m_requests;       // guarded by the sessions' mutex
  ScriptedSessions<Connection> m_sessions;  // last: its threads use the rest
};

}  // namespace testsupport
