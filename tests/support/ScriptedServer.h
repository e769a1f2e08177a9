#pragma once

#include <QByteArray>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/LoopbackAcceptor.h"
#include "tests/support/ScriptedSessions.h"

namespace testsupport {

// One step of a conversation with one accepted client.
struct ScriptStep {
  enum Kind {
    Send,               // write bytes (in pieces at cuts, with short pauses between them)
    ExpectRequestHead,  // read up to and including CR LF CR LF
    ExpectLine,         // read up to and including LF
    ExpectBytes,        // read count bytes
    Delay,              // sleep ms
    Close,              // end the send side, read until the client closes, close
    Reset,              // close at once with a reset (SO_LINGER 0)
    Relay               // act as a tunnel to 127.0.0.1:port until both sides have closed
  };
  Kind kind = Send;
  QByteArray bytes;
  int ms = 0;
  std::size_t count = 0;
  std::vector<std::size_t> cuts;  // offsets into bytes where a Send pauses
  int port = 0;                   // Relay target
  int portOffset = -1;            // Relay target read from what the client sent, when >= 0

  static ScriptStep SendBytes(QByteArray b);
  // The client sees the pieces in separate reads (a pause of pauseMs after each cut).
  static ScriptStep SendSplit(QByteArray b, std::vector<std::size_t> cuts, int pauseMs = 50);
  static ScriptStep ExpectHead();
  static ScriptStep ExpectOneLine();
  static ScriptStep Expect(std::size_t count);
  static ScriptStep Sleep(int ms);
  static ScriptStep CloseGracefully();
  static ScriptStep ResetConnection();
  // Connects to 127.0.0.1:port and copies bytes both ways (the client's bytes
  // that no Expect step took go first); what the client sends is still
  // recorded. Ends the script.
  static ScriptStep RelayTo(int port);
  // RelayTo the port in the two bytes (network order) at offset of what the
  // client sent, such as the port a SOCKS request names.
  static ScriptStep RelayToRequestedPort(std::size_t offset);
};

// A whole HTTP/1.1 response: status line, the given header lines (without line
// ends), a Content-Length line unless withLength is false, an empty line, body.
QByteArray HttpResponse(int status, const QByteArray& reason, const QByteArray& body,
                        const std::vector<QByteArray>& headerLines = {}, bool withLength = true);

// A loopback TCP server on its own thread that replays exact bytes and
// records what each client sent. Connections are served concurrently, each
// by the next script in the order they were added; a connection without a
// script only records. After its script a connection keeps reading until the
// client closes. Expect steps and that final read give up after
// ReadTimeoutMs and note a failure.
class ScriptedServer {
 public:
  static constexpr int ReadTimeoutMs = 10000;

  ScriptedServer();   // listens on 127.0.0.1, port chosen by the system
  ~ScriptedServer();  // stops every thread and closes every socket

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const { return m_sessions.Port(); }
  // Script for the next accepted connection (scripts are used in order).
  void AddConnection(std::vector<ScriptStep> steps);
  // Everything connection connectionIndex (0-based) received, after waiting up
  // to waitMs for it to be accepted and to end.
  QByteArray Received(int connectionIndex, int waitMs = 5000);
  // Waits up to waitMs until at least count connections have been accepted.
  bool WaitForConnections(int count, int waitMs = 5000);
  int ConnectionCount() const;
  // Problems met while running scripts (timeouts, send failures), one per
  // line; empty when all went to plan.
  std::string Failures() const;

 private:
  struct Connection : ScriptedSession<std::vector<ScriptStep>> {
    QByteArray received;
  };

  void Serve(Connection* connection);
  // Reads once into connection->received; false at end of stream, error,
  // stop or after timeoutMs without data.
  bool ReadSome(Connection* connection, int timeoutMs, bool* timedOut);
  bool SendAll(int fd, const char* data, std::size_t len);
  void Relay(Connection* connection, int port, std::size_t consumed);

  ScriptedSessions<Connection> m_sessions;  // last: its threads use the rest
};

}  // namespace testsupport
