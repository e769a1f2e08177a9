#pragma once

#include <QByteArray>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackAcceptor.h"
#include "tests/support/ScriptedSessions.h"

namespace testsupport {

// One step of a scripted FTP session: the control connection, and the data
// connection the script opens (passive) or makes (active) when it says so.
struct FtpStep {
  enum Kind {
    Reply,          // write bytes on the control connection ("{port}" becomes p1,p2 of the data listener)
    ExpectCommand,  // read one command line (up to LF)
    Delay,          // sleep ms
    CloseControl,   // end the send side, read until the client closes, close
    ResetControl,   // close at once with a reset
    CloseControlKeepData,  // end the control connection's send side and go on with the data side
    ResetControlKeepData,  // reset the control connection and go on with the data side
    ListenData,            // open the passive data listener on 127.0.0.1
    AcceptData,            // accept one connection on it
    ConnectData,           // connect from `address` to the address of the last PORT command
    SendData,              // write bytes on the data connection
    ReadData,              // read the data connection until the client ends it
    CloseData,             // close the data connection (orderly)
    ResetData,             // close the data connection with a reset
  };
  Kind kind = Reply;
  QByteArray bytes;
  std::vector<std::size_t> cuts;  // a write pauses ms after each cut offset
  int ms = 0;
  QByteArray address;

  static FtpStep Send(QByteArray b);
  static FtpStep SendSplit(QByteArray b, std::vector<std::size_t> cuts, int pauseMs = 50);
  static FtpStep Expect();
  static FtpStep Sleep(int ms);
  static FtpStep Close();
  static FtpStep Reset();
  static FtpStep CloseControlOnly();
  static FtpStep ResetControlOnly();
  static FtpStep Listen();
  static FtpStep Accept();
  static FtpStep Connect(QByteArray fromAddress = "127.0.0.1");
  static FtpStep Data(QByteArray b, std::vector<std::size_t> cuts = {}, int pauseMs = 50);
  static FtpStep ReadAllData();
  static FtpStep CloseDataConnection();
  static FtpStep ResetDataConnection();
};

// The usual start of a session: welcome, USER answered 331, PASS answered 230.
std::vector<FtpStep> FtpWelcomeAndLogin();
// Appends `more` to `steps`.
std::vector<FtpStep> operator+(std::vector<FtpStep> steps, const std::vector<FtpStep>& more);

// A loopback FTP server on threads of its own that replays exact bytes on
// the control and data connections and records what the client sent on
// each. Control connections are served concurrently, each by the next
// script in the order they were added. After its script a connection keeps
// reading until the client closes. Reads give up after ReadTimeoutMs and
// note a failure; a client that closes a connection ends the script quietly.
class ScriptedFtpServer {
 public:
  static constexpr int ReadTimeoutMs = 10000;

  ScriptedFtpServer();
  ~ScriptedFtpServer();
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  int Port() const { return m_sessions.Port(); }
  void AddConnection(std::vector<FtpStep> steps);
  // The command lines connection `index` sent (without line ends), after
  // waiting up to waitMs for that connection to end.
  std::vector<QByteArray> Commands(int index, int waitMs = 5000);
  // Everything the client sent on the control connection / its data connections.
  QByteArray ControlBytes(int index, int waitMs = 5000);
  QByteArray DataBytes(int index, int waitMs = 5000);
  bool WaitForConnections(int count, int waitMs = 5000);
  int ConnectionCount() const;
  std::string Failures() const;

 private:
  // fd is the control connection.
  struct Session : ScriptedSession<std::vector<FtpStep>> {
    int listener = -1;
    int data = -1;
    int listenPort = 0;
    QByteArray controlBytes;
    QByteArray dataBytes;
  };

  void Serve(Session* session);

  ScriptedSessions<Session> m_sessions;  // last: its threads use the rest
};

}  // namespace testsupport
