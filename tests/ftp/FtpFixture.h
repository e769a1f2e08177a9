#pragma once

// What the scripted-server tests of the FTP client share: a client with its
// events recorded, a temp directory for local files, and script pieces.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <ostream>
#include <string>
#include <vector>

#include "ftp/FtpCli.h"
#include "tests/support/EventPump.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestFiles.h"

// Byte strings in test messages as text.
inline void PrintTo(const QByteArray& bytes, std::ostream* os) { *os << '"' << bytes.toStdString() << '"'; }

namespace ftp {

using testsupport::ReadFile;
using testsupport::WriteFile;

using testsupport::FreePort;
using testsupport::FtpStep;
using testsupport::FtpWelcomeAndLogin;
using testsupport::ScriptedFtpServer;
using Script = std::vector<FtpStep>;

inline Script Welcome() { return {FtpStep::Send("220 Hi\r\n")}; }

// A command and the reply to it.
inline Script Answer(const QByteArray& reply) { return {FtpStep::Expect(), FtpStep::Send(reply + "\r\n")}; }

inline Script Quit() { return Answer("221 Goodbye") + Script{FtpStep::Close()}; }

// PASV answered with the port of a fresh data listener.
inline Script Pasv(const QByteArray& address = "127,0,0,1") {
  return {FtpStep::Listen(), FtpStep::Expect(),
          FtpStep::Send("227 Entering Passive Mode (" + address + ",{port}).\r\n")};
}

// The data command answered 150, `data` sent on the connection the client
// opened (passive) or the server makes (active), then the orderly end.
inline Script Transfer(bool passive, const QByteArray& data,
                       const QByteArray& final = "226 Transfer complete") {
  Script s;
  if (passive) s.push_back(FtpStep::Accept());
  s.push_back(FtpStep::Expect());
  if (!passive) s.push_back(FtpStep::Connect());
  return s + Script{FtpStep::Send("150 Opening BINARY mode data connection\r\n"), FtpStep::Data(data),
                    FtpStep::CloseDataConnection(), FtpStep::Send(final + "\r\n")};
}

// Login, TYPE, PORT or PASV, the transfer and QUIT.
inline Script DownloadSession(bool passive, const QByteArray& data) {
  return FtpWelcomeAndLogin() + Answer("200 Type set to I") +
         (passive ? Pasv() : Answer("200 PORT command successful")) + Transfer(passive, data) + Quit();
}

// Bytes that differ from one offset to the next.
inline QByteArray Pattern(int size, int seed = 0) {
  QByteArray out(size, '\0');
  for (int i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 251 + seed) & 0xFF);
  return out;
}

class FtpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cli.SetHostName("127.0.0.1");
    cli.SetPort(QByteArray::number(server.Port()));
    cli.SetUserName("alice");
    cli.SetPassWord("s3cret");
    cli.SetHostFileName("file.bin");
    cli.SetLocalFileName(QFile::encodeName(LocalPath()));
    cli.OnDisplay = [this](TCustomFtpCli*, QByteArray& msg) { display.push_back(msg); };
    cli.OnProgress = [this](TCustomFtpCli*, std::int64_t count, bool&) { progress.push_back(count); };
    cli.OnRequestDone = [this](TCustomFtpCli*, TFtpRequest rq, int err) {
      ++doneCount;
      doneRequest = rq;
      doneError = err;
    };
  }
  void TearDown() override {
    // Handlers of the test body may refer to its locals, which are gone.
    cli.OnStateChange = nullptr;
    cli.OnResponse = nullptr;
    cli.OnCommand = nullptr;
    cli.OnError = nullptr;
    cli.OnDisplayFile = nullptr;
    cli.OnReadyToTransmit = nullptr;
    cli.OnSessionClosed = nullptr;
    cli.OnSessionConnected = nullptr;
    // A failed operation leaves the control connection open.
    cli.TCustomFtpCli::Abort();
    EXPECT_EQ(server.Failures(), "");
  }

  QString LocalPath(const char* name = "file.bin") const { return dir.filePath(QString::fromLatin1(name)); }
  bool Displayed(const QByteArray& line) const {
    return std::find(display.begin(), display.end(), line) != display.end();
  }
  std::string DisplayText() const {
    std::string out;
    for (const QByteArray& line : display) out += line.toStdString() + "\n";
    return out;
  }
  bool Run(void (TCustomFtpCli::*operation)()) { return cli.RunBlocking(operation); }
  // Lets the request-done notice of the last request run.
  void Settle() { testsupport::PumpFor(50); }

  QTemporaryDir dir;
  ScriptedFtpServer server;
  TFtpClient cli;
  std::vector<QByteArray> display;
  std::vector<std::int64_t> progress;
  int doneCount = 0;
  TFtpRequest doneRequest = TFtpRequest::ftpNone;
  int doneError = -1;
};

}  // namespace ftp
