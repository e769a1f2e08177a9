// The data side of the FTP client against a scripted server: passive and
// active connections, the two ends of a transfer, resuming, failures that
// must not pass for a success, compressed mode, listings and uploads.
#include <QFileInfo>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "ftp/FtpCli.h"
#include "ftp/ZlibStream.h"
#include "platform/MessageWait.h"
#include "tests/ftp/FtpFixture.h"

namespace ftp {
namespace {

using FtpTransferTest = FtpFixture;

// Deflate is a static call that fills out with the packed bytes. Its error text is dropped because
// the tests only check the bytes after a round trip through the client.
QByteArray Deflated(const QByteArray& plain) {
  QByteArray out, error;
  TZlibStream::Deflate(plain, out, error);
  return out;
}

// Inflates the whole buffer in one call on a fresh TZlibStream. The callback appends each piece it
// is given and returns true so inflation goes on. It turns what a compressed upload put on the
// data connection back into the plain file for comparison.
QByteArray Inflated(const QByteArray& packed) {
  TZlibStream inflater;
  QByteArray out, error;
  inflater.Inflate(
      packed.constData(), packed.size(),
      [&](const char* data, std::int64_t len) {
        // The callback gets a 64-bit length, but QByteArray::append takes a qsizetype, so the
        // length is cast.
        out.append(data, static_cast<qsizetype>(len));
        return true;
      },
      error);
  return out;
}

// One 300000-byte download runs four times: over a passive and an active data connection, each
// with the 226 reply before the data connection closes and after it. The client must wait for both
// events in either order before it reports success.
TEST_F(FtpTransferTest, BothModesAndBothOrdersOfTheTwoEnds) {
  const QByteArray data = Pattern(300000);
  for (bool passive : {true, false}) {
    for (bool replyFirst : {true, false}) {
      const std::string name =
          std::string(passive ? "passive" : "active") + (replyFirst ? ", 226 first" : ", close first");
      // Each round gets a fresh server, so it has its own port and its own recorded commands.
      // Commands(0) then means this round's only control connection.
      ScriptedFtpServer local;
      Script transfer;
      // In passive mode the server accepts the client's data connection before it reads RETR. In
      // active mode it reads the command first and then connects to the port the client named.
      if (passive) transfer.push_back(FtpStep::Accept());
      transfer.push_back(FtpStep::Expect());
      if (!passive) transfer.push_back(FtpStep::Connect());
      // The data goes out in several pieces rather than one write, so the client's read loop meets
      // more than one read.
      transfer =
          transfer + Script{FtpStep::Send("150 Opening\r\n"), FtpStep::Data(data, {1, 5000, 70000}, 30)};
      // The two orders differ only in which event comes first. The 200 ms pause makes sure the
      // client sees the first event alone before the second arrives.
      if (replyFirst) {
        transfer = transfer +
                   Script{FtpStep::Send("226 Done\r\n"), FtpStep::Sleep(200), FtpStep::CloseDataConnection()};
      } else {
        transfer = transfer +
                   Script{FtpStep::CloseDataConnection(), FtpStep::Sleep(200), FtpStep::Send("226 Done\r\n")};
      }
      // With login (USER, PASS), TYPE, then PASV or PORT, RETR and QUIT, the client sends six
      // commands. The size check below relies on this, and the fourth command (index 3) is the one
      // that opens the data side.
      local.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") +
                          (passive ? Pasv() : Answer("200 PORT command successful")) + transfer + Quit());
      // The fixture's client is reused in all four rounds. Only the mode and the port change
      // between them.
      cli.SetPassive(passive);
      cli.SetPort(QByteArray::number(local.Port()));
      // progress collects the counts the fixture records during the transfer. It is cleared so
      // each round checks only its own counts.
      progress.clear();
      ASSERT_TRUE(cli.Receive()) << name << ": " << cli.ErrorMessage().constData();
      EXPECT_EQ(ReadFile(LocalPath()), data) << name;
      EXPECT_EQ(cli.ByteCount(), data.size()) << name;
      ASSERT_FALSE(progress.empty()) << name;
      // A fresh download reports 0 first. The counts never go down, and the last one never passes
      // the file size.
      EXPECT_EQ(progress.front(), 0) << name;
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << name;
      EXPECT_LE(progress.back(), data.size()) << name;
      const std::vector<QByteArray> sent = local.Commands(0);
      ASSERT_EQ(sent.size(), 6u) << name;
      if (passive) {
        EXPECT_EQ(sent[3], "PASV") << name;
      } else {
        // In active mode the PORT argument starts with the loopback address as four
        // comma-separated bytes. The two port bytes after it differ from run to run, so only the
        // first 15 characters are compared.
        EXPECT_EQ(sent[3].left(15), "PORT 127,0,0,1,") << name;
      }
      // An empty Failures() text means the server met every step of its script as written.
      EXPECT_EQ(local.Failures(), "") << name;
    }
  }
}

TEST_F(FtpTransferTest, ActiveModeTakesTheDataOnlyFromTheServer) {
  // The port listens on the control connection's own address only, and a
  // connection from another address is turned away; the client keeps
  // waiting for the server's own.
  QByteArray listening;
  // OnCommand fires as a command goes out. At PORT the client's data socket is already listening,
  // so its local address is read then. The port it also returns is not checked.
  cli.OnCommand = [&listening](TCustomFtpCli* c, QByteArray& cmd) {
    int port = 0;
    if (cmd.startsWith("PORT")) c->DataSocket()->GetSockName(listening, port);
  };
  server.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Answer("200 PORT ok") +
                       Script{FtpStep::Expect(), FtpStep::Connect("127.0.0.2"), FtpStep::Data("intruder"),
                              FtpStep::Sleep(200), FtpStep::Connect("127.0.0.1"),
                              FtpStep::Send("150 Opening\r\n"), FtpStep::Data("the real data"),
                              FtpStep::CloseDataConnection(), FtpStep::Send("226 Done\r\n")} +
                       Quit());
  ASSERT_TRUE(cli.Receive()) << cli.ErrorMessage().constData();
  // The listener must be bound to the control connection's local address, not to any address.
  EXPECT_EQ(listening, QByteArray("127.0.0.1"));
  EXPECT_EQ(ReadFile(LocalPath()), "the real data");
  EXPECT_TRUE(Displayed("! Data connection from 127.0.0.2 refused, waiting for 127.0.0.1")) << DisplayText();
}

TEST_F(FtpTransferTest, PassiveModeConnectsToTheServerWhateverTheReplyNames) {
  cli.SetPassive(true);
  server.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv("10,9,8,7") +
                       Transfer(true, "safe") + Quit());
  ASSERT_TRUE(cli.Receive()) << cli.ErrorMessage().constData();
  EXPECT_EQ(ReadFile(LocalPath()), "safe");
  bool noted = false;
  // The port in the note is not fixed, so the loop matches the note's start and looks for the
  // loopback address anywhere in the same line.
  for (const QByteArray& line : display) {
    noted = noted || (line.startsWith("! Passive reply names 10.9.8.7:") && line.contains("127.0.0.1"));
  }
  EXPECT_TRUE(noted) << DisplayText();
}

TEST_F(FtpTransferTest, AsciiTypeStoresLfLineEndsAndImageTypeEveryByte) {
  // Pieces cut between a CR and its LF; a lone CR inside and a CR at the very end stay.
  QByteArray sent, text;
  // 3000 numbered lines give a stream well past 9000 bytes, so the cut searched for below exists.
  // The sent copy ends each line in CRLF and the expected copy in LF.
  for (int i = 0; i < 3000; ++i) {
    sent += "line " + QByteArray::number(i) + "\r\n";
    text += "line " + QByteArray::number(i) + "\n";
  }
  // In ASCII type a CR directly followed by LF becomes LF. A CR with anything else after it stays,
  // and so does a CR at the very end of the stream, where no LF can follow.
  sent += "a lone\rCR\r\nlast\r";
  text += "a lone\rCR\nlast\r";
  // indexOf finds the first CRLF at or after offset 9000, and +1 points just past its CR. For a
  // pair starting at 9005 the cut falls at 9006. The client must then hold the CR until it sees
  // whether the next piece starts with LF.
  const std::size_t betweenCrAndLf = static_cast<std::size_t>(sent.indexOf("\r\n", 9000) + 1);
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "image" : "ASCII");
    ScriptedFtpServer local;
    local.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv() +
                        Script{FtpStep::Accept(), FtpStep::Expect(), FtpStep::Send("150 Opening\r\n"),
                               FtpStep::Data(sent, {4095, betweenCrAndLf}, 30),
                               FtpStep::CloseDataConnection(), FtpStep::Send("226 Done\r\n")} +
                        Quit());
    cli.SetPassive(true);
    cli.SetBinary(binary);
    cli.SetPort(QByteArray::number(local.Port()));
    ASSERT_TRUE(cli.Receive()) << cli.ErrorMessage().constData();
    EXPECT_EQ(local.Commands(0).at(2), binary ? QByteArray("TYPE I") : QByteArray("TYPE A"));
    // In image type every byte is stored, CRs included.
    EXPECT_EQ(ReadFile(LocalPath()), binary ? sent : text);
    EXPECT_EQ(local.Failures(), "");
  }
}

TEST_F(FtpTransferTest, APassiveReplyThatDoesNotParseEndsTheTransfer) {
  cli.SetPassive(true);
  // Four malformed 227 replies: no parentheses, a number above 255, non-numbers, and only five
  // numbers.
  const char* replies[] = {
      "227 Entering Passive Mode 127,0,0,1,7,138", "227 Entering Passive Mode (127,0,0,1,300,1)",
      "227 Entering Passive Mode (a,b,c,d,e,f)", "227 Entering Passive Mode (127,0,0,1,7)"};
  for (const char* reply : replies) {
    ScriptedFtpServer local;
    // The script ends after the PASV answer, so the client must give up without sending RETR. The
    // command check below confirms that PASV is the last command sent.
    local.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Answer(reply));
    cli.SetPort(QByteArray::number(local.Port()));
    EXPECT_FALSE(cli.Receive()) << reply;
    // The error is 550 with the whole bad reply quoted after a fixed prefix.
    EXPECT_EQ(cli.ErrorMessage(), "550 Invalid passive reply: " + QByteArray(reply)) << reply;
    EXPECT_EQ(cli.RequestResult(), 550) << reply;
    // The qualified call runs TCustomFtpCli's own Abort even if cli's type overrides it. It ends
    // the session before the server's commands are read and the next round starts.
    cli.TCustomFtpCli::Abort();
    EXPECT_EQ(local.Commands(0), (std::vector<QByteArray>{"USER alice", "PASS s3cret", "TYPE I", "PASV"}))
        << reply;
  }
}

TEST_F(FtpTransferTest, RestartGetFollowsTheAnswerToRest) {
  struct Case {
    const char* name;
    QByteArray local;      // the local file before
    QByteArray restReply;  // empty: no REST is sent
    bool success;
    QByteArray sent;   // what the server sends for RETR
    QByteArray after;  // the local file after
    // The first progress count expected. A value of -1 means the case does not check progress,
    // because no transfer takes place.
    std::int64_t firstCount;
  };
  const QByteArray whole = Pattern(3000);
  // With 350 the client resumes at 1000 and ends with the whole file. With 200 or 502 no transfer
  // runs, the file keeps its 1000 bytes, the error is the REST reply and RestRefused is set. An
  // empty local file sends no REST and downloads from 0.
  const std::vector<Case> cases = {
      {"350 continues", whole.left(1000), "350 Restarting at 1000", true, whole.mid(1000), whole, 1000},
      {"200 is no go-ahead", whole.left(1000), "200 Whatever", false, "", whole.left(1000), -1},
      {"502 refuses", whole.left(1000), "502 REST not implemented", false, "", whole.left(1000), -1},
      {"empty file", "", "", true, whole, whole, 0},
  };
  cli.SetPassive(true);
  for (const Case& c : cases) {
    WriteFile(LocalPath(), c.local);
    ScriptedFtpServer local;
    Script script = FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv();
    // Failing cases get neither a transfer nor QUIT, so the client must stop right after the REST
    // reply.
    if (!c.restReply.isEmpty()) script = script + Answer(c.restReply);
    // The script has no REST answer when restReply is empty, so the REST check below fails if the
    // client sends one anyway.
    if (c.success) script = script + Transfer(true, c.sent) + Quit();
    local.AddConnection(script);
    cli.SetPort(QByteArray::number(local.Port()));
    progress.clear();
    EXPECT_EQ(cli.RestartGet(), c.success) << c.name << ": " << cli.ErrorMessage().constData();
    EXPECT_EQ(ReadFile(LocalPath()), c.after) << c.name;
    if (c.firstCount >= 0) {
      ASSERT_FALSE(progress.empty()) << c.name;
      EXPECT_EQ(progress.front(), c.firstCount) << c.name;
    }
    if (!c.success) {
      EXPECT_EQ(cli.ErrorMessage(), c.restReply) << c.name;
    }
    EXPECT_EQ(cli.RestRefused(), !c.success) << c.name;
    cli.TCustomFtpCli::Abort();
    const std::vector<QByteArray> sent = local.Commands(0);
    // The REST argument must equal the local file's length, here 1000.
    const bool restSent = std::find(sent.begin(), sent.end(), "REST 1000") != sent.end();
    EXPECT_EQ(restSent, !c.restReply.isEmpty()) << c.name;
    EXPECT_EQ(local.Failures(), "") << c.name;
  }
}

// More data than the size the server gave ends the transfer before it reaches
// the file, on the spliced path and on the read path, for a new file and for a
// resume whose server sends from the start again. Text is not counted.
TEST_F(FtpTransferTest, ABinaryDownloadTakesNoBytePastTheAnnouncedSize) {
  const QByteArray whole = Pattern(5000);
  // tooMuch is 8000 bytes: the 5000 announced plus 3000 more.
  const QByteArray tooMuch = whole + Pattern(3000, 7);
  struct Case {
    const char* name;
    bool throttled;
    bool binary;
    QByteArray local;  // resumed when not empty
    QByteArray sent;
    bool ok;
  };
  // For a resume, the check counts local bytes plus received bytes. If the server sends the whole
  // 5000 from the start after REST, that makes 1000 + 5000 = 6000, which passes 5000 and must
  // fail. The text case sends 8000 bytes in ASCII type and succeeds, because text is not counted.
  const std::vector<Case> cases = {
      {"more than the file", false, true, "", tooMuch, false},
      {"more than the file, read path", true, true, "", tooMuch, false},
      {"the whole file after REST", false, true, whole.left(1000), whole, false},
      {"the whole file after REST, read path", true, true, whole.left(1000), whole, false},
      {"exactly the file", false, true, "", whole, true},
      {"exactly the rest", true, true, whole.left(1000), whole.mid(1000), true},
      {"text", false, false, "", tooMuch, true},
  };
  cli.SetPassive(true);
  // All cases announce 5000 bytes. The bandwidth limit of 1 << 30 is high enough that turning
  // bandwidth control on moves a case to the read path without slowing it.
  cli.SetAnnouncedSize(whole.size());
  cli.SetBandwidthLimit(1 << 30);
  for (const Case& c : cases) {
    QFile::remove(LocalPath());
    if (!c.local.isEmpty()) WriteFile(LocalPath(), c.local);
    cli.SetBinary(c.binary);
    // The option mask is replaced, not added to, so each case has either bandwidth control alone
    // or no options.
    cli.SetOptions(c.throttled ? unsigned{ftpBandwidthControl} : 0u);
    ScriptedFtpServer local;
    Script script = FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv();
    if (!c.local.isEmpty()) script = script + Answer("350 Restarting");
    local.AddConnection(script + Transfer(true, c.sent) + Quit());
    cli.SetPort(QByteArray::number(local.Port()));
    // A non-empty local file means a resume through RestartGet, and the script then answers REST
    // with 350. Otherwise it is a plain Receive.
    EXPECT_EQ(c.local.isEmpty() ? cli.Receive() : cli.RestartGet(), c.ok)
        << c.name << ": " << cli.ErrorMessage().constData();
    const QByteArray after = ReadFile(LocalPath());
    if (c.ok) {
      EXPECT_EQ(after, c.local + c.sent) << c.name;
    } else {
      // A failure gives 552 and names the announced 5000. The file must hold no more than 5000
      // bytes and must still start with the local part, so no extra byte reached it.
      EXPECT_EQ(cli.ErrorMessage(), "The server sent more than the 5000 bytes it announced") << c.name;
      EXPECT_EQ(cli.RequestResult(), 552) << c.name;
      EXPECT_LE(after.size(), whole.size()) << c.name;
      EXPECT_TRUE(after.startsWith(c.local)) << c.name;
    }
    cli.TCustomFtpCli::Abort();
    EXPECT_EQ(local.Failures(), "") << c.name;
  }
}

TEST_F(FtpTransferTest, OffsetsBeyond2GiBStayExact) {
  // A sparse local file of 3 GiB: REST and the progress count go past 32 bits.
  const std::int64_t size = std::int64_t{3} << 30;
  {
    QFile f(LocalPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(size));
  }
  cli.SetPassive(true);
  server.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv() + Answer("350 Restarting") +
                       Transfer(true, "tail") + Quit());
  ASSERT_TRUE(cli.RestartGet()) << cli.ErrorMessage().constData();
  // Index 4 is the command after USER, PASS, TYPE and PASV.
  EXPECT_EQ(server.Commands(0)[4], "REST 3221225472");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), size);
  // The four bytes of "tail" land after the existing 3 GiB.
  EXPECT_EQ(QFileInfo(LocalPath()).size(), size + 4);
}

TEST_F(FtpTransferTest, AResumePositionPastTheEndOfTheFileIsRefused) {
  WriteFile(LocalPath(), "short");
  // With ftpNoAutoResumeAt set, the resume position given here, 100, is used even though the local
  // file holds only five bytes.
  cli.SetOptions(ftpAcceptLF | ftpNoAutoResumeAt);
  cli.SetResumeAt(100);
  cli.SetPassive(true);
  server.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv() +
                       Answer("350 Restarting at 100"));
  // The server accepts REST, so the refusal comes from the client when it cannot place itself at
  // 100 in a 5-byte file. The error is 550 and the file is unchanged.
  EXPECT_FALSE(cli.RestartGet());
  EXPECT_EQ(cli.ErrorMessage(), "Unable to set resume position in local file");
  EXPECT_EQ(cli.RequestResult(), 550);
  EXPECT_EQ(ReadFile(LocalPath()), "short");
}

TEST_F(FtpTransferTest, RetrRefusedLeavesTheFileAsItWasAndTheReply) {
  WriteFile(LocalPath(), "old contents");
  cli.SetPassive(true);
  // The server accepts the data connection and then answers RETR with 550, so the data side opens
  // but no 1xx reply follows.
  server.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv() + Script{FtpStep::Accept()} +
                       Answer("550 file.bin: No such file or directory"));
  EXPECT_FALSE(cli.Receive());
  EXPECT_EQ(cli.ErrorMessage(), "550 file.bin: No such file or directory");
  EXPECT_EQ(cli.LastResponse(), "550 file.bin: No such file or directory");
  EXPECT_EQ(cli.RequestResult(), 550);
  // A refused RETR leaves the control connection up, and both the error and the last response hold
  // the server's reply.
  EXPECT_TRUE(cli.Connected());
  EXPECT_EQ(ReadFile(LocalPath()), "old contents");
}

TEST_F(FtpTransferTest, TransfersThatDidNotEndInOrderFailAndKeepWhatArrived) {
  struct Case {
    const char* name;
    Script transfer;  // after RETR was read
    QByteArray error;
    // When keepsData is true, the bytes received before the failure stay in the file. Only the
    // case where no 1xx reply ever came leaves the file empty.
    bool keepsData;
  };
  const QByteArray part = Pattern(5000);
  const std::vector<Case> cases = {
      {"data connection reset",
       {FtpStep::Send("150 Opening\r\n"), FtpStep::Data(part), FtpStep::Sleep(200),
        FtpStep::ResetDataConnection(), FtpStep::Sleep(200), FtpStep::Send("226 Done\r\n"),
        FtpStep::Expect()},
       "426 Data connection closed. Connection reset by peer (error #104)",
       true},
      {"control closed before the final reply",
       {FtpStep::Send("150 Opening\r\n"), FtpStep::Data(part), FtpStep::CloseDataConnection(),
        FtpStep::Close()},
       "500 Control connection closed.",
       true},
      {"final reply negative",
       {FtpStep::Send("150 Opening\r\n"), FtpStep::Data(part), FtpStep::CloseDataConnection(),
        FtpStep::Send("451 Local error in processing\r\n")},
       "451 Local error in processing",
       true},
      {"first reply not 1xx",
       {FtpStep::Send("425 Can't open data connection\r\n")},
       "425 Can't open data connection",
       false},
  };
  cli.SetPassive(true);
  for (const Case& c : cases) {
    // The file is removed before each case, so an empty result really means nothing was written.
    QFile::remove(LocalPath());
    ScriptedFtpServer local;
    local.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv() +
                        Script{FtpStep::Accept(), FtpStep::Expect()} + c.transfer);
    cli.SetPort(QByteArray::number(local.Port()));
    display.clear();
    EXPECT_FALSE(cli.Receive()) << c.name;
    EXPECT_EQ(cli.ErrorMessage(), c.error) << c.name << "\n" << DisplayText();
    // Every failure must leave a nonzero request result.
    EXPECT_NE(cli.RequestResult(), 0) << c.name;
    EXPECT_EQ(ReadFile(LocalPath()), c.keepsData ? part : QByteArray()) << c.name;
    cli.TCustomFtpCli::Abort();
    EXPECT_EQ(local.Failures(), "") << c.name;
  }
}

// After 226 the client still waits for the data connection, and the way that connection ends
// decides the result. It ends in order after the control connection is closed or reset: success.
// It is reset: 426. A second 1xx reply is followed by a cut data connection and a closed control
// connection: 500. A second 1xx reply is followed by data and 226: success.
TEST_F(FtpTransferTest, AfterTheFinalReplyTheDataConnectionDecides) {
  struct Case {
    const char* name;
    Script transfer;   // after RETR was read
    QByteArray error;  // empty: success
  };
  const QByteArray part = Pattern(5000);
  const QByteArray rest = Pattern(7000, 1);
  // Each case opens with 150, 5000 bytes and a short pause. The rest then follows a possibly early
  // 226.
  const Script early = {FtpStep::Send("150 Opening\r\n"), FtpStep::Data(part), FtpStep::Sleep(100)};
  const std::vector<Case> cases = {
      {"226, control closed, then the data ends in order",
       early + Script{FtpStep::Send("226 Done\r\n"), FtpStep::CloseControlOnly(), FtpStep::Sleep(200),
                      FtpStep::Data(rest), FtpStep::CloseDataConnection()},
       ""},
      {"226, control reset, then the data ends in order",
       early + Script{FtpStep::Send("226 Done\r\n"), FtpStep::Sleep(100), FtpStep::ResetControlOnly(),
                      FtpStep::Sleep(200), FtpStep::Data(rest), FtpStep::CloseDataConnection()},
       ""},
      {"226, control closed, then the data is reset",
       early + Script{FtpStep::Send("226 Done\r\n"), FtpStep::CloseControlOnly(), FtpStep::Sleep(200),
                      FtpStep::Data(rest), FtpStep::Sleep(200), FtpStep::ResetDataConnection()},
       "426 Data connection closed. Connection reset by peer (error #104)"},
      {"a second preliminary reply, the data cut, the control closed",
       early + Script{FtpStep::Send("125 Transfer starting\r\n"), FtpStep::CloseDataConnection(),
                      FtpStep::Sleep(200), FtpStep::Close()},
       "500 Control connection closed."},
      {"a second preliminary reply, then the final one",
       early +
           Script{FtpStep::Send("125 Transfer starting\r\n"), FtpStep::Data(rest),
                  FtpStep::CloseDataConnection(), FtpStep::Send("226 Done\r\n")} +
           Quit(),
       ""},
  };
  cli.SetPassive(true);
  for (const Case& c : cases) {
    QFile::remove(LocalPath());
    ScriptedFtpServer local;
    local.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv() +
                        Script{FtpStep::Accept(), FtpStep::Expect()} + c.transfer);
    cli.SetPort(QByteArray::number(local.Port()));
    display.clear();
    const bool ok = cli.Receive();
    EXPECT_EQ(ok, c.error.isEmpty()) << c.name << "\n" << DisplayText();
    EXPECT_EQ(cli.ErrorMessage(), c.error) << c.name << "\n" << DisplayText();
    const QByteArray got = ReadFile(LocalPath());
    if (ok) {
      EXPECT_TRUE(got == part + rest) << c.name << ": " << got.size() << " bytes";
    } else {
      // On failure the file holds a prefix of part + rest that is at least as long as part, so
      // nothing that arrived was lost or changed.
      EXPECT_TRUE((part + rest).startsWith(got) && got.size() >= part.size()) << c.name;
    }
    cli.TCustomFtpCli::Abort();
    EXPECT_EQ(local.Failures(), "") << c.name;
  }
}

// The earlier file survives a refusal, even one that comes after the data connection has closed.
// An empty download replaces it once 150 and 226 arrive, even if the data connection closed before
// the 150. A full download replaces it.
TEST_F(FtpTransferTest, AFileOnDiskIsReplacedOnlyOnceTheServerSendsTheNewOne) {
  const QByteArray earlier = "the user's earlier file";
  const QByteArray data = Pattern(100000);
  struct Case {
    const char* name;
    Script transfer;
    bool ok;
    QByteArray after;
  };
  const std::vector<Case> cases = {
      {"refused after the data connection closed",
       {FtpStep::CloseDataConnection(), FtpStep::Send("550 No such file\r\n")},
       false,
       earlier},
      {"an empty file whose data connection closed before the go-ahead",
       Script{FtpStep::CloseDataConnection(), FtpStep::Sleep(100), FtpStep::Send("150 Opening\r\n"),
              FtpStep::Send("226 Done\r\n")} +
           Quit(),
       true, QByteArray()},
      {"a new file",
       Script{FtpStep::Send("150 Opening\r\n"), FtpStep::Data(data), FtpStep::CloseDataConnection(),
              FtpStep::Send("226 Done\r\n")} +
           Quit(),
       true, data},
  };
  cli.SetPassive(true);
  for (const Case& c : cases) {
    // The earlier contents are written again before each case, because a previous case may have
    // replaced them.
    QFile file(LocalPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(earlier);
    file.close();
    ScriptedFtpServer local;
    local.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv() +
                        Script{FtpStep::Accept(), FtpStep::Expect()} + c.transfer);
    cli.SetPort(QByteArray::number(local.Port()));
    EXPECT_EQ(cli.Receive(), c.ok) << c.name << ": " << cli.ErrorMessage().constData();
    EXPECT_EQ(ReadFile(LocalPath()), c.after) << c.name;
    cli.TCustomFtpCli::Abort();
    EXPECT_EQ(local.Failures(), "") << c.name;
  }
}

TEST_F(FtpTransferTest, AFailingLocalWriteIsAFailureWhateverTheServerSays) {
  // Every write to /dev/full fails with "No space left on device". Machines without it skip the
  // test.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  cli.SetLocalFileName("/dev/full");
  cli.SetPassive(true);
  server.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv() +
                       Transfer(true, Pattern(3000000)));
  EXPECT_FALSE(cli.Receive());
  EXPECT_EQ(cli.ErrorMessage(), "Unable to write local file /dev/full: No space left on device");
  EXPECT_EQ(cli.RequestResult(), 550);
  EXPECT_TRUE(Displayed("! Error writing local file")) << DisplayText();
}

TEST_F(FtpTransferTest, AnAbortAskedForByProgressIsNoSuccessEvenAfter226) {
  cli.SetPassive(true);
  std::int64_t countAtStop = -1;
  // The callback asks for an abort once a count above 0 arrives, so a report of 0 lets the
  // transfer start. countAtStop keeps the first count that stopped it.
  cli.OnProgress = [&](TCustomFtpCli*, std::int64_t count, bool& abort) {
    abort = count > 0;
    if (abort && countAtStop < 0) countAtStop = count;
  };
  server.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv() +
                       Script{FtpStep::Accept(), FtpStep::Expect(), FtpStep::Send("150 Opening\r\n"),
                              FtpStep::Data(Pattern(10000), {5000}, 200), FtpStep::Sleep(200),
                              FtpStep::Send("226 Done\r\n")});
  EXPECT_FALSE(cli.Receive());
  EXPECT_EQ(cli.ErrorMessage(), "426 Transfer aborted on request");
  EXPECT_TRUE(Displayed("! Abort requested"));
  const QByteArray kept = ReadFile(LocalPath());
  EXPECT_GT(kept.size(), 0);
  EXPECT_LE(kept.size(), 5000);
  EXPECT_EQ(kept, Pattern(5000).left(kept.size()));
  // The file must equal the counted prefix of the pattern, so nothing read after the stop was
  // written.
  EXPECT_EQ(kept.size(), countAtStop) << "the file holds what was counted before the stop";
}

// A sink takes the bytes in place of the local file, from the REST offset on,
// and ends the transfer once it has what it wants; no local file is made. A
// sink that can take them from a pipe gets them all that way, and what it
// leaves there when it stops is dropped.
TEST_F(FtpTransferTest, ADownloadSinkTakesTheBytesAndMayStopThem) {
  const QByteArray whole = Pattern(10000);
  for (const bool fromPipe : {false, true}) {
    for (const bool stopEarly : {false, true}) {
      SCOPED_TRACE(std::string(fromPipe ? "pipe" : "bytes") + (stopEarly ? ", stops" : ""));
      QFile::remove(LocalPath());
      cli.SetPassive(true);
      // An empty local file name together with a sink means no file is created. The check near the
      // end of the loop confirms this.
      cli.SetLocalFileName(QByteArray());
      cli.SetOptions(cli.Options() | ftpNoAutoResumeAt);
      // The resume point 4000 is given with ftpNoAutoResumeAt set and no local file. The client
      // sends REST 4000, and the server answers 350 and sends the bytes from 4000 on.
      cli.SetResumeAt(4000);
      QByteArray got;
      int byteCalls = 0;
      auto takeBytes = [&](const char* data, std::int64_t len) {
        ++byteCalls;
        got.append(data, static_cast<qsizetype>(len));
        // Returning false ends the transfer. In the stopping rounds that happens once got holds
        // 1000 bytes or more.
        return !stopEarly || got.size() < 1000;
      };
      auto takeFromPipe = [&](int pipeFd, std::int64_t len) {
        // The pipe variant reads at most enough to reach 1000 bytes. With got at 0 and len 6000,
        // wanted is 1000, and returning false leaves 5000 bytes in the pipe, which the client
        // drops. A short read also returns false.
        const std::int64_t wanted = stopEarly ? std::min<std::int64_t>(len, 1000 - got.size()) : len;
        QByteArray bytes(static_cast<qsizetype>(wanted), '\0');
        if (::read(pipeFd, bytes.data(), static_cast<size_t>(wanted)) != wanted) return false;
        got.append(bytes);
        return wanted == len && (!stopEarly || got.size() < 1000);
      };
      if (fromPipe) {
        cli.SetDownloadSink(takeBytes, takeFromPipe);
      } else {
        cli.SetDownloadSink(takeBytes);
      }
      ScriptedFtpServer local;
      local.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv() +
                          Answer("350 Restarting at 4000") +
                          Script{FtpStep::Accept(), FtpStep::Expect(), FtpStep::Send("150 Opening\r\n"),
                                 FtpStep::Data(whole.mid(4000), {1000}, 200), FtpStep::CloseDataConnection(),
                                 FtpStep::Send("226 Done\r\n")} +
                          Quit());
      cli.SetPort(QByteArray::number(local.Port()));
      // A sink that stops early makes RestartGet fail with the same 426 as an abort asked for by
      // progress.
      EXPECT_EQ(cli.RestartGet(), !stopEarly) << cli.ErrorMessage().constData();
      if (stopEarly) {
        EXPECT_EQ(cli.ErrorMessage(), "426 Transfer aborted on request");
        EXPECT_GE(got.size(), 1000);
        EXPECT_EQ(got, whole.mid(4000, got.size()));
      } else {
        EXPECT_EQ(got, whole.mid(4000));
      }
      if (fromPipe) {
        // When a pipe callback is given, all bytes go through it and the byte callback is never
        // called.
        EXPECT_EQ(byteCalls, 0);
      }
      EXPECT_FALSE(QFileInfo::exists(LocalPath())) << "no local file";
      cli.TCustomFtpCli::Abort();
      const std::vector<QByteArray> sent = local.Commands(0);
      EXPECT_NE(std::find(sent.begin(), sent.end(), "REST 4000"), sent.end());
    }
  }
  // The sink is cleared before the test ends.
  cli.SetDownloadSink(nullptr);
}

TEST_F(FtpTransferTest, CompressedModeInflatesIntoTheFile) {
  // The plain data is 600000 bytes: the same 200000-byte pattern three times.
  const QByteArray plain = Pattern(200000).repeated(3);
  const QByteArray packed = Deflated(plain);
  struct Case {
    const char* name;
    QByteArray sent;
    bool success;
    QByteArray errorStart;
  };
  const std::vector<Case> cases = {
      {"whole stream", packed, true, ""},
      {"corrupt stream", "this is not zlib data", false, "Failed to Decompress Stream - "},
      {"cut short", packed.left(packed.size() / 2), false,
       "Failed to Decompress Stream - the compressed data ended early"},
  };
  cli.SetPassive(true);
  for (const Case& c : cases) {
    ScriptedFtpServer local;
    // The script answers MODE Z right after login, so ModeZAsync must run after ConnectAsync and
    // before GetAsync.
    local.AddConnection(FtpWelcomeAndLogin() + Answer("200 MODE Z ok") + Pasv() + Transfer(true, c.sent) +
                        Quit());
    cli.SetPort(QByteArray::number(local.Port()));
    ASSERT_TRUE(Run(&TCustomFtpCli::ConnectAsync)) << c.name;
    ASSERT_TRUE(Run(&TCustomFtpCli::ModeZAsync)) << c.name;
    EXPECT_EQ(Run(&TCustomFtpCli::GetAsync), c.success) << c.name << ": " << cli.ErrorMessage().constData();
    if (c.success) {
      EXPECT_EQ(ReadFile(LocalPath()), plain) << c.name;
      // On success the display reports both sizes: the bytes read from the connection and the
      // bytes written after inflating.
      EXPECT_TRUE(Displayed("! Download Size, Compressed " + QByteArray::number(packed.size()) +
                            " bytes, Uncompressed " + QByteArray::number(plain.size()) + " bytes"))
          << DisplayText();
      EXPECT_TRUE(Run(&TCustomFtpCli::QuitAsync));
    } else {
      EXPECT_TRUE(cli.ErrorMessage().startsWith(c.errorStart))
          << c.name << ": " << cli.ErrorMessage().constData();
    }
    cli.TCustomFtpCli::Abort();
    EXPECT_EQ(local.Failures(), "") << c.name;
  }
  // A new session starts in stream mode again.
  EXPECT_TRUE(cli.CompressedMode());
  server.AddConnection(FtpWelcomeAndLogin());
  cli.SetPort(QByteArray::number(server.Port()));
  ASSERT_TRUE(Run(&TCustomFtpCli::ConnectAsync));
  EXPECT_FALSE(cli.CompressedMode());
}

TEST_F(FtpTransferTest, ListingsGoToTheDisplayOrToTheFile) {
  std::vector<QByteArray> lines;
  // Listing lines reach OnDisplayFile without their CRLF, one call per line.
  cli.OnDisplayFile = [&](TCustomFtpCli*, QByteArray& line) { lines.push_back(line); };
  cli.SetDisplayFileFlag(true);
  cli.SetPassive(true);
  // An empty host file name means the listing commands go out with no argument, so the commands
  // sent read "LIST", "NLST" and "MLSD" exactly.
  cli.SetHostFileName("");
  QFile::remove(LocalPath());
  const QByteArray listing =
      "-rw-r--r-- 1 ftp ftp 11 Jan 1 file.bin\r\ndrwxr-xr-x 2 ftp ftp 4096 Jan 1 pub\r\n";
  // All three listings share one session. No TYPE is sent for a listing, so each listing command
  // comes right after its PASV.
  server.AddConnection(FtpWelcomeAndLogin() + Pasv() + Transfer(true, listing) + Pasv() +
                       Transfer(true, "file.bin\r\npub\r\n") + Pasv() + Transfer(true, "type=dir; pub\r\n"));
  ASSERT_TRUE(Run(&TCustomFtpCli::ConnectAsync));
  ASSERT_TRUE(Run(&TCustomFtpCli::DirAsync)) << cli.ErrorMessage().constData();
  EXPECT_EQ(lines, (std::vector<QByteArray>{"-rw-r--r-- 1 ftp ftp 11 Jan 1 file.bin",
                                            "drwxr-xr-x 2 ftp ftp 4096 Jan 1 pub"}));
  // With the display flag set, the listing goes only to the callback and no local file is made.
  EXPECT_FALSE(QFile::exists(LocalPath()));
  cli.SetDisplayFileFlag(false);
  ASSERT_TRUE(Run(&TCustomFtpCli::LsAsync)) << cli.ErrorMessage().constData();
  // With the flag cleared, each listing overwrites the local file with the raw bytes, CRLFs
  // included.
  EXPECT_EQ(ReadFile(LocalPath()), "file.bin\r\npub\r\n");
  ASSERT_TRUE(Run(&TCustomFtpCli::MlsdAsync)) << cli.ErrorMessage().constData();
  EXPECT_EQ(ReadFile(LocalPath()), "type=dir; pub\r\n");
  // Commands go USER, PASS, then PASV before each listing, which puts LIST, NLST and MLSD at
  // indices 3, 5 and 7.
  const std::vector<QByteArray> sent = server.Commands(0, 0);
  EXPECT_EQ(sent[3], "LIST");
  EXPECT_EQ(sent[5], "NLST");
  EXPECT_EQ(sent[7], "MLSD");
}

TEST_F(FtpTransferTest, UploadsSendTheFile) {
  const QByteArray data = Pattern(100000);
  WriteFile(LocalPath(), data);
  // The local file is made read-only, so an upload may only open it for reading. Owner write
  // permission is given back after the loop.
  QFile::setPermissions(LocalPath(), QFile::ReadOwner);
  struct Case {
    const char* name;
    bool passive;
    bool compressed;
    // A pointer to the async upload method lets each case run STOR or APPE through the same Run
    // call.
    void (TCustomFtpCli::*operation)();
    QByteArray command;
  };
  const std::vector<Case> cases = {
      {"STOR passive", true, false, &TCustomFtpCli::PutAsync, "STOR up.bin"},
      {"APPE active", false, false, &TCustomFtpCli::AppendAsync, "APPE up.bin"},
      {"STOR compressed", true, true, &TCustomFtpCli::PutAsync, "STOR up.bin"},
  };
  cli.SetHostFileName("up.bin");
  for (const Case& c : cases) {
    ScriptedFtpServer local;
    Script script = FtpWelcomeAndLogin();
    // In the compressed case, MODE Z is answered before the data setup. So ModeZAsync must run
    // between connecting and uploading.
    if (c.compressed) script = script + Answer("200 MODE Z ok");
    script = script + (c.passive ? Pasv() : Answer("200 PORT ok"));
    if (c.passive) script.push_back(FtpStep::Accept());
    script.push_back(FtpStep::Expect());
    if (!c.passive) script.push_back(FtpStep::Connect());
    local.AddConnection(script +
                        Script{FtpStep::Send("150 Ok to send data\r\n"), FtpStep::ReadAllData(),
                               FtpStep::CloseDataConnection(), FtpStep::Send("226 Transfer complete\r\n")} +
                        Quit());
    cli.SetPort(QByteArray::number(local.Port()));
    cli.SetPassive(c.passive);
    ASSERT_TRUE(Run(&TCustomFtpCli::ConnectAsync)) << c.name;
    if (c.compressed) {
      ASSERT_TRUE(Run(&TCustomFtpCli::ModeZAsync)) << c.name;
    }
    progress.clear();
    EXPECT_TRUE(Run(c.operation)) << c.name << ": " << cli.ErrorMessage().constData() << "\n"
                                  << DisplayText();
    EXPECT_TRUE(Run(&TCustomFtpCli::QuitAsync)) << c.name;
    const QByteArray received = local.DataBytes(0);
    // DataBytes(0) is what the server read on the data connection. A compressed upload must
    // inflate back to the file.
    EXPECT_EQ(c.compressed ? Inflated(received) : received, data) << c.name;
    EXPECT_EQ(local.Commands(0).back(), "QUIT") << c.name;
    EXPECT_NE(std::find(local.Commands(0).begin(), local.Commands(0).end(), c.command),
              local.Commands(0).end())
        << c.name;
    EXPECT_FALSE(progress.empty()) << c.name;
    EXPECT_EQ(local.Failures(), "") << c.name;
  }
  QFile::setPermissions(LocalPath(), QFile::ReadOwner | QFile::WriteOwner);
}

TEST_F(FtpTransferTest, AnUploadCancelledByTheApplicationSendsNothing) {
  WriteFile(LocalPath(), "data");
  // The handler cancels every upload before any data goes out. The script ends after PASV, so the
  // client must stop without sending the file.
  cli.OnReadyToTransmit = [](TCustomFtpCli*, bool& cancel) { cancel = true; };
  cli.SetPassive(true);
  server.AddConnection(FtpWelcomeAndLogin() + Pasv());
  ASSERT_TRUE(Run(&TCustomFtpCli::ConnectAsync));
  EXPECT_FALSE(Run(&TCustomFtpCli::PutAsync));
  EXPECT_EQ(cli.ErrorMessage(), "426 Transmit cancelled by application");
  // The status code must match the 426 that opens the error text.
  EXPECT_EQ(cli.StatusCode(), 426);
  EXPECT_TRUE(Displayed("! 426 Transmit cancelled by application"));
}

TEST_F(FtpTransferTest, DataPortRange) {
  // 70000 is above the largest TCP port, 65535, so the setter throws and the end stays 0.
  EXPECT_THROW(cli.SetDataPortRangeEnd(70000), FtpException);
  EXPECT_EQ(cli.DataPortRangeEnd(), 0u);
  // A range whose ports are all taken.
  ScriptedFtpServer busy;  // its listening port is taken
  // The range holds only the port busy is listening on, so the client can bind no data port and
  // Receive fails before any transfer.
  cli.SetDataPortRangeStart(static_cast<unsigned>(busy.Port()));
  cli.SetDataPortRangeEnd(static_cast<unsigned>(busy.Port()));
  server.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set"));
  EXPECT_FALSE(cli.Receive());
  EXPECT_EQ(cli.ErrorMessage(), "All ports in DataPortRange are in use");
  cli.TCustomFtpCli::Abort();

  ScriptedFtpServer local;
  local.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set"));
  cli.SetPort(QByteArray::number(local.Port()));
  cli.SetDataPortRangeStart(40000);
  // A start above the end is refused when the transfer begins, not when the values are set.
  cli.SetDataPortRangeEnd(30000);
  EXPECT_FALSE(cli.Receive());
  EXPECT_EQ(cli.ErrorMessage(), "DataPortRangeEnd must be greater than DataPortRangeStart");
  cli.TCustomFtpCli::Abort();

  // A free range: the PORT command names a port inside it.
  ScriptedFtpServer third;
  third.AddConnection(DownloadSession(false, "ranged"));
  cli.SetPort(QByteArray::number(third.Port()));
  // With a one-port range on a free port, PORT must name exactly that port. Its last two numbers
  // are the high and low bytes: port 40000 gives 156,64.
  const int first = FreePort();
  cli.SetDataPortRangeStart(static_cast<unsigned>(first));
  cli.SetDataPortRangeEnd(static_cast<unsigned>(first));
  ASSERT_TRUE(cli.Receive()) << cli.ErrorMessage().constData();
  EXPECT_EQ(ReadFile(LocalPath()), "ranged");
  const QByteArray port = third.Commands(0)[3];
  EXPECT_EQ(port,
            "PORT 127,0,0,1," + QByteArray::number(first >> 8) + "," + QByteArray::number(first & 0xFF));
}

TEST_F(FtpTransferTest, BandwidthControlHoldsTheDataBack) {
  // 30000 bytes at 20000 bytes a second take about a second and a half,
  // however fast the machine (a slower one only takes longer).
  cli.SetOptions(ftpAcceptLF | ftpBandwidthControl);
  cli.SetBandwidthLimit(20000);
  // 30000 bytes at 20000 a second take 1500 ms. The check asks for only 1200, which leaves room
  // for the first sampling period.
  cli.SetBandwidthSampling(100);
  cli.SetPassive(true);
  const QByteArray data = Pattern(30000);
  server.AddConnection(DownloadSession(true, data));
  const std::int64_t start = platform::TickCountMs();
  ASSERT_TRUE(cli.Receive()) << cli.ErrorMessage().constData();
  EXPECT_GE(platform::TickCountMs() - start, 1200);
  EXPECT_EQ(ReadFile(LocalPath()), data);
}

}  // namespace
}  // namespace ftp
