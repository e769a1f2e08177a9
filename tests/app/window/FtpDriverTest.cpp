// The FTP path of the download driver against the scripted FTP server: outcomes,
// transfer types, logins, resume, Save As, the proxy choice, and Stop and the
// queue edits during a transfer.
#include <gtest/gtest.h>

#include <QTableView>

#include <sys/stat.h>

#include "app/download/FtpUrl.h"
#include "app/download/TargetFile.h"
#include "app/window/ProgressText.h"
#include "ftp/FtpCli.h"
#include "tests/app/window/DriverFixture.h"
#include "tests/support/ScriptedFtpServer.h"

namespace drivertest {
namespace {

using testsupport::FtpStep;
using testsupport::FtpWelcomeAndLogin;
using testsupport::ScriptedFtpServer;
using Script = std::vector<FtpStep>;

// A command and the reply to it.
Script Reply(const QByteArray& reply) { return {FtpStep::Expect(), FtpStep::Send(reply + "\r\n")}; }
// QUIT is answered with 221, and then the server closes the control connection.
Script Quit() { return Reply("221 Goodbye") + Script{FtpStep::Close()}; }
// The login, and a CWD when the URL's file lies below the login directory.
Script Login(bool cwd = false) {
  return FtpWelcomeAndLogin() + (cwd ? Reply("250 Directory changed") : Script{});
}

// The size is asked in image type.
Script SizeSession(std::int64_t size, bool cwd = false) {
  // Answers TYPE, then answers SIZE with 213 and the number, then QUIT. Each download in these
  // tests uses this as its own first connection, before a second connection fetches the file.
  return Login(cwd) + Reply("200 Type set to I") + Reply("213 " + QByteArray::number(size)) + Quit();
}

// TYPE, PORT (the server connects back: active mode), optionally REST, RETR
// with `data` sent in `parts` pieces `pauseMs` apart, the final reply, QUIT.
Script GetSession(const QByteArray& data, const QByteArray& restReply = QByteArray(), int pauseMs = 0,
                  const QByteArray& final = "226 Transfer complete", bool cwd = false) {
  // The replies follow the client's command order: TYPE, then PORT. A non-empty restReply adds one
  // reply, for REST, before RETR.
  Script s = Login(cwd) + Reply("200 Type set") + Reply("200 PORT command successful");
  if (!restReply.isEmpty()) s = s + Reply(restReply);
  std::vector<std::size_t> cuts;
  // With a pause, the data is cut once, at a third of its length. For example, 26000 bytes go as
  // 8666 bytes, a pause of pauseMs, then 17334 bytes. DuringFtpTransfer can act inside that gap.
  if (pauseMs > 0) cuts = {static_cast<std::size_t>(data.size() / 3)};
  // After RETR the server connects to the address from PORT and sends 150 and the data. It closes
  // the data connection before it sends the final reply.
  return s +
         Script{FtpStep::Expect(),
                FtpStep::Connect(),
                FtpStep::Send("150 Opening data connection\r\n"),
                FtpStep::Data(data, cuts, pauseMs),
                FtpStep::CloseDataConnection(),
                FtpStep::Send(final + "\r\n")} +
         Quit();
}

// A passive RETR: the data connection ends with `end`, then `final` is sent.
Script PassiveGetSession(const QByteArray& data, FtpStep end = FtpStep::CloseDataConnection(),
                         const QByteArray& final = "226 Done") {
  // The client sends TYPE and then PASV. The server listens, announces the listener in its 227
  // reply and accepts the client's data connection. After RETR it sends 150 and the data. `end`
  // lets a test choose an orderly close or a reset before `final` arrives.
  return Login() + Reply("200 Type set") +
         Script{FtpStep::Listen(),
                FtpStep::Expect(),
                FtpStep::Send("227 Entering Passive Mode (127,0,0,1,{port}).\r\n"),
                FtpStep::Accept(),
                FtpStep::Expect(),
                FtpStep::Send("150 Opening\r\n"),
                FtpStep::Data(data),
                end,
                FtpStep::Send(final + "\r\n")} +
         Quit();
}

// Tests that share this fixture's server consume its scripted connections in the order they were
// added. Tests that build their own server per case keep one case's leftovers out of the next.
class FtpDriver : public DriverFixture {
 protected:
  // The scripts connect back to the client, unless a test says otherwise.
  FtpDriver() { Set("FTPPassive", QStringLiteral("False")); }
  QByteArray FtpUrl(const QByteArray& path, const QByteArray& login = QByteArray()) const {
    return "ftp://" + login + "127.0.0.1:" + QByteArray::number(ftpServer.Port()) + path;
  }
  // Runs `action` once, from inside the first progress report of FTP that
  // counts `atCount` bytes or more, i.e. while the transfer is under way.
  void DuringFtpTransfer(std::int64_t atCount, std::function<void()> action) {
    // The form's own progress handler is kept and called first, so the gauge and counters still
    // update before the action runs.
    auto original = form->Driver().FTP->OnProgress;
    // The action sits in a shared pointer so the copied lambda can clear it. After the first run
    // it is null, and later reports only call the original handler.
    auto pending = std::make_shared<std::function<void()>>(std::move(action));
    form->Driver().FTP->OnProgress = [original, pending, atCount](ftp::TCustomFtpCli* c, std::int64_t count,
                                                                  bool& abort) {
      original(c, count, abort);
      if (count >= atCount && *pending) {
        // The action is moved out and cleared before it is called. An action that re-enters
        // progress reporting (for example Stop) therefore cannot run it twice.
        auto run = std::move(*pending);
        *pending = nullptr;
        run();
      }
    };
  }
  void SelectQueueRow(int row) {
    // The queue view is looked up by object name. Its current index is the row that the Delete key
    // in QListBxKeyDown acts on.
    auto* view = Get<QTableView>("QListBx");
    view->setCurrentIndex(view->model()->index(row, 0));
  }
  // The form is destroyed first, so its connections are closed and the server has seen the whole
  // conversation before its recorded failures are checked.
  void TearDown() override {
    form.reset();
    EXPECT_EQ(ftpServer.Failures(), "");
  }

  // Tests queue one script per expected client connection with AddConnection, in the order the
  // connections arrive.
  ScriptedFtpServer ftpServer;
};

TEST_F(FtpDriver, ADownloadAsksTheSizeThenFetchesTheFileWithTheAnonymousLogin) {
  const QByteArray data = Body(70000);
  // Both connections CWD into pub, because the file lies below the login directory. The first
  // connection only asks the size; the second fetches the file.
  ftpServer.AddConnection(SizeSession(data.size(), true));
  ftpServer.AddConnection(GetSession(data, QByteArray(), 0, "226 Transfer complete", true));
  // RunProg and ExtProg make the form start a program once the download has finished.
  Set("RunProg", QStringLiteral("True"));
  Set("ExtProg", QStringLiteral("/bin/true"));
  app::TForm1& f = Create();
  // The desktop stub watches this file and records its size when the program starts.
  desktop.watchedFile = Target("a.bin");
  const QByteArray url = FtpUrl("/pub/a.bin");
  RunQueue({url});

  EXPECT_EQ(Status(url), QByteArray("Downloaded successfully"));
  EXPECT_EQ(Row(url)->subItems.value(1), QFile::encodeName(Target("a.bin")));
  EXPECT_EQ(ReadFile(Target("a.bin")), data);
  // The size session: anonymous login with the default password, one CWD for the directory, binary
  // type, then SIZE with the bare file name.
  EXPECT_EQ(
      ftpServer.Commands(0),
      (std::vector<QByteArray>{"USER anonymous", "PASS " + QByteArray(app::kDefaultFtpAnonymousPassword),
                               "CWD pub", "TYPE I", "SIZE a.bin", "QUIT"}));
  const std::vector<QByteArray> get = ftpServer.Commands(1);
  // Seven commands: USER, PASS, CWD, TYPE, PORT, RETR and QUIT.
  ASSERT_EQ(get.size(), 7u);
  EXPECT_EQ(get[3], QByteArray("TYPE I"));
  // Only the address prefix of PORT is fixed. Its port numbers change from run to run.
  EXPECT_TRUE(get[4].startsWith("PORT 127,0,0,1,")) << get[4].constData();
  EXPECT_EQ(get[5], QByteArray("RETR a.bin"));
  // The program starts once the whole file is on disk.
  EXPECT_EQ(desktop.sizeAtStart, std::vector<std::int64_t>{data.size()});
  // After a success the entry has left the queue and the hint shows the idle text again. The gauge
  // is back at zero, while the expected size still holds the value from SIZE.
  EXPECT_EQ(f.QueueCount(), 0);
  EXPECT_FALSE(f.Driver().CurrentDownload.InProgress);
  EXPECT_EQ(Hint(), QStringLiteral("Vextorium v2.0"));
  EXPECT_EQ(Gauge()->Progress(), 0);
  EXPECT_EQ(f.Driver().CurrentDownload.ExpectedSize, data.size());
}

TEST_F(FtpDriver, EveryFailureIsRecordedAndTheEntryLeavesTheQueue) {
  struct Case {
    const char* name;
    std::vector<Script> sessions;
    const char* status;
    QByteArray fileAfter;  // "<missing>": no file; "<prefix>": what arrived, if anything
  };
  const QByteArray data = Body(5000);
  // A case needs one session when the size query already fails, and two when the fetch fails. In
  // "226 after a part", the count check (3000 of 5000) turns an apparently normal end into a
  // failure that names both numbers. In the reset case, the side that notices first is not fixed.
  // That case therefore checks only the "Error! " prefix, and the file may be missing or hold any
  // non-empty prefix of the data.
  const Case cases[] = {
      {"SIZE refused",
       {Login() + Reply("200 Type set to I") + Reply("502 SIZE not implemented") + Script{FtpStep::Close()}},
       "Could not get filesize from FTP server. (502 SIZE not implemented)",
       "<missing>"},
      {"login refused",
       {Script{FtpStep::Send("220 Hi\r\n")} + Reply("331 Password please") + Reply("530 Login incorrect.")},
       "Could not get filesize from FTP server. (530 Login incorrect.)",
       "<missing>"},
      {"RETR refused",
       {SizeSession(5000), Login() + Reply("200 Type set") + Reply("200 PORT command successful") +
                               Reply("550 Failed to open file.")},
       "Error! 550 Failed to open file.",
       "<missing>"},
      {"226 after a part of the file",
       {SizeSession(5000), GetSession(data.left(3000))},
       "Error! incomplete download, the local file has 3000 of 5000 bytes",
       data.left(3000)},
      {"426 after a part of the file",
       {SizeSession(5000),
        GetSession(data.left(1000), QByteArray(), 0, "426 Connection closed; transfer aborted.")},
       "Error! 426 Connection closed; transfer aborted.",
       data.left(1000)},
      {"control connection closed during the transfer",
       {SizeSession(5000),
        Login() + Reply("200 Type set") + Reply("200 PORT command successful") +
            Script{FtpStep::Expect(), FtpStep::Connect(), FtpStep::Send("150 Opening data connection\r\n"),
                   FtpStep::Data(data.left(2000)), FtpStep::Reset()}},
       nullptr,
       "<prefix>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so a step left over in one script cannot disturb the next case.
    ScriptedFtpServer one;
    for (const Script& s : c.sessions) one.AddConnection(s);
    app::TForm1& f = Create();
    const QByteArray url = "ftp://127.0.0.1:" + QByteArray::number(one.Port()) + "/a.bin";
    RunQueue({url});
    if (c.status) {
      EXPECT_EQ(Status(url), QByteArray(c.status));
    } else {
      EXPECT_TRUE(Status(url).startsWith("Error! ")) << Status(url).constData();
    }
    // On a failure the row's local path (sub-item 1) stays empty.
    EXPECT_TRUE(Row(url)->subItems.value(1).isEmpty());
    if (c.fileAfter == "<prefix>") {
      const QByteArray arrived = ReadFile(Target("a.bin"));
      EXPECT_TRUE(arrived == "<missing>" || (!arrived.isEmpty() && data.startsWith(arrived)));
    } else {
      EXPECT_EQ(ReadFile(Target("a.bin")), c.fileAfter);
    }
    EXPECT_EQ(f.QueueCount(), 0);
    EXPECT_EQ(Hint(), QStringLiteral("Vextorium v2.0"));
    // The form is reset before the server is checked, as in TearDown. The target is removed so the
    // next case does not resume or replace a leftover file.
    form.reset();
    EXPECT_EQ(one.Failures(), "");
    QFile::remove(Target("a.bin"));
  }
}

TEST_F(FtpDriver, AFailedWriteIsRecordedAsAFailureNamingTheFileAndKeepsWhatArrived) {
  ScriptedFtpServer one;
  one.AddConnection(SizeSession(300000));
  one.AddConnection(Login() + Reply("200 Type set") + Reply("200 PORT command successful") +
                    Script{FtpStep::Expect(), FtpStep::Connect(),
                           FtpStep::Send("150 Opening data connection\r\n"), FtpStep::Data(Body(300000)),
                           FtpStep::CloseDataConnection(), FtpStep::Send("226 Transfer complete\r\n")});
  Set("RunProg", QStringLiteral("True"));
  Set("ExtProg", QStringLiteral("/bin/true"));
  app::TForm1& f = Create();
  const QByteArray url = "ftp://127.0.0.1:" + QByteArray::number(one.Port()) + "/w.bin";
  {
    // The limit applies only inside this block, around RunQueue. The 300000-byte transfer fails
    // once the file reaches 100000 bytes, and the later reads of the file are not restricted.
    FileSizeLimit limit(100000);
    RunQueue({url});
  }
  EXPECT_TRUE(
      Status(url).startsWith("Error! Unable to write local file " + QFile::encodeName(Target("w.bin"))))
      << Status(url).constData();
  EXPECT_TRUE(Status(url).contains("too large")) << Status(url).constData();
  // A program start is configured, but after the failed write no program is started.
  EXPECT_TRUE(desktop.startedPrograms.empty());
  EXPECT_EQ(f.QueueCount(), 0);
  EXPECT_GT(QFileInfo(Target("w.bin")).size(), 0);  // what arrived stays for a resume
}

TEST_F(FtpDriver, ASymlinkAtTheTargetIsRefusedBeforeAnyConnection) {
  // The link points outside the download directory, at a file whose content must survive.
  const QString victim = dir.filePath(QStringLiteral("outside/victim.bin"));
  WriteFile(victim, "precious");
  ASSERT_TRUE(QFile::link(victim, Target("link.bin")));
  app::TForm1& f = Create();
  // The link is refused both when resume would append and when a new file would replace it.
  for (const bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resume on" : "resume off");
    Box("ResumeChkBx")->setChecked(resume);
    const QByteArray url = FtpUrl("/link.bin");
    RunQueue({url});
    EXPECT_EQ(Status(url), QByteArray(app::kSymbolicLinkTargetText));
    EXPECT_EQ(ReadFile(victim), QByteArray("precious"));
    EXPECT_TRUE(QFileInfo(Target("link.bin")).isSymLink());
    EXPECT_EQ(f.QueueCount(), 0);
  }
  // In both passes the refusal comes before the scripted server is ever contacted.
  EXPECT_EQ(ftpServer.ConnectionCount(), 0);
}

TEST_F(FtpDriver, AFailureDoesNotSpillIntoTheNextEntryOnTheSameServer) {
  // The failed SIZE leaves its connection open; the next entry starts afresh.
  ftpServer.AddConnection(Login() + Reply("200 Type set to I") + Reply("550 No such file"));
  // b.bin needs two fresh connections. Going on over the first, still-open connection would run
  // past that connection's script and be recorded as a failure.
  ftpServer.AddConnection(SizeSession(10));
  ftpServer.AddConnection(GetSession("0123456789"));
  Create();
  RunQueue({FtpUrl("/missing.bin"), FtpUrl("/b.bin")});
  EXPECT_EQ(Status(FtpUrl("/missing.bin")),
            QByteArray("Could not get filesize from FTP server. (550 No such file)"));
  EXPECT_EQ(Status(FtpUrl("/b.bin")), QByteArray("Downloaded successfully"));
  EXPECT_EQ(ReadFile(Target("b.bin")), QByteArray("0123456789"));
}

TEST_F(FtpDriver, AnEntryThatWouldSplitACommandEndsBeforeAnyConnection) {
  ftpServer.AddConnection(SizeSession(3));
  ftpServer.AddConnection(GetSession("abc"));
  Create();
  const QByteArray port = QByteArray::number(ftpServer.Port());
  // Each URL hides CR LF or NUL in one part: directory, user, password, host or file name.
  // Decoded, that part would end its command early and send a DELE of its own.
  const struct {
    QByteArray url;
    const char* status;
  } cases[] = {
      {FtpUrl("/pub%0D%0ADELE%20victim.txt/file.bin"),
       "Invalid URL: its directory holds a line break or NUL byte."},
      {FtpUrl("/f.bin", "bob%0D%0ADELE%20x@"), "Invalid URL: its user name holds a line break or NUL byte."},
      {FtpUrl("/f.bin", "bob:pw%00DELE%20x@"), "Invalid URL: its password holds a line break or NUL byte."},
      {"ftp://127.0.0.1%0A:" + port + "/f.bin", "Invalid URL: its host holds a line break or NUL byte."},
      {FtpUrl("/f%0D%0ADELE%20x"), "Invalid URL: its file name holds a line break or NUL byte."},
  };
  QList<QByteArray> urls;
  for (const auto& c : cases) urls.append(c.url);
  // A valid entry goes last, to show that the run goes on after the refusals.
  urls.append(FtpUrl("/ok.bin"));
  RunQueue(urls);
  for (const auto& c : cases) EXPECT_EQ(Status(c.url), QByteArray(c.status)) << c.url.constData();
  // The next entry still runs, and it is the only one the server saw.
  EXPECT_EQ(Status(FtpUrl("/ok.bin")), QByteArray("Downloaded successfully"));
  // Two connections: the size query and the fetch of ok.bin.
  EXPECT_EQ(ftpServer.ConnectionCount(), 2);
  EXPECT_EQ(ReadFile(Target("ok.bin")), QByteArray("abc"));
}

TEST_F(FtpDriver, OnlyTheEndOfTheDataEndsATransferAndQuitDecidesNothing) {
  struct Case {
    const char* name;
    Script afterRetr;  // the server connects for the data once RETR was read
    const char* status;
  };
  const QByteArray part = Body(5000);
  // `rest` holds bytes 5000 to 6999, so part + rest is the whole 7000-byte file that SIZE
  // announces.
  const QByteArray rest = Body(7000).mid(5000, 2000);
  // `early` opens the data connection, sends the first 5000 bytes and pauses with the transfer
  // still open.
  const Script early = {FtpStep::Connect(), FtpStep::Send("150 Opening data connection\r\n"),
                        FtpStep::Data(part), FtpStep::Sleep(100)};
  // `whole` finishes the data, closes it, sends 226 and then waits for QUIT.
  const Script whole = early + Script{FtpStep::Data(rest), FtpStep::CloseDataConnection(),
                                      FtpStep::Send("226 Transfer complete\r\n"), FtpStep::Expect()};
  // In the first case 226 arrives while 2000 bytes are still to come, so it does not end the
  // transfer; the later reset of the data connection does. In the second case a further
  // preliminary reply arrives, and the control connection closes. In the last two cases the data
  // has ended and 226 has come, so however QUIT is answered, the download has succeeded.
  const Case cases[] = {
      {"226, the control closed, then the data reset",
       early + Script{FtpStep::Send("226 Transfer complete\r\n"), FtpStep::CloseControlOnly(),
                      FtpStep::Sleep(200), FtpStep::Data(rest), FtpStep::Sleep(100),
                      FtpStep::ResetDataConnection()},
       "Error! 426 Data connection closed. Connection reset by peer (error #104)"},
      {"125 after 150, the data cut, the control closed",
       early + Script{FtpStep::Send("125 Data connection already open\r\n"), FtpStep::CloseDataConnection(),
                      FtpStep::Sleep(100), FtpStep::Close()},
       "Error! 500 Control connection closed."},
      {"QUIT answered by a reset", whole + Script{FtpStep::Reset()}, "Downloaded successfully"},
      {"QUIT answered by silence", whole + Script{FtpStep::Sleep(1500)}, "Downloaded successfully"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer one;
    one.AddConnection(SizeSession(7000));
    // The session answers TYPE and PORT, waits for RETR, and only then plays the case's steps.
    one.AddConnection(Login() + Reply("200 Type set") + Reply("200 PORT command successful") +
                      Script{FtpStep::Expect()} + c.afterRetr);
    app::TForm1& f = Create();
    const QByteArray url = "ftp://127.0.0.1:" + QByteArray::number(one.Port()) + "/notes.txt";
    RunQueue({url});
    EXPECT_EQ(Status(url), QByteArray(c.status));
    if (QByteArray(c.status) == "Downloaded successfully") {
      EXPECT_EQ(ReadFile(Target("notes.txt")), part + rest);
    }
    EXPECT_EQ(f.QueueCount(), 0);
    form.reset();
    EXPECT_EQ(one.Failures(), "");
    QFile::remove(Target("notes.txt"));
  }
}

TEST_F(FtpDriver, TextExtensionsUseAsciiModeAndTheUrlGivesTheLogin) {
  // The text file lies in docs, so its two sessions include a CWD; the binary file's sessions do
  // not.
  ftpServer.AddConnection(SizeSession(6, true));
  ftpServer.AddConnection(GetSession("a\r\nb\r\n", QByteArray(), 0, "226 Transfer complete", true));
  ftpServer.AddConnection(SizeSession(4));
  ftpServer.AddConnection(GetSession("data"));
  // This anonymous password is used for carol, whose URL gives no password.
  Set("FTPAnonPassword", QStringLiteral("me@example.invalid"));
  Create();
  // "pa%3Ass" decodes to "pa:ss". The colon is encoded so it does not end the password.
  const QByteArray text = FtpUrl("/docs/readme.TXT", "bob:pa%3Ass@");
  // The last extension, ".zip", decides binary type despite the ".txt" before it. ".TXT" in
  // capitals still counts as text.
  const QByteArray binary = FtpUrl("/readme.txt.zip", "carol@");
  RunQueue({text, binary});
  EXPECT_EQ(Status(text), QByteArray("Downloaded successfully"));
  EXPECT_EQ(Status(binary), QByteArray("Downloaded successfully"));
  // Connection 1 is the fetch of the text file; connection 0 was its size query.
  const std::vector<QByteArray> first = ftpServer.Commands(1);
  EXPECT_EQ(first[0], QByteArray("USER bob"));
  EXPECT_EQ(first[1], QByteArray("PASS pa:ss"));
  EXPECT_EQ(first[2], QByteArray("CWD docs"));
  EXPECT_EQ(first[3], QByteArray("TYPE A"));
  // Connection 3 is the fetch of the binary file.
  const std::vector<QByteArray> second = ftpServer.Commands(3);
  EXPECT_EQ(second[0], QByteArray("USER carol"));
  EXPECT_EQ(second[1], QByteArray("PASS me@example.invalid"));
  EXPECT_EQ(second[2], QByteArray("TYPE I"));
  // The text is stored with this system's line ends; its size differs from SIZE's.
  EXPECT_EQ(ReadFile(Target("readme.TXT")), QByteArray("a\nb\n"));
}

// No size tells whether a text file arrived whole: only the final reply and the
// data connection's orderly end do.
TEST_F(FtpDriver, ATextFileIsWholeOnlyAfterTheFinalReplyAndAnOrderlyClose) {
  // SIZE announces 8 while 10 bytes with CR LF are sent. A size comparison could not tell whether
  // a text file is whole.
  const QByteArray sent = "one\r\ntwo\r\n";
  const struct {
    const char* name;
    Script get;
    const char* status;  // nullptr: a failure, whichever side noticed the reset first
  } cases[] = {
      {"orderly", PassiveGetSession(sent, FtpStep::CloseDataConnection(), "226 Done"),
       "Downloaded successfully"},
      {"reset, then 226", PassiveGetSession(sent, FtpStep::ResetDataConnection(), "226 Done"), nullptr},
      {"orderly, then 451", PassiveGetSession(sent, FtpStep::CloseDataConnection(), "451 Local error"),
       "Error! 451 Local error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer one;
    one.AddConnection(SizeSession(8));
    one.AddConnection(c.get);
    // Passive mode is on, to match the PASV that PassiveGetSession expects.
    Set("FTPPassive", QStringLiteral("True"));
    Create();
    const QByteArray url = "ftp://127.0.0.1:" + QByteArray::number(one.Port()) + "/t.txt";
    RunQueue({url});
    if (c.status) {
      EXPECT_EQ(Status(url), QByteArray(c.status));
    } else {
      EXPECT_TRUE(Status(url).startsWith("Error! ")) << Status(url).constData();
    }
    if (QByteArray(c.name) == "orderly") {
      EXPECT_EQ(ReadFile(Target("t.txt")), QByteArray("one\ntwo\n"));
    }
    form.reset();
    QFile::remove(Target("t.txt"));
  }
}

TEST_F(FtpDriver, AnExistingFileIsResumedWithRestOrReplaced) {
  const QByteArray data = Body(9000);
  // Resume on: REST from the local size, the rest appended.
  ftpServer.AddConnection(SizeSession(9000));
  // The server sends only the bytes from offset 4000 on, after accepting REST with 350.
  ftpServer.AddConnection(GetSession(data.mid(4000), "350 Restarting at 4000"));
  // Resume off: the whole file again.
  ftpServer.AddConnection(SizeSession(9000));
  ftpServer.AddConnection(GetSession(data));
  app::TForm1& f = Create();
  // The file is written after Create. Its 4000 bytes set the REST offset.
  WriteFile(Target("r.bin"), data.left(4000));
  Box("ResumeChkBx")->setChecked(true);
  RunQueue({FtpUrl("/r.bin")});
  // In the fetch session REST follows USER, PASS, TYPE and PORT.
  EXPECT_EQ(ftpServer.Commands(1)[4], QByteArray("REST 4000"));
  EXPECT_EQ(Status(FtpUrl("/r.bin")), QByteArray("Downloaded successfully"));
  EXPECT_EQ(ReadFile(Target("r.bin")), data);
  // CurrentDownload keeps the resume flag and its offset after the run.
  EXPECT_TRUE(f.Driver().CurrentDownload.Resuming);
  EXPECT_EQ(f.Driver().CurrentDownload.ResumeOffset, 4000);

  // With resume off, any old content is replaced, and no command of the fetch session is a REST.
  WriteFile(Target("r.bin"), "old contents, longer than nothing");
  Box("ResumeChkBx")->setChecked(false);
  RunQueue({FtpUrl("/r.bin")});
  for (const QByteArray& command : ftpServer.Commands(3)) EXPECT_FALSE(command.startsWith("REST"));
  EXPECT_EQ(ReadFile(Target("r.bin")), data);
}

// With resume off an existing file is fetched anew beside it and replaced only
// by a complete file: every failed or cancelled attempt leaves it as it was.
TEST_F(FtpDriver, AnExistingFileIsReplacedOnlyByACompleteDownload) {
  const QByteArray data = Body(9000);
  const QByteArray old = "old contents, still wanted";
  struct Case {
    const char* name;
    Script get;
    const char* status;
  };
  const Case cases[] = {
      {"150 then 550", GetSession(data.left(5000), QByteArray(), 0, "550 Read error"),
       "Error! 550 Read error"},
      {"226 after a part of the file", GetSession(data.left(5000)),
       "Error! incomplete download, the local file has 5000 of 9000 bytes"},
      {"RETR refused",
       Login() + Reply("200 Type set") + Reply("200 PORT command successful") + Reply("550 No such file"),
       "Error! 550 No such file"},
  };
  // Only the target may remain in the download directory. No temporary file beside it survives any
  // attempt.
  const QStringList onlyTheTarget{QStringLiteral("r.bin")};
  // Hidden and system entries are listed too, so a leftover dot file would also show.
  const auto entries = [this] {
    return QDir(DownloadDir())
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer one;
    one.AddConnection(SizeSession(9000));
    one.AddConnection(c.get);
    Create();
    // The old file is written after each Create. With resume off the fetch goes beside it.
    WriteFile(Target("r.bin"), old);
    const QByteArray url = "ftp://127.0.0.1:" + QByteArray::number(one.Port()) + "/r.bin";
    RunQueue({url});
    EXPECT_EQ(Status(url), QByteArray(c.status));
    EXPECT_EQ(ReadFile(Target("r.bin")), old);
    EXPECT_EQ(entries(), onlyTheTarget);
    form.reset();
    EXPECT_EQ(one.Failures(), "");
  }

  // Stopped during the transfer: the old file stays too.
  ftpServer.AddConnection(SizeSession(9000));
  // The pause comes after 3000 of the 9000 bytes, which is where DuringFtpTransfer presses Stop.
  ftpServer.AddConnection(GetSession(data, QByteArray(), 1500));
  // And a complete download replaces it, with the mode of a new file of the user.
  ftpServer.AddConnection(SizeSession(9000));
  ftpServer.AddConnection(GetSession(data));
  app::TForm1& f = Create();
  const QByteArray url = FtpUrl("/r.bin");
  // Button4Click during a transfer acts as Stop.
  DuringFtpTransfer(3000, [&] { f.Button4Click(); });
  RunQueue({url});
  EXPECT_EQ(Status(url), QByteArray("Download cancelled"));
  EXPECT_EQ(ReadFile(Target("r.bin")), old);
  EXPECT_EQ(entries(), onlyTheTarget);
  // The mode is set to 0600 so the check below can show that the replacement takes the mode of a
  // new file, not the old file's mode.
  ASSERT_EQ(::chmod(QFile::encodeName(Target("r.bin")).constData(), 0600), 0);
  // After Stop the entry is still at the head, so Button4Click starts the queue again with the
  // last two scripts.
  f.Button4Click();  // the entry is still at the head
  EXPECT_EQ(Status(url), QByteArray("Downloaded successfully"));
  EXPECT_EQ(ReadFile(Target("r.bin")), data);
  EXPECT_EQ(entries(), onlyTheTarget);
  // The mask is read by setting it and restoring it at once. A new file gets 0666 without the
  // masked bits; for example, a mask of 022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(Target("r.bin")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// Where the size on disk is no offset the server can continue from, a resume
// fetches the whole file beside the part and replaces it only when complete:
// a server that refuses REST as unknown, and a text file stored with LF line ends.
TEST_F(FtpDriver, AResumeFetchesTheWholeFileWhereNoOffsetWorks) {
  const QByteArray data = Body(9000);
  const QByteArray sentText = "line 1\r\nline 2\r\n";
  struct Case {
    const char* name;
    const char* file;
    QByteArray part;
    std::vector<Script> sessions;
    const char* status;
    QByteArray after;
  };
  // The session ends with the reply to REST; no RETR follows in it.
  const auto restRefused = [](const QByteArray& reply) {
    return Login() + Reply("200 Type set") + Reply("200 PORT command successful") + Reply(reply);
  };
  const Case cases[] = {
      {"REST 500",
       "r.bin",
       data.left(4000),
       {SizeSession(9000), restRefused("500 Unknown command"), GetSession(data)},
       "Downloaded successfully",
       data},
      {"REST 502",
       "r.bin",
       data.left(4000),
       {SizeSession(9000), restRefused("502 Command not implemented"), GetSession(data)},
       "Downloaded successfully",
       data},
      {"REST 504",
       "r.bin",
       data.left(4000),
       {SizeSession(9000), restRefused("504 Not implemented for that parameter"), GetSession(data)},
       "Downloaded successfully",
       data},
      // Any other refusal fails as before, and the part stays.
      {"REST 550",
       "r.bin",
       data.left(4000),
       {SizeSession(9000), restRefused("550 Restart not allowed")},
       "Error! the server did not agree to resume the file (550 Restart not allowed)",
       data.left(4000)},
      {"text file",
       "r.txt",
       "line 1\n",
       {SizeSession(sentText.size() - 2), GetSession(sentText)},
       "Downloaded successfully",
       "line 1\nline 2\n"},
      // A whole fetch that fails leaves the part as it was.
      {"text file, cut",
       "r.txt",
       "line 1\n",
       {SizeSession(16), GetSession("line 1\r\nli", {}, 0, "426 Aborted")},
       "Error! 426 Aborted",
       "line 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer one;
    for (const Script& session : c.sessions) one.AddConnection(session);
    // AutoResume turns resume on through the setting rather than the checkbox.
    Set("AutoResume", QStringLiteral("True"));
    Create();
    WriteFile(Target(c.file), c.part);
    const QByteArray url = "ftp://127.0.0.1:" + QByteArray::number(one.Port()) + "/" + c.file;
    RunQueue({url});
    EXPECT_EQ(Status(url), QByteArray(c.status));
    EXPECT_EQ(ReadFile(Target(c.file)), c.after);
    // Exactly one file remains: no part or temporary file is left beside it.
    EXPECT_EQ(QDir(DownloadDir()).entryList(QDir::Files | QDir::Hidden), QStringList{QLatin1String(c.file)});
    // Each scripted session is used exactly once.
    EXPECT_EQ(one.ConnectionCount(), static_cast<int>(c.sessions.size()));
    // The last session asks for the whole file, without REST (unless it is the refused resume itself).
    bool restInLast = false;
    // These are the commands of the last connection, at index count - 1.
    for (const QByteArray& command : one.Commands(static_cast<int>(c.sessions.size()) - 1))
      restInLast = restInLast || command.startsWith("REST");
    EXPECT_EQ(restInLast, QByteArray(c.name) == "REST 550");
    form.reset();
    EXPECT_EQ(one.Failures(), "");
    QFile::remove(Target(c.file));
  }
}

// Servers that lie about the offset or the size never cost the part on disk a
// byte nor leave more than the file; each attempt ends with a text that says
// why, and the next entry still runs.
TEST_F(FtpDriver, ServersThatMisreportOffsetOrSizeLeaveTheFileOnDiskAsItWas) {
  const QByteArray data = Body(20000);
  const QByteArray part = data.left(9000);
  // REST is answered with 200 instead of 350, so the client quits without sending RETR.
  const Script restIgnored = Login() + Reply("200 Type set") + Reply("200 PORT command successful") +
                             Reply("200 REST ignored") + Quit();
  struct Case {
    const char* name;
    std::vector<Script> sessions;
    QByteArray before;  // "<missing>": no file
    const char* status;
    QByteArray after;  // "<missing>": no file
  };
  // When REST is taken but the file is sent from its start, 9000 bytes on disk plus the 20000 sent
  // exceed the announced 20000, and the part keeps its 9000 bytes. A new file sent twice over
  // keeps at most 20000 bytes, all of them a prefix of the data. A SIZE reply of -1 or of a word
  // gives no size, and the entry fails at the query.
  const Case cases[] = {
      {"REST answered 200",
       {SizeSession(20000), restIgnored},
       part,
       "Error! the server did not agree to resume the file (200 REST ignored)",
       part},
      {"REST taken, the file sent from its start",
       {SizeSession(20000), GetSession(data, "350 Restarting at 9000")},
       part,
       "Error! The server sent more than the 20000 bytes it announced",
       part},
      {"a new file with more than its size",
       {SizeSession(20000), GetSession(data + data)},
       "<missing>",
       "Error! The server sent more than the 20000 bytes it announced",
       "<prefix>"},
      {"SIZE -1",
       {Login() + Reply("200 Type set to I") + Reply("213 -1") + Quit()},
       part,
       "Could not get filesize from FTP server. (the reply \"213 -1\" holds no file size)",
       part},
      {"SIZE not a number",
       {Login() + Reply("200 Type set to I") + Reply("213 unknown") + Quit()},
       "<missing>",
       "Could not get filesize from FTP server. (the reply \"213 unknown\" holds no file size)",
       "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer one;
    for (const Script& session : c.sessions) one.AddConnection(session);
    // Every case ends with b.bin's two sessions, to show that the next entry still runs.
    one.AddConnection(SizeSession(10));
    one.AddConnection(GetSession("0123456789"));
    // Files from the previous case are removed before this case's setup.
    QFile::remove(Target("a.bin"));
    QFile::remove(Target("b.bin"));
    if (c.before != "<missing>") WriteFile(Target("a.bin"), c.before);
    Create();
    // With resume ticked, an existing part leads to REST.
    Box("ResumeChkBx")->setChecked(true);
    const QByteArray url = "ftp://127.0.0.1:" + QByteArray::number(one.Port()) + "/a.bin";
    const QByteArray next = "ftp://127.0.0.1:" + QByteArray::number(one.Port()) + "/b.bin";
    RunQueue({url, next});
    EXPECT_EQ(Status(url), QByteArray(c.status));
    const QByteArray after = ReadFile(Target("a.bin"));
    if (c.after == "<prefix>") {
      EXPECT_LE(after.size(), 20000);
      EXPECT_TRUE(data.startsWith(after));
    } else {
      EXPECT_EQ(after, c.after);
    }
    EXPECT_EQ(Status(next), QByteArray("Downloaded successfully"));
    EXPECT_EQ(ReadFile(Target("b.bin")), QByteArray("0123456789"));
    form.reset();
    EXPECT_EQ(one.Failures(), "");
  }
}

// A failed size query leaves the file as it was, and so the row of its complete
// earlier download.
TEST_F(FtpDriver, AFailedSizeQueryKeepsTheRowOfACompleteDownload) {
  ftpServer.AddConnection(SizeSession(10));
  ftpServer.AddConnection(GetSession("0123456789"));
  // There are three refused SIZE sessions, one for each later attempt: the repeat of c.bin, d.bin,
  // and c.bin once its file is gone.
  for (int i = 0; i < 3; ++i)
    ftpServer.AddConnection(Login() + Reply("200 Type set to I") + Reply("550 No such file") + Quit());
  app::TForm1& f = Create();
  const QByteArray url = FtpUrl("/c.bin");
  RunQueue({url});
  ASSERT_EQ(Status(url), QByteArray("Downloaded successfully"));
  // The same URL is queued and started again. Its row keeps the earlier success and path.
  f.AddToQueue(url);
  f.Button4Click();
  EXPECT_EQ(Status(url), QByteArray("Downloaded successfully"));
  EXPECT_EQ(Row(url)->subItems.value(1), QFile::encodeName(Target("c.bin")));
  EXPECT_EQ(ReadFile(Target("c.bin")), QByteArray("0123456789"));
  // Without such a row, or once its file is gone, the failure is recorded.
  const QByteArray other = FtpUrl("/d.bin");
  RunQueue({other});
  EXPECT_EQ(Status(other), QByteArray("Could not get filesize from FTP server. (550 No such file)"));
  ASSERT_TRUE(QFile::remove(Target("c.bin")));
  RunQueue({url});
  EXPECT_EQ(Status(url), QByteArray("Could not get filesize from FTP server. (550 No such file)"));
}

TEST_F(FtpDriver, SaveAsNamesTheTargetAndItsCancelEndsTheItem) {
  ftpServer.AddConnection(SizeSession(3));
  ftpServer.AddConnection(GetSession("abc"));
  Set("PopUpDialog", QStringLiteral("True"));
  const QString chosen = dir.filePath(QStringLiteral("outside/chosen.bin"));
  // The first answer picks a path outside the download directory. The second, nullopt, cancels, so
  // t.bin ends with "Download cancelled..." without any connection.
  dialogs.saveAnswers = {chosen, std::nullopt};
  Create();
  RunQueue({FtpUrl("/s.bin"), FtpUrl("/t.bin")});
  EXPECT_EQ(ReadFile(chosen), QByteArray("abc"));
  EXPECT_EQ(Status(FtpUrl("/s.bin")), QByteArray("Downloaded successfully"));
  EXPECT_EQ(Status(FtpUrl("/t.bin")), QByteArray("Download cancelled..."));
  // Two connections: both are s.bin's.
  EXPECT_EQ(ftpServer.ConnectionCount(), 2);
}

TEST_F(FtpDriver, TheProxyNeedsPassiveModeAndDirectItemsFollowTheSetting) {
  ftpServer.AddConnection(SizeSession(3));
  ftpServer.AddConnection(PassiveGetSession("xyz"));
  ftpServer.AddConnection(SizeSession(2));
  ftpServer.AddConnection(GetSession("uv"));
  ftpServer.AddConnection(SizeSession(2));
  ftpServer.AddConnection(PassiveGetSession("st"));
  // The proxy is the scripted server itself. The real host goes into the USER command.
  Set("FTPProxy", QStringLiteral("True"));
  Set("FTPPHost", QStringLiteral("127.0.0.1"));
  Set("FTPPPort", QString::number(ftpServer.Port()));
  Create();
  // Through the proxy passive mode is used, though the setting asks for active mode.
  const QByteArray url = "ftp://origin.invalid:2121/p.bin";
  RunQueue({url});
  EXPECT_EQ(Status(url), QByteArray("Downloaded successfully"));
  EXPECT_EQ(ftpServer.Commands(0)[0], QByteArray("USER anonymous@origin.invalid:2121"));
  // PASV is the fourth command of the fetch, even though the fixture set FTPPassive to False.
  EXPECT_EQ(ftpServer.Commands(1)[3], QByteArray("PASV"));
  EXPECT_EQ(ReadFile(Target("p.bin")), QByteArray("xyz"));

  // Unticked, the next entry goes to its own server in the mode of the setting:
  // nothing of the proxied item sticks.
  Box("FTPProxyChkBx")->setChecked(false);
  RunQueue({FtpUrl("/q.bin")});
  EXPECT_EQ(Status(FtpUrl("/q.bin")), QByteArray("Downloaded successfully"));
  EXPECT_EQ(ftpServer.Commands(2)[0], QByteArray("USER anonymous"));
  EXPECT_TRUE(ftpServer.Commands(3)[3].startsWith("PORT 127,0,0,1,"));
  EXPECT_EQ(ReadFile(Target("q.bin")), QByteArray("uv"));

  // With the passive checkbox ticked, a direct entry uses PASV.
  Box("FTPPassiveChkBx")->setChecked(true);
  RunQueue({FtpUrl("/r.bin")});
  EXPECT_EQ(Status(FtpUrl("/r.bin")), QByteArray("Downloaded successfully"));
  EXPECT_EQ(ftpServer.Commands(5)[3], QByteArray("PASV"));
  EXPECT_EQ(ReadFile(Target("r.bin")), QByteArray("st"));
}

// The URL's path is relative to the login directory and goes in one CWD; its
// parts are split before they are decoded, so encoded characters of the login
// never move a boundary; the remote name, "&" and all, is the local name.
TEST_F(FtpDriver, TheUrlNamesTheLoginTheDirectoryAndTheFile) {
  const struct {
    const char* login;
    const char* path;
    const char* user;
    const char* pass;
    const char* cwd;  // empty: no CWD
    const char* file;
  } cases[] = {
      {"", "/top.bin", "anonymous", app::kDefaultFtpAnonymousPassword, "", "top.bin"},
      {"", "/pub/sub/a.bin", "anonymous", app::kDefaultFtpAnonymousPassword, "pub/sub", "a.bin"},
      {"", "/%2Fetc/motd", "anonymous", app::kDefaultFtpAnonymousPassword, "/etc", "motd"},
      {"", "/pub/amp&x.bin", "anonymous", app::kDefaultFtpAnonymousPassword, "pub", "amp&x.bin"},
      {"bob:p%2Fa%40s%3As@", "/f.bin", "bob", "p/a@s:s", "", "f.bin"},
      {"a%40evil.test:pw@", "/g.bin", "a@evil.test", "pw", "", "g.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A CWD is expected only when the case's directory is non-empty.
    const bool cwd = *c.cwd != 0;
    const QByteArray data = Body(100);
    ScriptedFtpServer one;
    one.AddConnection(SizeSession(data.size(), cwd));
    one.AddConnection(GetSession(data, QByteArray(), 0, "226 Transfer complete", cwd));
    // "%2Fetc" decodes to a CWD of "/etc", an absolute directory. "a%40evil.test" is a user name
    // that contains "@", not a host.
    Create();
    const QByteArray url =
        "ftp://" + QByteArray(c.login) + "127.0.0.1:" + QByteArray::number(one.Port()) + c.path;
    RunQueue({url});
    EXPECT_EQ(Status(url), QByteArray("Downloaded successfully"));
    EXPECT_EQ(ReadFile(Target(c.file)), data);
    std::vector<QByteArray> expected{QByteArray("USER ") + c.user, QByteArray("PASS ") + c.pass};
    if (cwd) expected.push_back(QByteArray("CWD ") + c.cwd);
    expected.push_back("TYPE I");
    expected.push_back(QByteArray("SIZE ") + c.file);
    expected.push_back("QUIT");
    EXPECT_EQ(one.Commands(0), expected);
    // RETR sits at the index QUIT had in the size session, because PORT takes one more place
    // before it.
    EXPECT_EQ(one.Commands(1).at(expected.size() - 1), QByteArray("RETR ") + c.file);
    form.reset();
    EXPECT_EQ(one.Failures(), "");
    QFile::remove(Target(c.file));
  }
}

TEST_F(FtpDriver, ARefusedPasswordIsNotShownAndAUrlWithoutAFileFetchesNothing) {
  ftpServer.AddConnection(Script{FtpStep::Send("220 Hi\r\n")} + Reply("331 Password please") +
                          Reply("530 Login incorrect."));
  Create();
  // "pa%2Fss" decodes to "pa/ss". The refused password must not appear in the status.
  const QByteArray refused = FtpUrl("/f.bin", "bob:pa%2Fss@");
  // After the decoding the path ends in "/": there is no file to fetch.
  const QByteArray noFile = FtpUrl("/dir%2F");
  RunQueue({refused, noFile});
  EXPECT_EQ(Status(refused), QByteArray("Could not get filesize from FTP server. (530 Login incorrect.)"));
  EXPECT_EQ(Status(noFile), QByteArray("URL contains no file!"));
  form.reset();  // closes the control connection the failure left open
  const std::vector<QByteArray> sent = ftpServer.Commands(0);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], QByteArray("USER bob"));
  EXPECT_EQ(sent[1], QByteArray("PASS pa/ss"));
  // The URL without a file name opens no connection, so only the refused login connected.
  EXPECT_EQ(ftpServer.ConnectionCount(), 1);
}

TEST_F(FtpDriver, SizesOfFourGibibytesAndMoreStayExact) {
  // 5000000000 is beyond 32 bits (4 GiB is 4294967296). The expected size, the gauge maximum and
  // the status text all keep it exact.
  ftpServer.AddConnection(SizeSession(5000000000LL));
  ftpServer.AddConnection(GetSession("abc"));
  app::TForm1& f = Create();
  RunQueue({FtpUrl("/huge.iso")});
  EXPECT_EQ(f.Driver().CurrentDownload.ExpectedSize, 5000000000LL);
  EXPECT_EQ(Gauge()->MaxValue(), 5000000000LL);
  EXPECT_EQ(Status(FtpUrl("/huge.iso")),
            QByteArray("Error! incomplete download, the local file has 3 of 5000000000 bytes"));
  EXPECT_EQ(ReadFile(Target("huge.iso")), QByteArray("abc"));  // kept for a resume
}

TEST_F(FtpDriver, TheDisplayCountsOnlyWhatArrivedInThisTransfer) {
  const QByteArray data = Body(30000);
  ftpServer.AddConnection(SizeSession(30000));
  // 4000 bytes on disk; the rest arrives as 8666 bytes, a pause, and the remainder.
  ftpServer.AddConnection(GetSession(data.mid(4000), "350 Restarting at 4000", 1500));
  app::TForm1& f = Create();
  // The 4000 bytes on disk make the fetch start with REST 4000.
  WriteFile(Target("s.bin"), data.left(4000));
  Box("ResumeChkBx")->setChecked(true);
  const QByteArray url = FtpUrl("/s.bin", "bob:hidden@");
  QString saveAs, size, hint;
  int elapsed = 0;
  // 12666 is the 4000 bytes on disk plus the 8666 that arrive before the pause (26000 / 3).
  DuringFtpTransfer(12666, [&] {
    f.DownloadTimerTimer();  // a tick now, whatever the timer did before
    elapsed = f.Driver().CurrentDownload.ElapsedSeconds;
    saveAs = LabelText("SaveAsLabel");
    size = LabelText("SizeLabel");
    hint = Hint();
  });
  RunQueue({url});
  EXPECT_EQ(Status(url), QByteArray("Downloaded successfully"));
  EXPECT_EQ(saveAs, QStringLiteral("Save as: \t") + Target("s.bin"));
  // The speed counts only the 8666 bytes of this transfer per elapsed second, while the count
  // shows all 12666 bytes on disk. 12666 of 30000 gives the 42% in the hint.
  EXPECT_EQ(size, QStringLiteral("Size: \t\t") + app::SizeText(30000) + QStringLiteral(" [") +
                      app::TwoDecimal(8666.0 / 1024 / elapsed) + QStringLiteral(" KB/s]  ... ") +
                      app::DownloadedText(12666));
  EXPECT_TRUE(hint.startsWith(QStringLiteral("s.bin [42%][ETA: "))) << hint.toStdString();
  // The URL's password never appears in the hint.
  EXPECT_FALSE(hint.contains(QLatin1String("hidden")));
}

TEST_F(FtpDriver, StopDuringATransferKeepsTheEntryAndThePartialFile) {
  const QByteArray data = Body(30000);
  ftpServer.AddConnection(SizeSession(30000));
  ftpServer.AddConnection(GetSession(data, QByteArray(), 1500));
  ftpServer.AddConnection(SizeSession(30000));
  ftpServer.AddConnection(GetSession(data.mid(10000), "350 Restarting"));
  // ShutDown is on, yet a stopped queue must not request a power-off.
  Set("ShutDown", QStringLiteral("True"));
  app::TForm1& f = Create();
  QString captionAfterStop;
  // Stop comes at 10000 bytes, the first third of 30000.
  DuringFtpTransfer(10000, [&] {
    f.Button4Click();  // Stop
    captionAfterStop = Caption();
    EXPECT_FALSE(f.Driver().CurrentDownload.InProgress);
  });
  const QByteArray url = FtpUrl("/s.bin");
  RunQueue({url, FtpUrl("/other.bin")});
  EXPECT_EQ(captionAfterStop, QStringLiteral("Start queue"));
  EXPECT_EQ(Status(url), QByteArray("Download cancelled"));
  // other.bin has no row, because the queue did not go on after Stop.
  EXPECT_EQ(Row(FtpUrl("/other.bin")), std::nullopt);
  // Both entries stay queued, in their order.
  EXPECT_EQ(f.QueueEntries(), (QList<QByteArray>{url, FtpUrl("/other.bin")}));
  EXPECT_EQ(ReadFile(Target("s.bin")), data.left(10000));
  EXPECT_EQ(desktop.powerOffRequests, 0);
  EXPECT_FALSE(f.Driver().CurrentDownload.InProgress);
  EXPECT_TRUE(f.Driver().CurrentDownload.Url.isEmpty());

  // Started again with resume on, the file is continued from where it stopped.
  Box("ResumeChkBx")->setChecked(true);
  // other.bin is removed, so the restart runs only s.bin, with the two remaining scripts.
  f.RemoveQueueEntry(1);
  f.Button4Click();
  EXPECT_EQ(Status(url), QByteArray("Downloaded successfully"));
  EXPECT_EQ(ReadFile(Target("s.bin")), data);
}

// Stop before the transfer has begun (during the size query, or in the Save As
// dialog) ends the item as a cancelled transfer: nothing is fetched, the entry stays.
TEST_F(FtpDriver, StopWhilePreparingEndsTheItemAsCancelled) {
  for (const bool inDialog : {false, true}) {
    SCOPED_TRACE(inDialog ? "in the Save As dialog" : "during the size query");
    ScriptedFtpServer one;
    // The server greets and then stays silent for 2000 ms, so the login is still waiting when Stop
    // comes.
    one.AddConnection(Script{FtpStep::Send("220 Hi\r\n"), FtpStep::Sleep(2000)});
    Set("PopUpDialog", inDialog ? QStringLiteral("True") : QStringLiteral("False"));
    dialogs.saveAnswers = {Target("prep.bin")};
    app::TForm1& f = Create();
    // A shared flag makes sure Stop is pressed only once, even if the hook fires again.
    auto fired = std::make_shared<bool>(false);
    const auto stop = [&f, fired] {
      if (*fired) return;
      *fired = true;
      f.Button4Click();
    };
    if (inDialog) {
      dialogs.onCall = [stop](const QString& entry) {
        if (entry.startsWith(QStringLiteral("SaveFile"))) stop();
      };
    } else {
      // This hook fires while the size query's connection is being set up.
      f.Driver().FTP->OnSessionConnected = [stop](ftp::TCustomFtpCli*, int) { stop(); };
    }
    const QByteArray url = "ftp://127.0.0.1:" + QByteArray::number(one.Port()) + "/prep.bin";
    RunQueue({url});
    EXPECT_EQ(Status(url), QByteArray("Download cancelled"));
    EXPECT_EQ(f.QueueEntries(), QList<QByteArray>{url});
    EXPECT_EQ(Caption(), QStringLiteral("Start queue"));
    EXPECT_FALSE(f.Driver().CurrentDownload.InProgress);
    EXPECT_FALSE(QFileInfo::exists(Target("prep.bin")));
    // With the dialog, the stop can come before any connection; during the size query, exactly one
    // connection has been made.
    EXPECT_LE(one.ConnectionCount(), 1);
    dialogs.onCall = nullptr;
    form.reset();
    // The saved queue file is removed, so the next pass's form starts without the entry.
    QFile::remove(DataFile("Vextoro.queue"));
  }
}

TEST_F(FtpDriver, ExitDuringATransferSavesTheEntryAndEnds) {
  const QByteArray data = Body(30000);
  ftpServer.AddConnection(SizeSession(30000));
  ftpServer.AddConnection(GetSession(data, QByteArray(), 1500));
  // With AskClose off, the exit happens without a confirmation.
  Set("AskClose", QStringLiteral("False"));
  app::TForm1& f = Create();
  DuringFtpTransfer(10000, [&] { f.Exit1Click(); });
  const QByteArray url = FtpUrl("/e.bin");
  RunQueue({url});
  // A single termination, with exit code 0.
  EXPECT_EQ(terminations, std::vector<int>{0});
  // The queue is saved as the URL followed by CR LF.
  EXPECT_EQ(ReadFile(DataFile("Vextoro.queue")), url + "\r\n");
  EXPECT_EQ(ReadFile(Target("e.bin")), data.left(10000));
  EXPECT_FALSE(f.Driver().CurrentDownload.InProgress);
}

TEST_F(FtpDriver, QueueEditsDuringATransferCancelItAndTheRunGoesOn) {
  enum class Edit { DeleteHead, DeleteOther };
  const struct {
    const char* name;
    Edit edit;
    const char* statusOfA;
  } cases[] = {
      {"delete the head", Edit::DeleteHead, "Download cancelled"},
      {"delete another entry: the same entry starts again", Edit::DeleteOther, "Downloaded successfully"}};
  const QByteArray data = Body(30000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer one;
    one.AddConnection(SizeSession(30000));
    one.AddConnection(GetSession(data, QByteArray(), 1500));
    one.AddConnection(SizeSession(30000));
    one.AddConnection(GetSession(data));
    app::TForm1& f = Create();
    const QByteArray base = "ftp://127.0.0.1:" + QByteArray::number(one.Port());
    // With DeleteHead the second entry gets its own name, a2.bin, so a.bin's partial file can
    // still be checked.
    const QByteArray second = c.edit == Edit::DeleteHead ? "/a2.bin" : "/b.bin";
    // Selecting a row and pressing Delete edits the queue while a.bin is at 10000 bytes.
    DuringFtpTransfer(10000, [&] {
      SelectQueueRow(c.edit == Edit::DeleteHead ? 0 : 1);
      f.QListBxKeyDown(Qt::Key_Delete);
    });
    RunQueue({base + "/a.bin", base + second});
    EXPECT_EQ(Status(base + "/a.bin"), QByteArray(c.statusOfA));
    EXPECT_EQ(f.QueueCount(), 0);
    EXPECT_EQ(Caption(), QStringLiteral("Start queue"));
    if (c.edit == Edit::DeleteHead) {
      EXPECT_EQ(Status(base + second), QByteArray("Downloaded successfully"));
      // Cancelling the head leaves its first 10000 bytes on disk.
      EXPECT_EQ(ReadFile(Target("a.bin")), data.left(10000));  // the partial file stays
    } else {
      // Deleting b.bin cancels a.bin's transfer, which then starts again from the beginning with
      // sessions 2 and 3; b.bin never gets a row.
      EXPECT_EQ(Row(base + second), std::nullopt);
      EXPECT_EQ(ReadFile(Target("a.bin")), data);
    }
    form.reset();
    EXPECT_EQ(one.Failures(), "");
    QFile::remove(Target("a.bin"));
    QFile::remove(Target("a2.bin"));
  }
}

}  // namespace
}  // namespace drivertest
