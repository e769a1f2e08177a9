// The download driver: outcomes, removals and deletions, resume decisions,
// target names, the Save As dialog, the proxy fields and failed writes.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "app/download/TargetFile.h"
#include "tests/app/window/DriverFixture.h"
#include "tests/support/ScriptedSocksProxy.h"

namespace drivertest {
namespace {

// Every test below gets a fresh fixture: its own temporary directory with data/, dl/ and outside/,
// a settings file with the Save As dialog off and dl/ as the download directory, the fakes and one
// scripted server; Create builds the form from these, so Set calls made before Create are already
// in the store when the form is built.
class Driver : public DriverFixture {};

// Items that end before any connection is made: what is recorded, and that the
// item is over with nothing written.
TEST_F(Driver, ChecksBeforeTheTransferRecordTheirTexts) {
  // Each row is one URL, the text put into DefaultSaveEdit before it runs, and the exact status
  // its history row must show afterwards.
  struct Case {
    QByteArray url;
    QString directory;  // the text of DefaultSaveEdit; "<dl>" is the download directory
    const char* status;
  };
  // A path inside the temporary directory that nothing creates, so the directory field is not
  // empty but names no directory, reaching the second check rather than the first.
  const QString missing = dir.filePath(QStringLiteral("missing"));
  // Every URL points at port 1 of the loopback address, yet each must be rejected before any
  // connect is tried; the rows run in order through one form, so each later row also shows that an
  // earlier rejection left nothing behind.
  const Case cases[] = {
      {"http://127.0.0.1:1/a.bin", QString(), "No default download directory!"},
      {"http://127.0.0.1:1/a.bin", missing, "Default download directory does not exist!"},
      {"HTTPS://127.0.0.1:1/a.bin", QStringLiteral("<dl>"), "Invalid URL. Only support for HTTP and FTP."},
      {"gopher://127.0.0.1:1/a.bin", QStringLiteral("<dl>"), "Invalid URL. Only support for HTTP and FTP."},
      {"http:/127.0.0.1/a.bin", QStringLiteral("<dl>"), "Invalid URL. Only support for HTTP and FTP."},
      {"http://127.0.0.1:1", QStringLiteral("<dl>"), "URL contains no file!"},
      {"HtTp://127.0.0.1:1/dir/", QStringLiteral("<dl>"), "URL contains no file!"},
      // The decoded URL decides: an escaped slash at the end, and "&" cutting off the rest.
      {"http://127.0.0.1:1/dir/a%2F", QStringLiteral("<dl>"), "URL contains no file!"},
      {"http://127.0.0.1:1/dir/&a.bin", QStringLiteral("<dl>"), "URL contains no file!"},
      // Names that would leave the directory or cannot be a file name.
      {"http://127.0.0.1:1/dir/.", QStringLiteral("<dl>"), "Invalid file name: \".\" names a directory."},
      {"http://127.0.0.1:1/dir/%2E%2E", QStringLiteral("<dl>"),
       "Invalid file name: \"..\" names a directory."},
      {"http://127.0.0.1:1/a%00b", QStringLiteral("<dl>"),
       "Invalid file name: it holds a control character."},
      {"http://127.0.0.1:1/a%0Ab", QStringLiteral("<dl>"),
       "Invalid file name: it holds a control character."},
      {"http://127.0.0.1:1/a%7Fb", QStringLiteral("<dl>"),
       "Invalid file name: it holds a control character."},
  };
  // One form serves every row, so the three checks after each Download are what show that a
  // rejected item clears its URL, its in-progress flag and the HTTP client's URL.
  app::TForm1& f = Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.constData());
    // "<dl>" is swapped for the download directory with its trailing slash; an empty QString
    // leaves the field blank, which is the first row's case.
    Edit("DefaultSaveEdit")->setText(c.directory == QStringLiteral("<dl>") ? DownloadDir() : c.directory);
    f.TrayIcon()->SetHint(QStringLiteral("busy"));
    // Download writes the URL into CurrentDownload and calls StartDownload directly, so these rows
    // never pass through the queue or the Start queue button.
    Download(c.url);
    EXPECT_EQ(Status(c.url), QByteArray(c.status));
    EXPECT_FALSE(f.Driver().CurrentDownload.InProgress);
    EXPECT_TRUE(f.Driver().CurrentDownload.Url.isEmpty());
    EXPECT_TRUE(f.Driver().HTTP->URL().isEmpty());
  }
  // Neither directory gains an entry: no row, not even the dot names or the control-character
  // names, created or opened a file.
  EXPECT_TRUE(QDir(DownloadDir()).isEmpty());
  EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("outside"))).isEmpty());
  EXPECT_EQ(server.ConnectionCount(), 0);

  // An empty URL records nothing at all.
  const int rows = f.HistoryRows().size();
  // An empty URL is dropped before any history row is made, so the count taken just before must be
  // unchanged.
  Download(QByteArray());
  EXPECT_EQ(f.HistoryRows().size(), rows);
  EXPECT_FALSE(f.Driver().CurrentDownload.InProgress);
}

TEST_F(Driver, ANameTheFileSystemRefusesEndsTheItemWithItsReason) {
  app::TForm1& f = Create();
  // The name is 300 'n' bytes plus ".bin", 304 bytes, longer than the 255-byte name limit of
  // common Linux file systems, so opening the target fails and the status carries the system's
  // reason in parentheses.
  const QByteArray url = Url("/" + QByteArray(300, 'n') + ".bin");
  RunQueue({url});
  EXPECT_TRUE(Status(url).startsWith("Failed: cannot open the local file (")) << Status(url).constData();
  EXPECT_EQ(f.QueueCount(), 0);
  EXPECT_FALSE(f.Driver().CurrentDownload.InProgress);
  // Zero connections shows the local file is opened before the request is sent, so a name that
  // cannot be created costs no transfer.
  EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST_F(Driver, EscapedBlankNamesTheFileWhileTheRequestKeepsTheEscape) {
  server.AddConnection(Answer(HttpResponse(200, "OK", "data")));
  app::TForm1& f = Create();
  const QByteArray url = Url("/d/my%20file.txt");
  RunQueue({url});
  // The request line carries "%20" unchanged while the file on disk is named with a real blank;
  // the row's second field holds that local path encoded with QFile::encodeName.
  EXPECT_TRUE(server.Received(0).startsWith("GET /d/my%20file.txt HTTP/1.0\r\n"))
      << server.Received(0).constData();
  EXPECT_EQ(ReadFile(Target("my file.txt")), QByteArray("data"));
  EXPECT_EQ(Row(url)->subItems,
            (QList<QByteArray>{"200 - Downloaded successfully", QFile::encodeName(Target("my file.txt"))}));
  EXPECT_EQ(f.QueueCount(), 0);
}

// Names keep the URL's bytes: two URLs whose names are not UTF-8 never share a file.
TEST_F(Driver, TargetNamesKeepTheBytesOfTheUrl) {
  // Connections are answered in the order they were added: the first URL gets "first", the second
  // "second".
  server.AddConnection(Answer(HttpResponse(200, "OK", "first")));
  server.AddConnection(Answer(HttpResponse(200, "OK", "second")));
  app::TForm1& f = Create();
  // %FF and %FE decode to single bytes that are not valid UTF-8 on their own; if either were
  // replaced on the way to a name, both URLs would map to the same file.
  RunQueue({Url("/%FF.bin"), Url("/%FE.bin")});
  // The expected paths are built as raw bytes: the encoded download directory followed by the
  // single byte 0xFF or 0xFE and ".bin".
  const QByteArray dl = QFile::encodeName(DownloadDir());
  EXPECT_EQ(Row(Url("/%FF.bin"))->subItems,
            (QList<QByteArray>{"200 - Downloaded successfully", dl + "\xff.bin"}));
  EXPECT_EQ(Row(Url("/%FE.bin"))->subItems,
            (QList<QByteArray>{"200 - Downloaded successfully", dl + "\xfe.bin"}));
  for (const auto& [name, body] :
       {std::pair<QByteArray, QByteArray>{"\xff.bin", "first"}, {"\xfe.bin", "second"}}) {
    const QByteArray path = dl + name;
    // The file is opened with POSIX calls on the raw byte path, so the check does not depend on
    // how a QString would represent a byte that is not UTF-8.
    const int fd = ::open(path.constData(), O_RDONLY);
    ASSERT_GE(fd, 0) << path.toHex().constData();
    // Sixteen bytes cover the longer body, "second"; n is the count actually read, so a longer or
    // shorter file shows as a mismatch within these bytes.
    char buffer[16] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    EXPECT_EQ(QByteArray(buffer, static_cast<int>(n)), body);
    ::unlink(path.constData());  // Qt cannot name it to remove it with the directory
  }
  EXPECT_EQ(f.QueueCount(), 0);
}

// What each answer records, whether the file stays and whether the entry leaves the queue.
TEST_F(Driver, OutcomesRemovalsAndDeletionsFollowTheStatus) {
  // Each row names the target file and the script its server follows, then gives the status text,
  // whether the target exists afterwards and whether the entry left the queue.
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
    const char* status;
    bool fileKept;
    bool entryRemoved;
  };
  const QByteArray body = Body(5000);
  // Every row sets entryRemoved, so the queue must be empty after each; all rows but the first
  // must leave no file behind.
  std::vector<Case> cases = {
      {"ok.bin", Answer(HttpResponse(200, "OK", body)), "200 - Downloaded successfully", true, true},
      {"notfound.bin", Answer(HttpResponse(404, "Not Found", "gone")), "Failed: 404 Not Found", false, true},
      {"forbidden.bin", Answer(HttpResponse(403, "Forbidden", "no")), "Failed: 403 Forbidden", false, true},
      {"error.bin", Answer(HttpResponse(500, "Internal Server Error", "oops")),
       "Failed: 500 Internal Server Error", false, true},
      {"unavailable.bin", Answer(HttpResponse(503, "Busy", "")), "Failed: 503 Busy", false, true},
      // A file the request created and never wrote into goes with a failure.
      {"notmodified.bin", Answer(HttpResponse(304, "Not Modified", "", {}, false)),
       "Failed: 304 Not Modified", false, true},
      // Only an abort of ours keeps file and entry: a server sending the abort's
      // reason gets no retry without end.
      {"spoofed.bin", Answer(HttpResponse(408, "Connection aborted on request", "")),
       "Failed: 408 Connection aborted on request", false, true},
      // A connection closed before any status line: status 0.
      {"silent.bin",
       {ScriptStep::ExpectHead(), ScriptStep::CloseGracefully()},
       "Failed: 0 No response: the connection was closed",
       false,
       true},
  };
  // One form runs all rows, each against its own server, so the caption and hint checks show that
  // every outcome returns the button to "Start queue" and the tray hint to its idle text.
  app::TForm1& f = Create();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate server per row gives a fresh port and a failure list that belongs to that row
    // only; it closes when the iteration ends.
    ScriptedServer one;
    one.AddConnection(std::move(c.script));
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(one.Port()) + "/" + c.name;
    RunQueue({url});
    EXPECT_EQ(Status(url), QByteArray(c.status));
    EXPECT_EQ(QFileInfo::exists(Target(c.name)), c.fileKept);
    EXPECT_EQ(f.QueueCount(), c.entryRemoved ? 0 : 1);
    EXPECT_EQ(Caption(), QStringLiteral("Start queue"));
    EXPECT_EQ(Hint(), QStringLiteral("Vextorium v2.0"));
    // An empty failure list means the server saw what its script expected at each step.
    EXPECT_TRUE(one.Failures().empty()) << one.Failures();
    // Acts only if a row left its entry, so the next row still starts with an empty queue.
    if (f.QueueCount() > 0) f.RemoveQueueEntry(0);
  }
  // Checked after the loop: the 200 file keeps all 5000 bytes while the later rows ran and removed
  // their own files.
  EXPECT_EQ(ReadFile(Target("ok.bin")), body);

  // No server at all: a connection failure reaches the table as 404 and deletes the file.
  const QByteArray refused = "http://127.0.0.1:1/refused.bin";
  RunQueue({refused});
  EXPECT_TRUE(Status(refused).startsWith("Failed: 404 ")) << Status(refused).constData();
  EXPECT_FALSE(QFileInfo::exists(Target("refused.bin")));
  EXPECT_EQ(f.QueueCount(), 0);
}

// An empty relocation answer on a connection the server keeps open is followed,
// and the file holds the document it leads to.
TEST_F(Driver, AnEmptyRelocationOnAKeptConnectionIsFollowed) {
  // The first answer is a 302 with an empty body that asks to keep the connection; the script then
  // reads a second request on the same socket and sends the document.
  const QByteArray body = Body(3000);
  server.AddConnection(
      {ScriptStep::ExpectHead(),
       ScriptStep::SendBytes("HTTP/1.1 302 Found\r\nLocation: /real/doc.bin\r\nContent-Length: 0\r\n"
                             "Connection: keep-alive\r\n\r\n"),
       ScriptStep::ExpectHead(), ScriptStep::SendBytes(HttpResponse(200, "OK", body)),
       ScriptStep::CloseGracefully()});
  app::TForm1& f = Create();
  // The file is named after the queued URL, old.bin, not after the relocation's doc.bin, and a
  // single connection carries both requests.
  RunQueue({Url("/old.bin")});
  EXPECT_EQ(Status(Url("/old.bin")), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(ReadFile(Target("old.bin")), body);
  EXPECT_TRUE(server.Received(0).contains("GET /real/doc.bin HTTP/1.0\r\n"))
      << server.Received(0).constData();
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_EQ(f.QueueCount(), 0);
}

TEST_F(Driver, SuccessRecordsTheLocalFileAndStartsTheProgramAfterTheFileIsClosed) {
  const QByteArray body = Body(300000);  // smaller than the stream's buffer: all of it is written at close
  // Two items: the first succeeds and must start the program, the second gets a 404 and must not.
  server.AddConnection(Answer(HttpResponse(200, "OK", body)));
  server.AddConnection(Answer(HttpResponse(404, "Not Found", "")));
  Set("RunProg", QStringLiteral("True"));
  Set("ExtRunProg", QStringLiteral("/opt/tools/unpack"));
  // With the template "%s" in quotes, then %F and %d, the arguments checked below are the full
  // target path as one argument without the quotes, the bare name "pkg.bin", and the download
  // directory with its trailing slash.
  Set("RunArgs", QStringLiteral("\"%s\" %F %d"));
  app::TForm1& f = Create();
  // The watching desktop notes this file's size when the program starts, so the recorded 300000
  // shows the whole body was on disk by then rather than still buffered.
  desktop.watchedFile = Target("pkg.bin");
  RunQueue({Url("/pkg.bin"), Url("/missing.bin")});

  EXPECT_EQ(Row(Url("/pkg.bin"))->subItems,
            (QList<QByteArray>{"200 - Downloaded successfully", QFile::encodeName(Target("pkg.bin"))}));
  // A failed item still gets a row, with an empty second field where a local path would be.
  EXPECT_EQ(Row(Url("/missing.bin"))->subItems, (QList<QByteArray>{"Failed: 404 Not Found", ""}));
  ASSERT_EQ(desktop.startedPrograms.size(), 1u);  // not for the failure
  EXPECT_EQ(desktop.startedPrograms[0].program, QStringLiteral("/opt/tools/unpack"));
  EXPECT_EQ(desktop.startedPrograms[0].arguments,
            (QStringList{Target("pkg.bin"), QStringLiteral("pkg.bin"), DownloadDir()}));
  EXPECT_EQ(desktop.sizeAtStart, std::vector<std::int64_t>{300000});
  EXPECT_EQ(ReadFile(Target("pkg.bin")), body);
  EXPECT_EQ(f.QueueCount(), 0);
}

TEST_F(Driver, AProgramThatCannotStartIsNoticedAndTheRunGoesOn) {
  server.AddConnection(Answer(HttpResponse(200, "OK", "one")));
  server.AddConnection(Answer(HttpResponse(200, "OK", "two")));
  Set("RunProg", QStringLiteral("True"));
  Set("ExtRunProg", QStringLiteral("/opt/missing/unpack"));
  // Every start reports failure; the run must still finish both items and show one notice for
  // each, naming the program.
  desktop.startProgramResult = false;
  app::TForm1& f = Create();
  RunQueue({Url("/a.bin"), Url("/b.bin")});
  EXPECT_EQ(Status(Url("/a.bin")), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(Status(Url("/b.bin")), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(dialogs.AllOf(QStringLiteral("Notice")),
            std::vector<QString>(
                2, QStringLiteral("The external program \"/opt/missing/unpack\" could not be started.")));
  EXPECT_EQ(f.QueueCount(), 0);
}

TEST_F(Driver, ABodyCutShortIsAFailureThatKeepsThePartialFile) {
  const QByteArray body = Body(1000);
  // The head promises 1000 bytes but only the first 400 arrive before the server closes.
  server.AddConnection(
      {ScriptStep::ExpectHead(),
       ScriptStep::SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body.left(400)),
       ScriptStep::CloseGracefully()});
  // Running a program is switched on so that the empty startedPrograms list at the end shows a
  // cut-short body is not treated as a success.
  Set("RunProg", QStringLiteral("True"));
  Set("ExtRunProg", QStringLiteral("/bin/true"));
  app::TForm1& f = Create();
  RunQueue({Url("/cut.bin")});
  EXPECT_EQ(Status(Url("/cut.bin")),
            QByteArray("Failed: 200 incomplete download, received 400 of 1000 bytes"));
  EXPECT_EQ(ReadFile(Target("cut.bin")), body.left(400));
  EXPECT_EQ(f.QueueCount(), 0);
  EXPECT_TRUE(desktop.startedPrograms.empty());
}

TEST_F(Driver, ExistingFileWithoutResumeIsDownloadedAnew) {
  // A 9000-byte file already sits at the target while resume is off.
  WriteFile(Target("a.bin"), QByteArray(9000, 'x'));
  server.AddConnection(Answer(HttpResponse(200, "OK", "fresh")));
  app::TForm1& f = Create();
  RunQueue({Url("/a.bin")});
  EXPECT_EQ(ReadFile(Target("a.bin")), QByteArray("fresh"));
  // Without resume there is no HEAD request first and no Range line, and the old 9000 bytes are
  // replaced by the five fresh ones rather than kept in front of them.
  EXPECT_EQ(server.ConnectionCount(), 1);  // no size check
  EXPECT_FALSE(server.Received(0).contains("Range:"));
  EXPECT_FALSE(f.Driver().CurrentDownload.Resuming);
}

TEST_F(Driver, ResumeAsksForTheRestWhenTheRemoteFileIsLarger) {
  const QByteArray body = Body(5000);
  // 1000 of the 5000 bytes are on disk before the run.
  WriteFile(Target("r.bin"), body.left(1000));
  // The first connection answers the size check with a 5000-byte length and no body; the second
  // sends the remaining 4000 bytes as a 206 with the matching Content-Range.
  server.AddConnection(Answer(HttpResponse(200, "OK", body.left(0), {"Content-Length: 5000"}, false)));
  server.AddConnection(
      Answer(HttpResponse(206, "Partial Content", body.mid(1000), {"Content-Range: bytes 1000-4999/5000"})));
  Set("AutoResume", QStringLiteral("True"));
  app::TForm1& f = Create();
  std::int64_t progressAtData = -1;
  // Progress is read at the first body block, after the driver's own handler has counted it.
  DuringTransfer([&] { progressAtData = Gauge()->Progress(); });
  RunQueue({Url("/r.bin")});

  EXPECT_TRUE(server.Received(0).startsWith("HEAD /r.bin HTTP/1.0\r\n")) << server.Received(0).constData();
  // The Range start equals the size on disk, 1000, and the expected size recorded is the full
  // 5000, not the 4000 still to come.
  EXPECT_TRUE(server.Received(1).contains("\r\nRange: bytes=1000-\r\n")) << server.Received(1).constData();
  EXPECT_EQ(Status(Url("/r.bin")), QByteArray("206 - Resumed successfully"));
  EXPECT_EQ(ReadFile(Target("r.bin")), body);
  EXPECT_EQ(f.Driver().CurrentDownload.ExpectedSize, 5000);
  EXPECT_EQ(f.Driver().CurrentDownload.ResumeOffset, 1000);
  EXPECT_EQ(Gauge()->MaxValue(), 5000);
  // Progress starts from the 1000 bytes already on disk, so after the first block it is above
  // 1000; once the item ends the gauge is back at 0 while its maximum stays 5000.
  EXPECT_GT(progressAtData, 1000);  // counted from the part on disk
  EXPECT_EQ(Gauge()->Progress(), 0);
}

// A resume goes on only when the size check found a larger file; every other
// end of the check is refused with its own cause, the file left as it was.
TEST_F(Driver, ResumeIsRefusedUnlessTheServerReportsALargerSize) {
  // The same text covers a remote file equal to or smaller than the 1000 bytes on disk.
  const QByteArray larger = "Could not resume, file on disk equal or larger than source file.";
  struct Case {
    const char* name;
    std::vector<ScriptStep> head;  // empty: nothing listens
    QByteArray status;
  };
  std::vector<Case> cases = {
      {"equal", Answer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"), larger},
      {"smaller", Answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"), larger},
      {"nolength", Answer("HTTP/1.1 200 OK\r\n\r\n"),
       "Could not resume, the server did not report the file size."},
      {"error", Answer("HTTP/1.1 404 Not Found\r\nContent-Length: 5000\r\n\r\n"),
       "Could not resume, the size check failed: 404 Not Found"},
      {"noanswer",
       {ScriptStep::ExpectHead(), ScriptStep::Sleep(1500), ScriptStep::CloseGracefully()},
       "Could not resume, the size check got no answer within 0.3 seconds."},
      {"closed",
       {ScriptStep::ExpectHead(), ScriptStep::CloseGracefully()},
       "Could not resume, the size check failed (No response: the connection was closed)"},
      {"refused", {}, "<see below>"},
  };
  // All rows share one form with resume on and a short limit on the size check.
  Set("AutoResume", QStringLiteral("True"));
  app::TForm1& f = Create();
  // 300 ms makes the "noanswer" row, whose server waits 1500 ms, time out quickly; the status
  // quotes the limit as 0.3 seconds.
  f.SetSizeCheckTimeoutMs(300);
  const QByteArray onDisk = Body(1000, 'k');
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool listening = !c.head.empty();
    // Held in a unique_ptr so the refused row can destroy its server after its port number has
    // gone into the URL, leaving a port where connects are refused.
    auto one = std::make_unique<ScriptedServer>();
    if (listening) one->AddConnection(std::move(c.head));
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(one->Port()) + "/" + c.name;
    if (!listening) one.reset();
    const QString target = Target(c.name);
    WriteFile(target, onDisk);
    RunQueue({url});
    // The refused row is compared by prefix only: a connection failure shows under 404, as in the
    // outcome test, with text that is not fixed here.
    if (c.status == "<see below>") {
      EXPECT_TRUE(Status(url).startsWith("Could not resume, the size check failed: 404 "))
          << Status(url).constData();
    } else {
      EXPECT_EQ(Status(url), c.status);
    }
    // The 1000 bytes written before each row must be unchanged: no refusal truncates or appends.
    EXPECT_EQ(ReadFile(target), onDisk);
    EXPECT_EQ(f.QueueCount(), 0);
    EXPECT_EQ(Hint(), QStringLiteral("Vextorium v2.0"));
    if (!listening) continue;
    // Waits until the server has seen its connection before counting, then expects exactly one,
    // the HEAD; no GET follows a refused resume.
    one->WaitForConnections(1);
    EXPECT_EQ(one->ConnectionCount(), 1);  // the size check only
  }
}

// A size check that fails leaves the file on disk alone, and so the history row
// of its complete earlier download.
TEST_F(Driver, AFailedSizeCheckKeepsTheRowOfACompleteDownload) {
  // Three answers in order: the first download of 300 bytes, a size check that gets 404, and a
  // size check that reports the same 300 bytes.
  const QByteArray body = Body(300);
  server.AddConnection(Answer(HttpResponse(200, "OK", body)));
  server.AddConnection(Answer("HTTP/1.1 404 Not Found\r\n\r\n"));
  server.AddConnection(Answer("HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n"));
  app::TForm1& f = Create();
  RunQueue({Url("/done.bin")});
  ASSERT_EQ(Status(Url("/done.bin")), QByteArray("200 - Downloaded successfully"));
  // Ticking the resume box on the form turns resume on for the items that follow.
  Box("ResumeChkBx")->setChecked(true);
  f.AddToQueue(Url("/done.bin"));
  f.Button4Click();
  // After the 404 size check the row still shows the earlier success and its local path instead of
  // a failure text.
  EXPECT_EQ(Status(Url("/done.bin")), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(Row(Url("/done.bin"))->subItems.value(1), QFile::encodeName(Target("done.bin")));
  // The size check that says the file is complete is told as before.
  f.AddToQueue(Url("/done.bin"));
  f.Button4Click();
  EXPECT_EQ(Status(Url("/done.bin")),
            QByteArray("Could not resume, file on disk equal or larger than source file."));
  // Neither refusal touched the 300 bytes on disk.
  EXPECT_EQ(ReadFile(Target("done.bin")), body);
}

// The size check that timed out is answered later; that answer belongs to it and
// not to the next item's size check.
TEST_F(Driver, ALateSizeAnswerIsNotTakenForTheNextCheck) {
  const QByteArray body = Body(3000);
  // The first check's answer comes 600 ms after its request, well past the 300 ms limit, and names
  // a length of 1.
  server.AddConnection({ScriptStep::ExpectHead(), ScriptStep::Sleep(600),
                        ScriptStep::SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n"),
                        ScriptStep::CloseGracefully()});
  // The second check waits 900 ms before answering, so the first check's late answer arrives while
  // this one is still waiting; if that length of 1 were taken as next.bin's size, the 100 bytes on
  // disk would count as complete and the resume would be refused.
  server.AddConnection({ScriptStep::ExpectHead(), ScriptStep::Sleep(900),
                        ScriptStep::SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n"),
                        ScriptStep::CloseGracefully()});
  // The real resume: bytes 100 to 2999 of the 3000.
  server.AddConnection(
      Answer(HttpResponse(206, "Partial Content", body.mid(100), {"Content-Range: bytes 100-2999/3000"})));
  Set("AutoResume", QStringLiteral("True"));
  WriteFile(Target("slow.bin"), body.left(100));
  WriteFile(Target("next.bin"), body.left(100));
  app::TForm1& f = Create();
  // The short limit applies to slow.bin only; it is raised to 5000 ms before next.bin so that
  // check's 900 ms answer arrives in time.
  f.SetSizeCheckTimeoutMs(300);
  RunQueue({Url("/slow.bin")});
  EXPECT_EQ(Status(Url("/slow.bin")),
            QByteArray("Could not resume, the size check got no answer within 0.3 seconds."));

  f.SetSizeCheckTimeoutMs(5000);
  RunQueue({Url("/next.bin")});
  EXPECT_EQ(Status(Url("/next.bin")), QByteArray("206 - Resumed successfully"));
  EXPECT_EQ(ReadFile(Target("next.bin")), body);
  // The late answer also leaves slow.bin's own row as it was.
  EXPECT_EQ(Status(Url("/slow.bin")),
            QByteArray("Could not resume, the size check got no answer within 0.3 seconds."));
}

TEST_F(Driver, AResumeAnsweredWithTheWholeDocumentStartsTheFileAnew) {
  const QByteArray body = Body(4000);
  // 1000 bytes of 'z' on disk and a size check reporting 4000, so a Range request is sent.
  WriteFile(Target("w.bin"), QByteArray(1000, 'z'));
  server.AddConnection(Answer("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n"));
  // The server ignores the Range and sends the whole 4000-byte document with 200; the file must
  // then hold exactly those 4000 bytes, not the 1000 old ones followed by them.
  server.AddConnection(Answer(HttpResponse(200, "OK", body)));
  Set("AutoResume", QStringLiteral("True"));
  app::TForm1& f = Create();
  RunQueue({Url("/w.bin")});
  EXPECT_TRUE(server.Received(1).contains("Range: bytes=1000-"));
  EXPECT_EQ(Status(Url("/w.bin")), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(ReadFile(Target("w.bin")), body);
  EXPECT_EQ(f.Driver().CurrentDownload.ExpectedSize, 4000);
  EXPECT_EQ(Gauge()->MaxValue(), 4000);
}

// A whole document for a file on disk, asked for afresh or answering a resume,
// is written beside it: only a complete one replaces the file, which keeps every
// byte through any other end; the next entry still runs.
TEST_F(Driver, AFileOnDiskIsReplacedOnlyByACompleteDocument) {
  // The file on disk is 500 bytes and each document 1024, so the size check of 1024 always lets a
  // resume go ahead.
  const QByteArray onDisk = Body(500, 'k');
  const QByteArray body = Body(1024);
  const QByteArray sizeCheck = "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n";
  struct Case {
    const char* name;
    bool resume;
    std::vector<std::vector<ScriptStep>> connections;
    QByteArray status;
    bool replaced;
  };
  // In the too-long row the body is 1024 bytes plus the four of "more", the 1028 in its status;
  // the header-only row received 0 of 1024.
  std::vector<Case> cases = {
      {"header, then close",
       false,
       {Answer("HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n")},
       "Failed: 200 incomplete download, received 0 of 1024 bytes",
       false},
      {"a part, then close",
       false,
       {Answer("HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + body.left(300))},
       "Failed: 200 incomplete download, received 300 of 1024 bytes",
       false},
      {"server error",
       false,
       {Answer(HttpResponse(500, "Broken", "error page"))},
       "Failed: 500 Broken",
       false},
      {"complete", false, {Answer(HttpResponse(200, "OK", body))}, "200 - Downloaded successfully", true},
      {"resume answered by a length-less 200 that ends early",
       true,
       {Answer(sizeCheck), Answer("HTTP/1.0 200 OK\r\n\r\n" + body.left(300))},
       "Failed: 200 incomplete download, received 300 of 1024 bytes",
       false},
      {"resume answered by a length-less 200 that is too long",
       true,
       {Answer(sizeCheck), Answer("HTTP/1.0 200 OK\r\n\r\n" + body + "more")},
       "Failed: 200 the document has 1028 bytes, not the 1024 the size check found",
       false},
      {"resume answered by a whole length-less 200",
       true,
       {Answer(sizeCheck), Answer("HTTP/1.0 200 OK\r\n\r\n" + body)},
       "200 - Downloaded successfully",
       true},
  };
  // After each row the download directory must hold exactly these two names in sorted order,
  // hidden entries counted, so no file written beside the target may remain.
  const QStringList targets{QStringLiteral("next.bin"), QStringLiteral("r.bin")};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer one;
    for (auto& connection : c.connections) one.AddConnection(std::move(connection));
    // Every server ends with the answer for next.bin, which must succeed whatever happened to
    // r.bin.
    one.AddConnection(Answer(HttpResponse(200, "OK", "next")));
    QFile::remove(Target("next.bin"));
    // Each row starts from the same 500 bytes and with next.bin removed.
    WriteFile(Target("r.bin"), onDisk);
    Set("AutoResume", c.resume ? QStringLiteral("True") : QStringLiteral("False"));
    // A new form per row, built after that row's AutoResume setting is written; it is reset at the
    // end of the row, before its server goes out of scope.
    Create();
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(one.Port());
    RunQueue({base + "/r.bin", base + "/next.bin"});
    EXPECT_EQ(Status(base + "/r.bin"), c.status);
    EXPECT_EQ(ReadFile(Target("r.bin")), c.replaced ? body : onDisk);
    EXPECT_EQ(Status(base + "/next.bin"), QByteArray("200 - Downloaded successfully"));
    EXPECT_EQ(QDir(DownloadDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), targets);
    form.reset();
  }
}

// The size check reports 4000, so the resume is tried; the resumed request then gets a 500 and the
// 1000 bytes on disk must survive it.
TEST_F(Driver, AFailedResumeKeepsTheBytesThatWereOnDisk) {
  WriteFile(Target("f.bin"), QByteArray(1000, 'z'));
  server.AddConnection(Answer("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n"));
  server.AddConnection(Answer(HttpResponse(500, "Broken", "error page")));
  Set("AutoResume", QStringLiteral("True"));
  Create();
  RunQueue({Url("/f.bin")});
  EXPECT_EQ(Status(Url("/f.bin")), QByteArray("Failed: 500 Broken"));
  EXPECT_EQ(ReadFile(Target("f.bin")), QByteArray(1000, 'z'));
}

// Sizes past 2 GiB: the size check, the Range line, the expected size, the gauge and the display.
TEST_F(Driver, SizesOfTwoGibibytesAndMoreStayExact) {
  // 2.5 GiB is 2684354560 and 3 GiB is 3221225472; both exceed what a signed 32-bit integer holds,
  // so narrowing anywhere would show in the checks below.
  const std::int64_t onDisk = 2684354560;  // 2.5 GiB, sparse
  const std::int64_t total = 3221225472;   // 3 GiB
  {
    // Resizing the empty file gives it that length without writing its bytes.
    QFile partial(Target("big.iso"));
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    ASSERT_TRUE(partial.resize(onDisk));
  }
  server.AddConnection(
      Answer("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(total) + "\r\n\r\n"));
  // The 206 announces the remaining 536870912 bytes but sends only 4096 of them, then holds the
  // connection for the default second so the action below runs mid-transfer.
  server.AddConnection(
      AnswerSlowly("HTTP/1.1 206 Partial Content\r\nContent-Length: " + QByteArray::number(total - onDisk) +
                       "\r\nContent-Range: bytes 2684354560-3221225471/3221225472\r\n\r\n",
                   Body(4096)));
  Set("AutoResume", QStringLiteral("True"));
  app::TForm1& f = Create();
  std::int64_t expected = 0;
  std::int64_t gaugeMax = 0;
  std::int64_t gaugeProgress = 0;
  QString sizeLabel;
  QString hint;
  // Captures the state inside the first body block, ticks the display once, then clicks the button
  // to stop the run.
  DuringTransfer([&] {
    expected = f.Driver().CurrentDownload.ExpectedSize;
    gaugeMax = Gauge()->MaxValue();
    gaugeProgress = Gauge()->Progress();
    f.DownloadTimerTimer();
    sizeLabel = LabelText("SizeLabel");
    hint = Hint();
    f.Button4Click();  // stop: the file stays for a later resume
  });
  RunQueue({Url("/big.iso")});
  EXPECT_TRUE(server.Received(1).contains("\r\nRange: bytes=2684354560-\r\n"))
      << server.Received(1).constData();
  EXPECT_EQ(expected, total);
  EXPECT_EQ(gaugeMax, total);
  EXPECT_GT(gaugeProgress, onDisk);
  // The total reads 3072.00 MB, 3221225472 / 1048576; the downloaded figure begins with 2560, the
  // 2684354560 bytes on disk divided by 1048576.
  EXPECT_TRUE(sizeLabel.startsWith(QStringLiteral("Size: \t\t3072.00 MB ["))) << sizeLabel.toStdString();
  EXPECT_TRUE(sizeLabel.contains(QStringLiteral("KB/s]  ... 2560."))) << sizeLabel.toStdString();
  // (2684354560 + 4096) / 3221225472 is a little over 0.83, so the hint shows 83%.
  EXPECT_TRUE(hint.startsWith(QStringLiteral("big.iso [83%]"))) << hint.toStdString();
  // The stop records the abort text under 404 and, unlike a server sending that text, keeps the
  // entry in the queue and the file, now longer than before.
  EXPECT_EQ(Status(Url("/big.iso")), QByteArray("Failed: 404 Connection aborted on request"));
  EXPECT_GT(QFileInfo(Target("big.iso")).size(), onDisk);
  EXPECT_EQ(f.QueueCount(), 1);
}

TEST_F(Driver, SaveAsDialogProposesTheNameAndItsAnswerDecides) {
  // The dialog is on and no default directory is stored; the edit field is filled after Create,
  // and the first dialog opens there.
  Set("PopUpDialog", QStringLiteral("True"));
  Set("DefaultDL", QString());  // not needed with the dialog
  server.AddConnection(Answer(HttpResponse(200, "OK", "chosen")));
  const QString chosen = dir.filePath(QStringLiteral("outside/picked.dat"));
  // The fake answers the first Save As with a path under outside/ and the second with no path,
  // which is a cancel.
  dialogs.saveAnswers = {chosen, std::nullopt};
  app::TForm1& f = Create();
  Edit("DefaultSaveEdit")->setText(DownloadDir());
  // The proposed name is the decoded last segment cut at "&": "get.php?f=a b.zip".
  const QByteArray first = Url("/d/get.php?f=a%20b.zip&x=1");
  const QByteArray second = Url("/d/other.zip");
  RunQueue({first, second});

  // The first opens in the default directory, the next where the first ended.
  EXPECT_EQ(
      dialogs.AllOf(QStringLiteral("SaveFile")),
      (std::vector<QString>{DownloadDir() + QStringLiteral(" | get.php?f=a b.zip"),
                            dir.filePath(QStringLiteral("outside/")) + QStringLiteral(" | other.zip")}));
  // The chosen path is used as given, outside the download directory.
  EXPECT_EQ(ReadFile(chosen), QByteArray("chosen"));
  EXPECT_EQ(Row(first)->subItems,
            (QList<QByteArray>{"200 - Downloaded successfully", QFile::encodeName(chosen)}));
  // The cancelled item gets its own text and makes no connection, so the server saw only one.
  EXPECT_EQ(Status(second), QByteArray("Download cancelled..."));
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_EQ(f.QueueCount(), 0);
  EXPECT_EQ(Hint(), QStringLiteral("Vextorium v2.0"));
}

TEST_F(Driver, ProxyFieldsAreCopiedToBothClientsForEveryItem) {
  // The HTTP proxy is the scripted server itself, so the host in the queued URL is never resolved
  // and the request line carries the absolute URL.
  server.AddConnection(Answer(HttpResponse(200, "OK", "via proxy")));
  server.AddConnection(Answer(HttpResponse(200, "OK", "direct")));
  Set("HTTPProxy", QStringLiteral("True"));
  Set("HPHost", QStringLiteral("127.0.0.1"));
  Set("HPPort", QString::number(server.Port()));
  Set("HPUser", QStringLiteral("puser"));
  app::TForm1& f = Create();
  // The proxy password is typed into its field after Create rather than stored as a setting; it
  // must still reach both clients.
  Edit("HTTPProxyPassEdit")->setText(QStringLiteral("ppass"));
  const QByteArray remote = "http://origin.invalid:8080/files/p.bin";
  RunQueue({remote});
  EXPECT_TRUE(server.Received(0).startsWith("GET " + remote + " HTTP/1.0\r\n"))
      << server.Received(0).constData();
  EXPECT_EQ(Status(remote), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(ReadFile(Target("p.bin")), QByteArray("via proxy"));
  // Both the download client and the size-check client carry the same four proxy values after the
  // item, although this run made no size check.
  for (http::THttpCli* client : {f.Driver().HTTP, f.Driver().CheckHTTP}) {
    EXPECT_EQ(client->Proxy(), QByteArray("127.0.0.1"));
    EXPECT_EQ(client->ProxyPort(), QByteArray::number(server.Port()));
    EXPECT_EQ(client->ProxyUsername(), QByteArray("puser"));
    EXPECT_EQ(client->ProxyPassword(), QByteArray("ppass"));
  }

  // Unticked, the next item goes direct and both clients forget the proxy.
  Box("HTTPProxyChkBx")->setChecked(false);
  // The fixture server's second script answers this direct GET, whose request line carries only
  // the path.
  RunQueue({Url("/d.bin")});
  EXPECT_TRUE(server.Received(1).startsWith("GET /d.bin HTTP/1.0\r\n")) << server.Received(1).constData();
  for (http::THttpCli* client : {f.Driver().HTTP, f.Driver().CheckHTTP}) {
    EXPECT_TRUE(client->Proxy().isEmpty());
    EXPECT_TRUE(client->ProxyPort().isEmpty());
    EXPECT_TRUE(client->ProxyUsername().isEmpty());
    EXPECT_TRUE(client->ProxyPassword().isEmpty());
  }
}

TEST_F(Driver, TheSocksProxyCarriesTheItemAndTheWayToTheHttpProxy) {
  testsupport::ScriptedServer socks;
  // Each SOCKS connection grants a version 5 request and relays to the fixture's server; two are
  // scripted, one per proxied item.
  socks.AddConnection(testsupport::Socks5GrantAndRelay(server.Port()));
  socks.AddConnection(testsupport::Socks5GrantAndRelay(server.Port()));
  server.AddConnection(Answer(HttpResponse(200, "OK", "through socks")));
  server.AddConnection(Answer(HttpResponse(200, "OK", "socks, then proxy")));
  Set("SocksProxy", QStringLiteral("True"));
  Set("SPHost", QStringLiteral(" 127.0.0.1 "));
  Set("SPPort", QString::number(socks.Port()));
  Set("SPLevel", QStringLiteral("5"));
  app::TForm1& f = Create();
  RunQueue({Url("/s.bin")});
  EXPECT_EQ(Status(Url("/s.bin")), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(ReadFile(Target("s.bin")), QByteArray("through socks"));
  EXPECT_EQ(socks.ConnectionCount(), 1);
  for (http::THttpCli* client : {f.Driver().HTTP, f.Driver().CheckHTTP}) {
    EXPECT_EQ(client->SocksServer(), QByteArray("127.0.0.1"));
    EXPECT_EQ(client->SocksLevel(), QByteArray("5"));
  }

  // With the HTTP proxy on too, the SOCKS proxy carries the way to it.
  Box("HTTPProxyChkBx")->setChecked(true);
  Edit("HTTPProxyHostEdit")->setText(QStringLiteral("127.0.0.1"));
  Edit("HTTPProxyPortEdit")->setText(QString::number(server.Port()));
  const QByteArray remote = "http://origin.invalid/files/p.bin";
  RunQueue({remote});
  EXPECT_EQ(Status(remote), QByteArray("200 - Downloaded successfully"));
  // The HTTP proxy is again the fixture's server, so its second request line holds the absolute
  // URL, and the SOCKS count rises to two.
  EXPECT_TRUE(server.Received(1).startsWith("GET " + remote + " HTTP/1.0\r\n"))
      << server.Received(1).constData();
  EXPECT_EQ(socks.ConnectionCount(), 2);
  EXPECT_TRUE(socks.Failures().empty()) << socks.Failures();

  // Unticked, the clients forget it.
  Box("SocksProxyChkBx")->setChecked(false);
  Box("HTTPProxyChkBx")->setChecked(false);
  // A third answer for the direct item; the SOCKS count staying at two shows it bypassed the SOCKS
  // proxy.
  server.AddConnection(Answer(HttpResponse(200, "OK", "direct")));
  RunQueue({Url("/d.bin")});
  EXPECT_EQ(ReadFile(Target("d.bin")), QByteArray("direct"));
  EXPECT_EQ(socks.ConnectionCount(), 2);
  for (http::THttpCli* client : {f.Driver().HTTP, f.Driver().CheckHTTP})
    EXPECT_TRUE(client->SocksServer().isEmpty());
}

TEST_F(Driver, AProxySwitchedOnWithoutAHostIsSaidNotSkipped) {
  struct Case {
    const char* box;
    QByteArray url;
    const char* status;
  };
  // The fixture's server is given no script and must never be reached; the ftp row shows the SOCKS
  // host check applies to FTP items too.
  const Case cases[] = {
      {"SocksProxyChkBx", Url("/a.bin"), "SOCKS proxy is on, but no SOCKS proxy host is set!"},
      {"SocksProxyChkBx", "ftp://127.0.0.1:1/a.bin", "SOCKS proxy is on, but no SOCKS proxy host is set!"},
      {"HTTPProxyChkBx", Url("/b.bin"), "HTTP proxy is on, but no HTTP proxy host is set!"},
  };
  app::TForm1& f = Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.constData());
    // Only the box is ticked; no host field is filled, so the host stays empty.
    Box(c.box)->setChecked(true);
    RunQueue({c.url});
    EXPECT_EQ(Status(c.url), QByteArray(c.status));
    EXPECT_EQ(f.QueueCount(), 0);
    // Unticked again so the next row tests its own proxy alone.
    Box(c.box)->setChecked(false);
  }
  EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST_F(Driver, ADocumentOfUnknownSizeShowsABusyGaugeNotAFullOne) {
  // No length: the body ends with the connection.
  server.AddConnection(AnswerSlowly("HTTP/1.0 200 OK\r\n\r\n", Body(3000), 300));
  server.AddConnection(Answer(HttpResponse(200, "OK", Body(500))));
  app::TForm1& f = Create();
  std::optional<std::pair<bool, int>> during;
  // At the first block the gauge must be busy at 0 percent, not full.
  DuringTransfer([&] { during = std::make_pair(Gauge()->Busy(), Gauge()->PercentDone()); });
  RunQueue({Url("/unknown.bin")});
  ASSERT_TRUE(during.has_value());
  EXPECT_TRUE(during->first);
  EXPECT_EQ(during->second, 0);
  EXPECT_EQ(ReadFile(Target("unknown.bin")), Body(3000));
  // Once the item ends the busy state is cleared.
  EXPECT_FALSE(Gauge()->Busy());

  // The next item with a length fills the bar again.
  std::optional<bool> busyWithLength;
  // This installs a second one-shot hook around the first, whose action has already run and is now
  // empty.
  DuringTransfer([&] { busyWithLength = Gauge()->Busy(); });
  RunQueue({Url("/known.bin")});
  EXPECT_EQ(busyWithLength, std::optional<bool>(false));
  EXPECT_EQ(f.QueueCount(), 0);
}

TEST_F(Driver, ASymlinkPlantedAtTheTargetIsNotFollowed) {
  // The victim file holds content outside dl/; s.bin links to it and dangling.bin links to a path
  // that does not exist yet.
  const QString victim = dir.filePath(QStringLiteral("outside/victim"));
  WriteFile(victim, "precious");
  ASSERT_TRUE(QFile::link(victim, Target("s.bin")));
  ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("outside/new")), Target("dangling.bin")));
  app::TForm1& f = Create();
  RunQueue({Url("/s.bin"), Url("/dangling.bin")});
  // A second pass with resume on goes through the size-check path for s.bin, which must also
  // refuse the link before connecting.
  Box("ResumeChkBx")->setChecked(true);
  f.AddToQueue(Url("/s.bin"));
  f.Button4Click();

  EXPECT_EQ(Status(Url("/s.bin")), QByteArray(app::kSymbolicLinkTargetText));
  EXPECT_EQ(Status(Url("/dangling.bin")), QByteArray(app::kSymbolicLinkTargetText));
  EXPECT_EQ(ReadFile(victim), QByteArray("precious"));
  // Nothing was created through the dangling link, and s.bin is still a link rather than a file
  // put in its place.
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("outside/new"))));
  EXPECT_TRUE(QFileInfo(Target("s.bin")).isSymLink());
  EXPECT_EQ(f.QueueCount(), 0);
  EXPECT_EQ(server.ConnectionCount(), 0);  // not even the size check of the resume
}

// Writes past a file-size limit fail with EFBIG, the way a full disk fails a write.
TEST_F(Driver, AFailedWriteIsRecordedAsAFailureNamingTheCause) {
  struct Case {
    const char* name;
    int size;  // below the stream's 1 MiB buffer the write fails at close, above it during the transfer
    bool runProgram;
  };
  // Bodies of 300000 and 3000000 bytes both exceed the 100000-byte limit; the second small row
  // turns the program on, which must not start after a failed write.
  const Case cases[] = {
      {"small.bin", 300000, false}, {"small2.bin", 300000, true}, {"large.bin", 3000000, false}};
  Set("ExtRunProg", QStringLiteral("/bin/true"));
  app::TForm1& f = Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The box is set per row after Create, which is why only the program path is stored as a
    // setting.
    Box("RunProgChkBx")->setChecked(c.runProgram);
    ScriptedServer one;
    one.AddConnection(Answer(HttpResponse(200, "OK", Body(c.size))));
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(one.Port()) + "/" + c.name;
    {
      // The limit lasts only for the run; SIGXFSZ is ignored while it holds, so writes past it
      // fail with EFBIG instead of ending the process.
      FileSizeLimit limit(100000);
      RunQueue({url});
    }
    EXPECT_TRUE(Status(url).startsWith("Failed: cannot write the local file (")) << Status(url).constData();
    // "too large" comes from the system's message for EFBIG inside the parenthesised cause.
    EXPECT_TRUE(Status(url).contains("too large")) << Status(url).constData();
    EXPECT_EQ(f.QueueCount(), 0);
    EXPECT_FALSE(f.Driver().CurrentDownload.InProgress);
  }
  // Checked after all rows: no program started for any failed write.
  EXPECT_TRUE(desktop.startedPrograms.empty());
}

}  // namespace
}  // namespace drivertest

namespace drivertest {
namespace {

// The once-a-second display, driven by calling the timer handler from inside a
// slow transfer.
class Display : public DriverFixture {
 protected:
  // The four label texts and the tray hint as they stand right after one tick.
  struct Shown {
    QString url, saveAs, size, time, hint;
  };
  // Each Tick calls the timer handler directly; the elapsed time shown grows by one second per
  // call, whatever the wall clock says, as the 1102 ticks showing 00:18:22 in the last test
  // confirm.
  Shown Tick() {
    form->DownloadTimerTimer();
    return {LabelText("URLLabel"), LabelText("SaveAsLabel"), LabelText("SizeLabel"), LabelText("TimeLabel"),
            Hint()};
  }
};

TEST_F(Display, TicksShowSizeSpeedTimesAndTheHint) {
  server.AddConnection(AnswerSlowly("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n", Body(1024)));
  app::TForm1& f = Create();
  Shown beforeData;
  Shown withData;
  std::int64_t received = -1;
  // The driver's header-end handler is kept and run first, so the tick after it sees the state at
  // the end of the head, before any body block.
  auto headerEnd = f.Driver().HTTP->OnHeaderEnd;
  f.Driver().HTTP->OnHeaderEnd = [&](http::THttpCli* c) {
    headerEnd(c);
    beforeData = Tick();
  };
  // The first body block is the 1024 bytes sent; the action reads the count, ticks a second time
  // and stops the run.
  DuringTransfer([&] {
    received = f.Driver().HTTP->RcvdCount();
    withData = Tick();
    f.Button4Click();
  });
  const QByteArray url = Url("/t.bin");
  RunQueue({url});

  EXPECT_EQ(beforeData.url, QStringLiteral("URL: \t\t") + QString::fromUtf8(url));
  EXPECT_EQ(beforeData.saveAs, QStringLiteral("Save as: \t") + Target("t.bin"));
  EXPECT_EQ(beforeData.size, QString());  // nothing received yet: not written
  // One tick has passed, so elapsed is one second; with nothing received the remaining time and
  // the ETA show zero.
  EXPECT_EQ(beforeData.time, QStringLiteral("Elapsed: \t00:00:01 (00:00:00 remaining)"));
  EXPECT_EQ(beforeData.hint, QStringLiteral("t.bin [0%][ETA: 00:00:00]"));

  ASSERT_EQ(received, 1024);
  // Two ticks and 1024 bytes give 512 bytes a second, shown as 0.50 KB/s; the total 4096 bytes
  // shows as 4.00 KB.
  EXPECT_EQ(withData.size, QStringLiteral("Size: \t\t4.00 KB [0.50 KB/s]  ... 1024 bytes downloaded"));
  // 512 bytes a second: the 4096 take 8 s, 2 of which have passed.
  EXPECT_EQ(withData.time, QStringLiteral("Elapsed: \t00:00:02 (00:00:06 remaining)"));
  // 1024 of 4096 is 25%, and the ETA matches the 6 seconds of the time label.
  EXPECT_EQ(withData.hint, QStringLiteral("t.bin [25%][ETA: 00:00:06]"));

  // The end of the item empties the display.
  for (const char* label : {"URLLabel", "SaveAsLabel", "SizeLabel", "TimeLabel"}) {
    EXPECT_TRUE(LabelText(label).isEmpty()) << label;
  }
  EXPECT_EQ(Hint(), QStringLiteral("Vextorium v2.0"));
  // The tick counter and the gauge are reset along with the labels.
  EXPECT_EQ(f.Driver().CurrentDownload.ElapsedSeconds, 0);
  EXPECT_EQ(Gauge()->Progress(), 0);
}

TEST_F(Display, WithoutAKnownSizeOrRateTheTimeLeftIsUnknown) {
  // No Content-Length, so the total is unknown; 1024 bytes are sent and the connection is then
  // held.
  server.AddConnection(AnswerSlowly("HTTP/1.1 200 OK\r\n\r\n", Body(1024)));
  app::TForm1& f = Create();
  Shown first;
  Shown slow;
  DuringTransfer([&] {
    // First tick: 1024 bytes in one second is 1.00 KB/s, but with no total the size shows 0.00
    // bytes and both remaining time and percent are unknown.
    first = Tick();
    for (int i = 0; i < 1100; ++i) Tick();  // fewer bytes than seconds: no whole-byte rate
    // After 1 + 1100 + 1 = 1102 ticks the elapsed time is 18 min 22 s, and 1024 / 1102 is below
    // one byte a second.
    slow = Tick();
    f.Button4Click();
  });
  RunQueue({Url("/u.bin")});
  EXPECT_EQ(first.size, QStringLiteral("Size: \t\t0.00 bytes [1.00 KB/s]  ... 1024 bytes downloaded"));
  EXPECT_EQ(first.time, QStringLiteral("Elapsed: \t00:00:01 (--:--:-- remaining)"));
  EXPECT_EQ(first.hint, QStringLiteral("u.bin [?%][ETA: --:--:--]"));
  EXPECT_EQ(slow.time, QStringLiteral("Elapsed: \t00:18:22 (--:--:-- remaining)"));
  EXPECT_EQ(slow.hint, QStringLiteral("u.bin [?%][ETA: --:--:--]"));
}

}  // namespace
}  // namespace drivertest
