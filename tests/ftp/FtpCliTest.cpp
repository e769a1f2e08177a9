// The control connection and the sequencer of the FTP client against a
// scripted server: replies, skip rules, failures, the time limit, Abort.
#include <QTimeZone>
#include <QTimer>

#include <algorithm>
#include <functional>

#include "ftp/FtpCli.h"
#include "platform/MessageWait.h"
#include "tests/ftp/FtpFixture.h"

namespace ftp {
namespace {

using FtpCliTest = FtpFixture;

// Drives one passive download through Receive, then checks the commands sent, the saved file, the
// final reply and result fields, the done callback, the states passed through, and that no line of
// the display holds the user name or the password.
TEST_F(FtpCliTest, ReceiveRunsTheWholeSessionAndKeepsCredentialsOutOfTheDisplay) {
  cli.SetPassive(true);
  std::vector<TFtpState> states;
  // Records every state change; the checks below look only at the first state, the last state and
  // whether passive-ready appears anywhere between them.
  cli.OnStateChange = [&](TCustomFtpCli* c) { states.push_back(c->State()); };
  // Only connection 0 is scripted, so Commands(0) below lists every command sent on the control
  // connection.
  server.AddConnection(DownloadSession(true, "hello world"));
  // On failure the client's error text is streamed into the message so the cause shows in the test
  // log.
  ASSERT_TRUE(cli.Receive()) << cli.ErrorMessage().constData();
  Settle();
  // USER and PASS come before TYPE I, PASV comes before RETR because passive mode was set above,
  // and QUIT ends the list.
  EXPECT_EQ(server.Commands(0), (std::vector<QByteArray>{"USER alice", "PASS s3cret", "TYPE I", "PASV",
                                                         "RETR file.bin", "QUIT"}));
  EXPECT_EQ(ReadFile(LocalPath()), "hello world");
  // QUIT's reply is not what the caller wants to read: the transfer's is.
  EXPECT_EQ(cli.LastResponse(), "226 Transfer complete");
  EXPECT_EQ(cli.StatusCode(), 226);
  EXPECT_EQ(cli.RequestResult(), 0);
  EXPECT_EQ(cli.ErrorMessage(), "");
  // 11 is the length of "hello world", the payload scripted for the transfer.
  EXPECT_EQ(cli.ByteCount(), 11);
  // After QUIT the connection is gone, yet the reply and result fields above still hold the
  // transfer's outcome.
  EXPECT_FALSE(cli.Connected());
  EXPECT_EQ(cli.State(), TFtpState::ftpStateReady);
  EXPECT_EQ(doneCount, 1);
  EXPECT_EQ(doneRequest, TFtpRequest::ftpReceiveAsync);
  EXPECT_EQ(doneError, 0);
  // The state list must start at resolving and end at ready; passive-ready is only required
  // somewhere in it, not at a fixed place.
  EXPECT_EQ(states.front(), TFtpState::ftpStateResolving);
  EXPECT_NE(std::find(states.begin(), states.end(), TFtpState::ftpStatePassiveReady), states.end());
  EXPECT_EQ(states.back(), TFtpState::ftpStateReady);
  // Commands are shown with a "> " prefix and replies with "< "; the arguments of USER and PASS
  // are replaced by three asterisks.
  EXPECT_TRUE(Displayed("> USER ***"));
  EXPECT_TRUE(Displayed("> PASS ***"));
  EXPECT_TRUE(Displayed("< 226 Transfer complete"));
  // Every display line is scanned, so the user name or password showing up anywhere fails the
  // test, not only in the USER and PASS lines.
  for (const QByteArray& line : display) {
    EXPECT_FALSE(line.contains("s3cret") || line.contains("alice")) << line.constData();
  }
}

// For each way the server can treat QUIT, a download runs on a fresh server, then a size query on
// a second connection; neither result may change with the variant.
TEST_F(FtpCliTest, HowTheServerTakesQuitChangesNothingOfTheOutcome) {
  struct Case {
    const char* name;
    // Appended after the Expect step that reads QUIT, so each variant only starts once QUIT has
    // reached the server.
    Script quit;  // after QUIT was read
  };
  // The silence case sends its 421 line only after a sleep of 1500, and the refusal case answers
  // QUIT with 500; the checks still take the result from the earlier 226 reply.
  const std::vector<Case> cases = {
      {"reset", {FtpStep::Reset()}},
      {"silence", {FtpStep::Sleep(1500), FtpStep::Send("421 Late words of this session\r\n")}},
      {"a refusal", {FtpStep::Send("500 Unknown command\r\n"), FtpStep::Close()}},
      {"a close", {FtpStep::Close()}},
  };
  // A limit far above the wait for QUIT's reply: silence must not run into it.
  cli.SetTimeout(30);
  // Passive mode makes the client send PASV, which the script's Pasv step answers.
  cli.SetPassive(true);
  for (const Case& c : cases) {
    // A new server per case gives each its own port and command log, and it goes away at the end
    // of each pass.
    ScriptedFtpServer local;
    // The first connection serves the download; its FtpStep::Expect reads QUIT before the case's
    // own steps run.
    local.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv() +
                        Transfer(true, "whole file") + Script{FtpStep::Expect()} + c.quit);
    // The second connection serves FileSize, which logs in again and is answered with 213 10.
    local.AddConnection(FtpWelcomeAndLogin() + Answer("213 10") + Quit());
    cli.SetPort(QByteArray::number(local.Port()));
    display.clear();
    // DisplayText is streamed on failure so the full session log shows which case broke.
    EXPECT_TRUE(cli.Receive()) << c.name << "\n" << DisplayText();
    EXPECT_EQ(cli.LastResponse(), "226 Transfer complete") << c.name;
    EXPECT_EQ(cli.ErrorMessage(), "") << c.name;
    EXPECT_EQ(ReadFile(LocalPath()), "whole file") << c.name;
    // The next session reads only its own replies.
    EXPECT_TRUE(cli.FileSize()) << c.name << "\n" << DisplayText();
    EXPECT_EQ(cli.LastResponse(), "213 10") << c.name;
    // 10 is the number taken from the 213 10 reply.
    EXPECT_EQ(cli.SizeResult(), 10) << c.name;
    EXPECT_EQ(cli.ErrorMessage(), "") << c.name;
    // The qualified call runs the base-class Abort without virtual dispatch, ending the connection
    // before the server is destroyed.
    cli.TCustomFtpCli::Abort();
    // The server's own report must be empty, so each case is also checked from the server side.
    EXPECT_EQ(local.Failures(), "") << c.name;
  }
}

// Feeds the welcome in several pieces and two replies in a single send, checking that OnResponse
// sees each line once and in order.
TEST_F(FtpCliTest, WelcomeLinesArriveInPiecesAndTwoRepliesInOneRead) {
  std::vector<QByteArray> responses;
  cli.OnResponse = [&](TCustomFtpCli* c) { responses.push_back(c->LastResponse()); };
  // The second line starts with a space, so it continues the reply; only "220 Ready", code and
  // then a space, ends it.
  const QByteArray welcome = "220-Welcome\r\n 220 indented text\r\n220-more\r\n220 Ready\r\n";
  // The welcome's lines span bytes 0 to 12, 13 to 32, 33 to 42 and 43 onward, so each cut, at 3,
  // 15, 30 and 45, falls inside a line and no piece ends on a line break.
  server.AddConnection({FtpStep::SendSplit(welcome, {3, 15, 30, 45}, 30), FtpStep::Expect(),
                        // The reply to PASS comes with the reply to USER.
                        FtpStep::Send("331 Password\r\n230 Logged in\r\n"), FtpStep::Expect()});
  // ConnectAsync stops after login, which is why Connected is still true afterwards.
  ASSERT_TRUE(Run(&TCustomFtpCli::ConnectAsync)) << cli.ErrorMessage().constData();
  // Every line, continuation lines included, reaches OnResponse as received, without its CR LF.
  EXPECT_EQ(responses, (std::vector<QByteArray>{"220-Welcome", " 220 indented text", "220-more", "220 Ready",
                                                "331 Password", "230 Logged in"}));
  EXPECT_TRUE(Displayed("< 220-Welcome"));
  EXPECT_TRUE(Displayed("< 220 Ready"));
  EXPECT_EQ(cli.LastResponse(), "230 Logged in");
  EXPECT_TRUE(cli.Connected());
  // FullResponse holds only the last reply with its CR LF; neither the welcome nor the 331 that
  // came in the same read is kept in it.
  EXPECT_EQ(cli.FullResponse(), "230 Logged in\r\n");
}

// With options set to 0 a bare LF does not end a line, so the two 220 lines come out as one reply
// whose text still holds the LF.
TEST_F(FtpCliTest, WithoutAcceptLFOnlyCrLfEndsALine) {
  cli.SetOptions(0);
  server.AddConnection({FtpStep::Send("220 first\n220 second\r\n")});
  // OpenAsync only waits for the welcome, so a single scripted send is enough.
  ASSERT_TRUE(Run(&TCustomFtpCli::OpenAsync));
  EXPECT_EQ(cli.LastResponse(), "220 first\n220 second");
}

// A 421 welcome fails ConnectAsync; the reply code becomes RequestResult and the reply text the
// error message.
TEST_F(FtpCliTest, AWelcomeOtherThan220EndsTheConnection) {
  server.AddConnection({FtpStep::Send("421 Too many users\r\n")});
  EXPECT_FALSE(Run(&TCustomFtpCli::ConnectAsync));
  EXPECT_EQ(cli.RequestResult(), 421);
  EXPECT_EQ(cli.ErrorMessage(), "421 Too many users");
  EXPECT_FALSE(cli.Connected());
  // The done callback carries the same 421 as RequestResult.
  Settle();
  EXPECT_EQ(doneError, 421);
}

// Runs many single commands on one logged-in connection, each with its own setup, expected reply
// and command text, and a check of what the client took from the reply.
TEST_F(FtpCliTest, SingleStepsJudgeTheirRepliesAndTakeTheirResults) {
  struct Case {
    const char* name;
    std::function<void(TFtpClient&)> setup;
    void (TCustomFtpCli::*operation)();
    // Multi-line replies, such as the one to FEAT, are written with CR LF between their lines.
    QByteArray reply;  // may be several lines
    bool success;
    QByteArray command;
    std::function<void(TFtpClient&)> check;
  };
  // Used by cases that need no setup or no check.
  const auto none = [](TFtpClient&) {};
  // Cases without setup rely on settings left by earlier cases: CWD 550 reuses /pub, quote 500
  // reuses NOOP, and the MDTM with a time reuses the MFMT time. In the PWD reply, doubled quotes
  // stand for one quote inside the path.
  const std::vector<Case> cases = {
      {"CWD 250", [](TFtpClient& c) { c.SetHostDirName("/pub"); }, &TCustomFtpCli::CwdAsync, "250 Okay", true,
       "CWD /pub", none},
      {"CWD 550", none, &TCustomFtpCli::CwdAsync, "550 No such directory", false, "CWD /pub",
       [](TFtpClient& c) { EXPECT_EQ(c.ErrorMessage(), "550 No such directory"); }},
      {"quote 350", [](TFtpClient& c) { c.SetLocalFileName("NOOP"); }, &TCustomFtpCli::QuoteAsync, "350 Fine",
       true, "NOOP", none},
      {"quote 500", none, &TCustomFtpCli::QuoteAsync, "500 Unknown", false, "NOOP", none},
      {"SIZE", none, &TCustomFtpCli::SizeAsync, "213 5000000000", true, "SIZE file.bin",
       [](TFtpClient& c) { EXPECT_EQ(c.SizeResult(), 5000000000LL); }},
      {"PWD", none, &TCustomFtpCli::PwdAsync, "257 \"/home/a \"\"b\"\"\" is current", true, "PWD",
       [](TFtpClient& c) { EXPECT_EQ(c.DirResult(), "/home/a \"b\""); }},
      {"MKD", [](TFtpClient& c) { c.SetHostFileName("new"); }, &TCustomFtpCli::MkdAsync,
       "257 \"/new\" created", true, "MKD new", [](TFtpClient& c) { EXPECT_EQ(c.DirResult(), "/new"); }},
      {"MDTM", [](TFtpClient& c) { c.SetHostFileName("file.bin"); }, &TCustomFtpCli::MdtmAsync,
       "213 20240305070809", true, "MDTM file.bin",
       [](TFtpClient& c) {
         // The MDTM value 20240305070809 is compared after conversion to UTC, as 2024-03-05
         // 07:08:09.
         EXPECT_EQ(c.RemoteFileTime().toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                   QStringLiteral("2024-03-05 07:08:09"));
       }},
      {"MFMT",
       [](TFtpClient& c) {
         // This time goes out as 20010203040506 with MFMT, and in the next case with a +0 suffix
         // after MDTM.
         c.SetRemoteFileTime(QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6), QTimeZone::utc()));
       },
       &TCustomFtpCli::MfmtAsync, "213 Modify=20010203040506; file.bin", true, "MFMT 20010203040506 file.bin",
       none},
      {"MDTM with a time", none, &TCustomFtpCli::MdtmyyAsync, "253 Date/time changed okay", true,
       "MDTM 20010203040506+0 file.bin", none},
      {"MD5", none, &TCustomFtpCli::Md5Async, "251 \"file.bin\" 0a1b2c", true, "MD5 file.bin",
       [](TFtpClient& c) {
         // The reply gives the quoted file name and the hash separately.
         EXPECT_EQ(c.Md5FileName(), "file.bin");
         EXPECT_EQ(c.Md5Result(), "0a1b2c");
       }},
      {"FEAT", none, &TCustomFtpCli::FeatAsync,
       "211-Features:\r\n MDTM\r\n SIZE\r\n REST STREAM\r\n MLST type*;size*;\r\n MODE Z\r\n211 End", true,
       "FEAT",
       [](TFtpClient& c) {
         // Each feature line sets one flag, REST STREAM included as ftpFeatRest; MLST's facts are
         // kept as the server listed them, asterisks and all.
         EXPECT_EQ(c.Features(), ftpFeatMdtm | ftpFeatSize | ftpFeatRest | ftpFeatMlst | ftpFeatModeZ);
         EXPECT_EQ(c.MlstFacts(), "type*;size*;");
       }},
      {"MLST", none, &TCustomFtpCli::MlstAsync,
       "250-Listing file.bin\r\n type=file;size=11; /file.bin \r\n250 End", true, "MLST file.bin",
       [](TFtpClient& c) { EXPECT_EQ(c.MlstFactLine(), "type=file;size=11; /file.bin"); }},
      {"SYST", none, &TCustomFtpCli::SystAsync, "215 UNIX Type: L8", true, "SYST", none},
      {"TYPE A", none, &TCustomFtpCli::TypeAsciiAsync, "200 Type set to A", true, "TYPE A",
       [](TFtpClient& c) { EXPECT_FALSE(c.Binary()); }},
      {"RNFR", none, &TCustomFtpCli::RenFromAsync, "350 Ready for RNTO", true, "RNFR file.bin", none},
      {"RNTO", [](TFtpClient& c) { c.SetLocalFileName("b.bin"); }, &TCustomFtpCli::RenToAsync, "250 Renamed",
       true, "RNTO b.bin", none},
      {"MODE Z", none, &TCustomFtpCli::ModeZAsync, "200 MODE Z ok", true, "MODE Z",
       [](TFtpClient& c) { EXPECT_TRUE(c.CompressedMode()); }},
  };
  // One script holds every reply in the order of the cases, so the cases must run in that order.
  Script script = FtpWelcomeAndLogin();
  for (const Case& c : cases) script = script + Answer(c.reply);
  server.AddConnection(script + Quit());
  // A single login serves all cases; no case opens a new connection.
  ASSERT_TRUE(Run(&TCustomFtpCli::ConnectAsync));
  for (const Case& c : cases) {
    c.setup(cli);
    // The return of Run and a zero RequestResult must agree for each case.
    EXPECT_EQ(Run(c.operation), c.success) << c.name;
    EXPECT_EQ(cli.RequestResult() == 0, c.success) << c.name;
    c.check(cli);
  }
  ASSERT_TRUE(Run(&TCustomFtpCli::QuitAsync));
  std::vector<QByteArray> sent = server.Commands(0);
  // USER and PASS go before the cases and QUIT after them, hence three extra commands and the
  // offset of 2 below.
  ASSERT_EQ(sent.size(), cases.size() + 3);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sent[i + 2], cases[i].command) << cases[i].name;
}

// For each reply pattern during login, a fresh server and a FileSize request show which login
// steps the client sends and which it skips.
TEST_F(FtpCliTest, TheSequencerSkipsStepsAsTheRepliesAllow) {
  struct Case {
    const char* name;
    QByteArray account;
    QByteArray dir;
    // Scripted after the welcome and before the 213 reply to SIZE.
    Script login;  // after the welcome
    std::vector<QByteArray> commands;
  };
  // A 230 right after USER skips PASS and ACCT although an account is set; ACCT goes out only
  // after a 332, and CWD only when a directory is set.
  const std::vector<Case> cases = {
      {"password and directory",
       "",
       "/pub/",
       Answer("331 Password") + Answer("230 In") + Answer("250 CWD ok"),
       {"USER alice", "PASS s3cret", "CWD /pub/", "SIZE file.bin", "QUIT"}},
      {"USER alone logs in", "acc", "", Answer("230 In"), {"USER alice", "SIZE file.bin", "QUIT"}},
      {"PASS asks for an account",
       "acc",
       "",
       Answer("331 Password") + Answer("332 Account") + Answer("230 In"),
       {"USER alice", "PASS s3cret", "ACCT acc", "SIZE file.bin", "QUIT"}},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer local;
    local.AddConnection(Welcome() + c.login + Answer("213 42") + Quit());
    cli.SetPort(QByteArray::number(local.Port()));
    // Both are set on every pass, so the /pub/ of the first case is cleared for the next two.
    cli.SetAccount(c.account);
    cli.SetHostDirName(c.dir);
    EXPECT_TRUE(cli.FileSize()) << c.name << ": " << cli.ErrorMessage().constData();
    EXPECT_EQ(cli.SizeResult(), 42) << c.name;
    EXPECT_EQ(cli.LastResponse(), "213 42") << c.name;
    EXPECT_EQ(local.Commands(0), c.commands) << c.name;
    EXPECT_EQ(local.Failures(), "") << c.name;
    cli.TCustomFtpCli::Abort();
  }
}

// Each case empties one setting and runs Receive on a fresh client until the sequence reaches the
// step that needs that value.
TEST_F(FtpCliTest, SettingsMissingWhileASequenceRunsEndItWithFalse) {
  struct Case {
    const char* name;
    std::function<void(TFtpClient&)> setup;
    Script script;
    QByteArray error;
  };
  // Each script ends at the reply that calls for the missing value: the welcome for the user name,
  // 331 for the password, 332 for the account, and the PORT reply for the local file.
  const std::vector<Case> cases = {
      {"user", [](TFtpClient& c) { c.SetUserName(""); }, Welcome(), "UserName empty"},
      {"password", [](TFtpClient& c) { c.SetPassWord(""); }, Welcome() + Answer("331 Pw"), "Password empty"},
      {"account", [](TFtpClient& c) { c.SetAccount(""); },
       Welcome() + Answer("331 Pw") + Answer("332 Account please"), "Account empty!"},
      {"local file", [](TFtpClient& c) { c.SetLocalFileName(""); },
       FtpWelcomeAndLogin() + Answer("200 Type set") + Answer("200 PORT ok"), "LocalFileName empty"},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer local;
    local.AddConnection(c.script);
    // A fresh client per case keeps the fixture client's settings and handlers out of the run.
    TFtpClient fresh;
    fresh.SetHostName("127.0.0.1");
    fresh.SetPort(QByteArray::number(local.Port()));
    fresh.SetUserName("alice");
    fresh.SetPassWord("pw");
    fresh.SetLocalFileName(QFile::encodeName(LocalPath()));
    c.setup(fresh);
    // Removed first, so the check below shows that no local file is created when the sequence
    // stops.
    QFile::remove(LocalPath());
    EXPECT_FALSE(fresh.Receive()) << c.name;
    EXPECT_EQ(fresh.ErrorMessage(), c.error) << c.name;
    // The error text also becomes LastResponse.
    EXPECT_EQ(fresh.LastResponse(), c.error) << c.name;
    EXPECT_NE(fresh.RequestResult(), 0) << c.name;
    // State is back at ready once Receive has returned false.
    EXPECT_EQ(fresh.State(), TFtpState::ftpStateReady) << c.name;
    EXPECT_FALSE(QFile::exists(LocalPath())) << c.name;
    fresh.TCustomFtpCli::Abort();
    EXPECT_EQ(local.Failures(), "") << c.name;
  }
  // With OnError assigned the error is reported there, and the operation
  // still ends with false.
  std::vector<QByteArray> errors;
  // The handler receives the message by reference.
  cli.OnError = [&](TCustomFtpCli*, QByteArray& msg) { errors.push_back(msg); };
  cli.SetUserName("");
  // Only the welcome is scripted, since the empty user name stops the sequence before USER.
  server.AddConnection({FtpStep::Send("220 Hi\r\n")});
  EXPECT_FALSE(cli.Receive());
  EXPECT_EQ(errors, std::vector<QByteArray>{"UserName empty"});
  EXPECT_EQ(cli.ErrorMessage(), "UserName empty");
}

// Each case puts CR, LF or NUL into one value and checks that the command holding it never goes
// out, that the commands before it did, and that the request ends with 500 and the fixed
// unsendable text.
TEST_F(FtpCliTest, AnArgumentHoldingCrLfOrNulIsNeverSent) {
  struct Case {
    const char* name;
    std::function<void(TFtpClient&)> setup;
    // The script ends just before the point where the refused command would have been read.
    Script script;  // up to the command that must not go out
    void (TCustomFtpCli::*operation)();
    std::vector<QByteArray> sent;
  };
  const auto passive = [](TFtpClient& c) { c.SetPassive(true); };
  // The sent lists show how far each sequence got, from nothing for the user name to PASV for the
  // file of RETR. The password is built with an explicit length of 14 so that the NUL inside it is
  // kept.
  const std::vector<Case> cases = {
      {"user",
       [](TFtpClient& c) { c.SetUserName("alice\r\nDELE victim"); },
       Welcome(),
       &TCustomFtpCli::ReceiveAsync,
       {}},
      {"password",
       [](TFtpClient& c) { c.SetPassWord(QByteArray("pw\0DELE victim", 14)); },
       Welcome() + Answer("331 Pw"),
       &TCustomFtpCli::ReceiveAsync,
       {"USER alice"}},
      {"account",
       [](TFtpClient& c) { c.SetAccount("acct\nDELE victim"); },
       Welcome() + Answer("331 Pw") + Answer("332 Account please"),
       &TCustomFtpCli::ReceiveAsync,
       {"USER alice", "PASS pw"}},
      {"directory",
       [](TFtpClient& c) { c.SetHostDirName("/pub\r\nDELE victim/"); },
       FtpWelcomeAndLogin(),
       &TCustomFtpCli::ReceiveAsync,
       {"USER alice", "PASS pw"}},
      {"file of RETR",
       [&](TFtpClient& c) {
         // Passive mode makes RETR follow PASV, which the script answers.
         passive(c);
         c.SetHostFileName("file.bin\r\nDELE victim");
       },
       FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv(),
       &TCustomFtpCli::ReceiveAsync,
       {"USER alice", "PASS pw", "TYPE I", "PASV"}},
      {"file of SIZE",
       [](TFtpClient& c) { c.SetHostFileName("f\rDELE victim"); },
       FtpWelcomeAndLogin(),
       &TCustomFtpCli::FileSizeAsync,
       {"USER alice", "PASS pw"}},
      {"host through the proxy",
       [](TFtpClient& c) {
         // The port is read before the proxy settings, so the proxy is the scripted server and its
         // welcome arrives before the bad host name is refused.
         const QByteArray port = c.Port();
         c.SetConnectionType(TFtpConnectionType::ftpProxy);
         c.SetProxyServer("127.0.0.1");
         c.SetProxyPort(port);
         c.SetHostName("ftp.test\r\nDELE victim");
       },
       Welcome(),
       &TCustomFtpCli::FileSizeAsync,
       {}},
      {"port through the proxy",
       [](TFtpClient& c) {
         c.SetConnectionType(TFtpConnectionType::ftpProxy);
         c.SetProxyServer("127.0.0.1");
         c.SetProxyPort(c.Port());
         // The port is changed only after the proxy port has taken its value from it.
         c.SetPort("21\nDELE victim");
       },
       Welcome(),
       &TCustomFtpCli::FileSizeAsync,
       {}},
      {"quoted command",
       [](TFtpClient& c) { c.SetLocalFileName("NOOP\r\nDELE victim"); },
       FtpWelcomeAndLogin(),
       &TCustomFtpCli::DoQuoteAsync,
       {"USER alice", "PASS pw"}},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer local;
    local.AddConnection(c.script);
    TFtpClient fresh;
    fresh.SetHostName("127.0.0.1");
    fresh.SetPort(QByteArray::number(local.Port()));
    fresh.SetUserName("alice");
    fresh.SetPassWord("pw");
    fresh.SetHostFileName("file.bin");
    fresh.SetLocalFileName(QFile::encodeName(LocalPath()));
    c.setup(fresh);
    // The file is written first, so the check below shows that a refused request leaves its
    // content in place.
    WriteFile(LocalPath(), "kept");
    // RunBlocking runs the chosen operation until it ends.
    EXPECT_FALSE(fresh.RunBlocking(c.operation)) << c.name;
    EXPECT_EQ(fresh.ErrorMessage(), kUnsendableCommandText) << c.name;
    EXPECT_EQ(fresh.LastResponse(), kUnsendableCommandText) << c.name;
    // No scripted reply carries 500; the client sets the code itself.
    EXPECT_EQ(fresh.RequestResult(), 500) << c.name;
    EXPECT_EQ(fresh.State(), TFtpState::ftpStateReady) << c.name;
    fresh.TCustomFtpCli::Abort();
    EXPECT_EQ(local.Commands(0), c.sent) << c.name;
    // The raw control bytes are searched too, so not even part of the second command reached the
    // server.
    EXPECT_FALSE(local.ControlBytes(0).contains("DELE")) << c.name;
    EXPECT_EQ(ReadFile(LocalPath()), "kept") << c.name;
    EXPECT_EQ(local.Failures(), "") << c.name;
  }
  // A caller that sends a line itself is refused the same way.
  server.AddConnection(FtpWelcomeAndLogin());
  ASSERT_TRUE(Run(&TCustomFtpCli::ConnectAsync));
  // StartCommand is given the line directly, outside any sequence; its LF is refused as in the
  // cases above.
  cli.StartCommand(TFtpRequest::ftpQuoteAsync, "NOOP\nDELE victim", false, {});
  EXPECT_FALSE(cli.WaitForDone());
  EXPECT_EQ(cli.ErrorMessage(), kUnsendableCommandText);
  cli.TCustomFtpCli::Abort();
  // Only the login commands reached the server.
  EXPECT_EQ(server.Commands(0), (std::vector<QByteArray>{"USER alice", "PASS s3cret"}));
}

// A 550 to SIZE ends the request but keeps the control connection, and the client then refuses
// work that would need a new one.
TEST_F(FtpCliTest, FileSizeRefusedLeavesTheConnectionOpen) {
  server.AddConnection(FtpWelcomeAndLogin() + Answer("550 file.bin: No such file"));
  EXPECT_FALSE(cli.FileSize());
  EXPECT_EQ(cli.ErrorMessage(), "550 file.bin: No such file");
  EXPECT_EQ(cli.LastResponse(), "550 file.bin: No such file");
  EXPECT_EQ(cli.RequestResult(), 550);
  EXPECT_EQ(cli.StatusCode(), 550);
  // SizeResult stays 0 after the refusal.
  EXPECT_EQ(cli.SizeResult(), 0);
  EXPECT_TRUE(cli.Connected());
  // The next operation that opens a connection is refused at once.
  EXPECT_FALSE(cli.FileSize());
  EXPECT_EQ(cli.ErrorMessage(), "");
  EXPECT_EQ(cli.LastResponse(), "");
  // Changing the connection type while connected throws FtpException and leaves the type as it
  // was.
  EXPECT_THROW(cli.SetConnectionType(TFtpConnectionType::ftpProxy), FtpException);
  EXPECT_EQ(cli.ConnectionType(), TFtpConnectionType::ftpDirect);
  // Abort ends that connection; it reports the earlier failure.
  EXPECT_FALSE(cli.Abort());
  EXPECT_FALSE(cli.Connected());
  EXPECT_EQ(cli.State(), TFtpState::ftpStateReady);
  // Only three commands: the second FileSize sent nothing, and Abort sends no QUIT.
  EXPECT_EQ(server.Commands(0), (std::vector<QByteArray>{"USER alice", "PASS s3cret", "SIZE file.bin"}));
}

// Abort with nothing running returns true when the last result was a success, both before any
// request and after a FileSize that ended with QUIT.
TEST_F(FtpCliTest, AbortWhileIdleReportsTheLastResult) {
  server.AddConnection(FtpWelcomeAndLogin() + Answer("213 7") + Quit());
  // No request has run yet, and Abort still returns true.
  EXPECT_TRUE(cli.Abort());
  ASSERT_TRUE(cli.FileSize());
  EXPECT_TRUE(cli.Abort());
  EXPECT_FALSE(cli.Connected());
  EXPECT_EQ(cli.State(), TFtpState::ftpStateReady);
}

// The server closes right after its welcome; QuitAsync then ends with a 200 reply made by the
// client and a done callback.
TEST_F(FtpCliTest, QuitOnAClosedConnectionAnswersItself) {
  server.AddConnection({FtpStep::Send("220 Hi\r\n"), FtpStep::Close()});
  ASSERT_TRUE(Run(&TCustomFtpCli::OpenAsync));
  // Waits until the client has seen the close.
  ASSERT_TRUE(testsupport::PumpUntil([&] { return !cli.Connected(); }));
  // Reset so that the wait below counts only the callback for QUIT.
  doneCount = 0;
  cli.QuitAsync();
  // RequestResult and LastResponse are read right after QuitAsync returns, while the done callback
  // is awaited by pumping events.
  EXPECT_EQ(cli.RequestResult(), 200);
  EXPECT_EQ(cli.LastResponse(), "200 not connected");
  EXPECT_EQ(cli.State(), TFtpState::ftpStateReady);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return doneCount == 1; }));
  EXPECT_EQ(doneError, 0);
  EXPECT_EQ(doneRequest, TFtpRequest::ftpQuitAsync);
  // Any other command is refused by the engine itself.
  EXPECT_THROW(cli.PwdAsync(), FtpException);
}

// Each failure to reach a server ends FileSize with RequestResult 500 and a message starting with
// 500, and fires the done callback once.
TEST_F(FtpCliTest, ConnectionFailuresGiveTextsThatStartWith500) {
  struct Case {
    const char* name;
    QByteArray host;
    QByteArray port;
    QByteArray error;
    int socketError;
  };
  // Only the refused connection sets LastSocketError, to ECONNREFUSED; the other two leave it at
  // 0.
  const std::vector<Case> cases = {
      {"no host", "", "21", "500 ESocketException: DNS lookup: empty host name", 0},
      {"bad port", "127.0.0.1", "no-such-service",
       "500 ESocketException: Connect: invalid port no-such-service", 0},
      {"refused", "127.0.0.1", QByteArray::number(FreePort()), "500 Connection refused (Winsock error #111)",
       ECONNREFUSED},
  };
  // The fixture client is reused, so host, port and doneCount are set again on each pass.
  for (const Case& c : cases) {
    cli.SetHostName(c.host);
    cli.SetPort(c.port);
    doneCount = 0;
    EXPECT_FALSE(cli.FileSize()) << c.name;
    EXPECT_EQ(cli.ErrorMessage(), c.error) << c.name;
    EXPECT_EQ(cli.LastResponse(), c.error) << c.name;
    EXPECT_EQ(cli.RequestResult(), 500) << c.name;
    EXPECT_EQ(cli.LastSocketError(), c.socketError) << c.name;
    EXPECT_EQ(cli.State(), TFtpState::ftpStateReady) << c.name;
    EXPECT_FALSE(cli.Connected()) << c.name;
    Settle();
    EXPECT_EQ(doneCount, 1) << c.name;
    EXPECT_EQ(doneError, 500) << c.name;
  }
}

// Each case sends a reply the client cannot accept, or none at all, and the request must end with
// the given error, a closed connection and no runaway FullResponse.
TEST_F(FtpCliTest, HostileRepliesEndTheRequestWithinTheTimeLimit) {
  struct Case {
    const char* name;
    Script script;
    QByteArray error;
  };
  // 9375 copies of the 32-byte line give exactly 300000 bytes, all 220- lines that never end the
  // reply.
  QByteArray flood;
  while (flood.size() < 300000) flood += "220-The welcome goes on and on\r\n";
  // The 5000-byte line passes the 4095-byte limit named in the message, and the two sleeping
  // scripts are expected to end with 426 Timeout.
  const std::vector<Case> cases = {
      {"line longer than the buffer",
       {FtpStep::Send("220 " + QByteArray(5000, 'x') + "\r\n")},
       "500 Reply line longer than 4095 bytes"},
      {"reply code that overflows",
       {FtpStep::Send("99999999999 hello\r\n")},
       "500 Invalid reply code: 99999999999 hello"},
      {"multi-line reply that never ends", {FtpStep::Send(flood), FtpStep::Sleep(2500)}, "426 Timeout"},
      {"no welcome", {FtpStep::Sleep(2500)}, "426 Timeout"},
      {"closed instead of a reply", Welcome() + Script{FtpStep::Expect(), FtpStep::Close()},
       "500 Control connection closed."},
      {"reset instead of a reply", Welcome() + Script{FtpStep::Expect(), FtpStep::Reset()},
       "500 Control connection closed. Connection reset by peer (Winsock error #104)"},
  };
  // Set to 1 so that the sleeps of 2500 in the scripts run into the limit.
  cli.SetTimeout(1);
  for (const Case& c : cases) {
    ScriptedFtpServer local;
    local.AddConnection(c.script);
    cli.SetPort(QByteArray::number(local.Port()));
    EXPECT_FALSE(cli.FileSize()) << c.name;
    EXPECT_EQ(cli.ErrorMessage(), c.error) << c.name;
    EXPECT_NE(cli.RequestResult(), 0) << c.name;
    EXPECT_FALSE(cli.Connected()) << c.name;
    EXPECT_EQ(cli.State(), TFtpState::ftpStateReady) << c.name;
    // FullResponse stays bounded even under the flood of continuation lines, at most
    // kFullResponseCap plus 64.
    EXPECT_LE(cli.FullResponse().size(), TCustomFtpCli::kFullResponseCap + 64) << c.name;
    EXPECT_EQ(local.Failures(), "") << c.name;
    cli.TCustomFtpCli::Abort();
  }
}

// A download whose data takes twice the limit succeeds because each received piece moves the
// deadline, while three slow replies during login fail although each is quicker than the limit.
TEST_F(FtpCliTest, ProgressMovesTheDeadlineButRepliesDoNot) {
  cli.SetTimeout(1);
  cli.SetPassive(true);
  // Eight pieces a quarter of a second apart: twice the time limit in all.
  const QByteArray data = Pattern(8000);
  // Cuts at 1000, 2000 and so on up to 7000 split the 8000 bytes into eight pieces.
  std::vector<std::size_t> cuts;
  for (std::size_t at = 1000; at < 8000; at += 1000) cuts.push_back(at);
  server.AddConnection(FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv() +
                       Script{FtpStep::Accept(), FtpStep::Expect(), FtpStep::Send("150 Here it comes\r\n"),
                              FtpStep::Data(data, cuts, 250), FtpStep::CloseDataConnection(),
                              FtpStep::Send("226 Done\r\n")} +
                       Quit());
  ASSERT_TRUE(cli.Receive()) << cli.ErrorMessage().constData();
  EXPECT_EQ(ReadFile(LocalPath()), data);

  // Before the data flows the limit counts from the start: three replies,
  // each quicker than the limit, are too slow together.
  ScriptedFtpServer slow;
  // Three waits of 600 ms add up to 1.8 s, past the one-second limit, while each alone stays under
  // it.
  slow.AddConnection({FtpStep::Sleep(600), FtpStep::Send("220 Hi\r\n"), FtpStep::Expect(),
                      FtpStep::Sleep(600), FtpStep::Send("331 Pw\r\n"), FtpStep::Expect(),
                      FtpStep::Sleep(600), FtpStep::Send("230 In\r\n"), FtpStep::Expect()});
  cli.SetPort(QByteArray::number(slow.Port()));
  EXPECT_FALSE(cli.Receive());
  EXPECT_EQ(cli.ErrorMessage(), "426 Timeout");
  EXPECT_EQ(cli.LastResponse(), "426 Timeout");
  EXPECT_EQ(cli.StatusCode(), 426);
  EXPECT_FALSE(cli.Connected());
  // Both sockets end closed after the timeout, the data socket included, though login never
  // completed.
  EXPECT_EQ(cli.ControlSocket()->State(), platform::TSocketState::wsClosed);
  EXPECT_EQ(cli.DataSocket()->State(), platform::TSocketState::wsClosed);
  EXPECT_EQ(slow.Failures(), "");
}

// Aborts a request in four phases, from name lookup to receiving data, and checks that each ends
// with 426, no connection, state ready and one done callback.
TEST_F(FtpCliTest, AbortEndsTheRequestInEveryPhase) {
  struct Case {
    const char* name;
    QByteArray host;
    Script script;
    // Decides, from the client's events, when to abort.
    std::function<void(TFtpClient&, std::function<void()>)> arm;
  };
  // Defers the abort through a single-shot timer of 50, so it runs from the event loop rather than
  // inside the client's handler.
  const auto later = [](std::function<void()> abort) { QTimer::singleShot(50, abort); };
  const std::vector<Case> cases = {
      {"host lookup",
       "localhost",
       {},
       [](TFtpClient& c, std::function<void()> abort) {
         // The host "localhost" has to be resolved, and the abort runs at once inside the state
         // handler when resolving starts.
         c.OnStateChange = [abort](TCustomFtpCli* s) {
           if (s->State() == TFtpState::ftpStateResolving) abort();
         };
       }},
      {"waiting for the welcome",
       "127.0.0.1",
       {FtpStep::Sleep(1000)},
       [later](TFtpClient& c, std::function<void()> abort) {
         c.OnStateChange = [abort, later](TCustomFtpCli* s) {
           if (s->State() == TFtpState::ftpStateWaitingWelcome) later(abort);
         };
       }},
      {"waiting for a reply", "127.0.0.1", Welcome() + Script{FtpStep::Expect(), FtpStep::Sleep(1000)},
       [later](TFtpClient& c, std::function<void()> abort) {
         // The abort is armed when USER goes out; the script then sleeps without replying, so the
         // client is still waiting when the timer fires.
         c.OnCommand = [abort, later](TCustomFtpCli*, QByteArray& cmd) {
           if (cmd.startsWith("USER")) later(abort);
         };
       }},
      {"receiving data", "127.0.0.1",
       FtpWelcomeAndLogin() + Answer("200 Type set") + Pasv() +
           Script{FtpStep::Accept(), FtpStep::Expect(), FtpStep::Send("150 Here\r\n"),
                  FtpStep::Data(Pattern(300000), {100000}, 1000), FtpStep::CloseDataConnection(),
                  FtpStep::Send("226 Done\r\n"), FtpStep::Expect()},
       [](TFtpClient& c, std::function<void()> abort) {
         // The data has a cut at 100000, so the first progress call with bytes already received
         // aborts while the rest is still to come.
         c.OnProgress = [abort](TCustomFtpCli*, std::int64_t count, bool&) {
           if (count > 0) abort();
         };
       }},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer local;
    local.AddConnection(c.script);
    TFtpClient fresh;
    fresh.SetHostName(c.host);
    fresh.SetPort(QByteArray::number(local.Port()));
    fresh.SetUserName("alice");
    fresh.SetPassWord("pw");
    fresh.SetPassive(true);
    fresh.SetLocalFileName(QFile::encodeName(LocalPath()));
    int done = 0;
    int doneCode = -1;
    fresh.OnRequestDone = [&](TCustomFtpCli*, TFtpRequest, int err) {
      ++done;
      doneCode = err;
    };
    bool aborted = false;
    // The guard limits the abort to one call even when a handler fires again.
    c.arm(fresh, [&] {
      if (aborted) return;
      aborted = true;
      fresh.TCustomFtpCli::Abort();
    });
    EXPECT_FALSE(fresh.Receive()) << c.name;
    EXPECT_TRUE(aborted) << c.name;
    EXPECT_EQ(fresh.ErrorMessage(), "426 Operation aborted.") << c.name;
    EXPECT_EQ(fresh.RequestResult(), 426) << c.name;
    EXPECT_FALSE(fresh.Connected()) << c.name;
    EXPECT_EQ(fresh.State(), TFtpState::ftpStateReady) << c.name;
    // Events run a while longer, so a second done callback would be counted.
    testsupport::PumpFor(100);
    EXPECT_EQ(done, 1) << c.name;
    EXPECT_EQ(doneCode, 426) << c.name;
    // The handlers hold the abort closure, which refers to this pass's locals; they are cleared
    // before those locals go away.
    fresh.OnStateChange = nullptr;
    fresh.OnCommand = nullptr;
    fresh.OnProgress = nullptr;
    EXPECT_EQ(local.Failures(), "") << c.name;
  }
  // What arrived before the abort stays on disk.
  const QByteArray kept = ReadFile(LocalPath());
  EXPECT_GT(kept.size(), 0);
  EXPECT_EQ(kept, Pattern(300000).left(kept.size()));
}

}  // namespace
}  // namespace ftp
