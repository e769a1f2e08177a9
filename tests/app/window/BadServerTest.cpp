// The download driver against servers that misbehave: for each, the recorded
// outcome, the bytes on disk before and after, and the next entry still running.
#include <gtest/gtest.h>

#include <QFileInfo>

#include <optional>

#include "tests/app/window/DriverFixture.h"

namespace drivertest {
namespace {

class BadServer : public DriverFixture {};

QByteArray ChunkedHead() { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"; }

// The size check of a resume: the document has `size` bytes.
std::vector<ScriptStep> SizeCheck(int size) {
  // A Content-Length answer with no body, used as the first connection of each resume case. With
  // Body(30) and a 10-byte partial file, the driver must then ask for bytes 10-29/30.
  return Answer("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n");
}

// Sends `bytes`, then waits for the client to go (the server goes quiet).
std::vector<ScriptStep> SendThenStall(const QByteArray& bytes) {
  // No close step follows, so the connection stays open and silent, and only the driver's idle
  // limit can end it. The test below sets that limit to one second.
  return {ScriptStep::ExpectHead(), ScriptStep::SendBytes(bytes)};
}

std::vector<ScriptStep> SendThenReset(const QByteArray& bytes) {
  // The 100 ms pause lets the bytes reach the client before the reset, which is why the expected
  // text counts 7 received bytes.
  return {ScriptStep::ExpectHead(), ScriptStep::SendBytes(bytes), ScriptStep::Sleep(100),
          ScriptStep::ResetConnection()};
}

TEST_F(BadServer, EveryFailureIsRecordedKeepsWhatItMustAndTheRunGoesOn) {
  // before: bytes written to the target first. resume: the state of ResumeChkBx. connections: one
  // script per accepted connection, in order. status: the expected history text. after: the target
  // afterwards, where none means the file must not exist.
  struct Case {
    const char* name;
    std::optional<QByteArray> before;  // the target's bytes before; none: no file
    bool resume;
    std::vector<std::vector<ScriptStep>> connections;
    QByteArray status;
    std::optional<QByteArray> after;
  };
  const QByteArray old = "earlier file";
  // The first 10 bytes of this 30-byte document serve as the partial file in the resume cases.
  const QByteArray doc = Body(30);
  QByteArray headerFlood = "HTTP/1.1 200 OK\r\n";
  // About 600000 bytes of fields with no blank line, so the read must stop with a size error
  // instead of growing.
  for (int i = 0; i < 100000; ++i) headerFlood += "X: y\r\n";
  // A failed 200 download keeps the body bytes that arrived. A failed resume leaves the partial
  // file as it was, or with only correctly ranged bytes appended (10 + 5 = 15). A cut header or an
  // error status never touches an earlier file.
  std::vector<Case> cases = {
      // No false successes.
      {"chunked cut before the last chunk",
       std::nullopt,
       false,
       {Answer(ChunkedHead() + "5\r\nhello\r\n")},
       "Failed: 200 incomplete download, the body ended before its last chunk, received 5 bytes",
       "hello"},
      {"status line only",
       std::nullopt,
       false,
       {Answer("HTTP/1.1 200 OK\r\n")},
       "Failed: 200 incomplete download, the response header was cut short",
       std::nullopt},
      {"part of the fields, over an earlier file",
       old,
       false,
       {Answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-")},
       "Failed: 200 incomplete download, the response header was cut short",
       old},
      {"a body without length ending in a reset",
       std::nullopt,
       false,
       {SendThenReset("HTTP/1.1 200 OK\r\n\r\npartial")},
       "Failed: 200 incomplete download, Connection reset by peer (Error #104), received 7 bytes",
       "partial"},
      {"Chunked in capitals is decoded",
       std::nullopt,
       false,
       {Answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")},
       "200 - Downloaded successfully",
       "hello"},
      // Resume never corrupts or destroys a file.
      {"206 from the wrong offset",
       doc.left(10),
       true,
       {SizeCheck(30), Answer(HttpResponse(206, "Partial Content", doc, {"Content-Range: bytes 0-29/30"}))},
       "Failed: 206 wrong range, asked for bytes 10-29/30, got \"bytes 0-29/30\"",
       doc.left(10)},
      {"206 whose total disagrees with the size check",
       doc.left(10),
       true,
       {SizeCheck(30),
        Answer(HttpResponse(206, "Partial Content", doc.mid(10), {"Content-Range: bytes 10-29/40"}))},
       "Failed: 206 wrong range, asked for bytes 10-29/30, got \"bytes 10-29/40\"",
       doc.left(10)},
      {"206 that ends short of the document",
       doc.left(10),
       true,
       {SizeCheck(30),
        Answer(HttpResponse(206, "Partial Content", doc.mid(10, 5), {"Content-Range: bytes 10-14/30"}))},
       "Failed: 206 wrong range, asked for bytes 10-29/30, got \"bytes 10-14/30\"",
       doc.left(10)},
      {"206 without a range",
       doc.left(10),
       true,
       {SizeCheck(30), Answer(HttpResponse(206, "Partial Content", doc.mid(10)))},
       "Failed: 206 wrong range, asked for bytes 10-29/30, got no Content-Range",
       doc.left(10)},
      {"206 to a request for the whole file",
       std::nullopt,
       false,
       {Answer(HttpResponse(206, "Partial Content", doc.mid(10), {"Content-Range: bytes 10-29/30"}))},
       "Failed: 206 partial content that was not asked for",
       std::nullopt},
      {"a resumed request answered 404",
       doc.left(10),
       true,
       {SizeCheck(30), Answer(HttpResponse(404, "Not Found", "page"))},
       "Failed: 404 Not Found",
       doc.left(10)},
      {"a resumed request reset before any answer",
       doc.left(10),
       true,
       {SizeCheck(30), {ScriptStep::ExpectHead(), ScriptStep::ResetConnection()}},
       "Failed: 0 No response: Connection reset by peer (Error #104)",
       doc.left(10)},
      {"a resume answered with the whole document",
       doc.left(10),
       true,
       {SizeCheck(30), Answer(HttpResponse(200, "OK", doc))},
       "200 - Downloaded successfully",
       doc},
      {"a resume answered with the whole document, cut short",
       doc.left(10),
       true,
       {SizeCheck(30), Answer("HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n" + doc.left(5))},
       "Failed: 200 incomplete download, received 5 of 30 bytes",
       doc.left(10)},
      {"a resume answered with another document, cut short",
       doc.left(10),
       true,
       {SizeCheck(30), Answer("HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\nXYZ")},
       "Failed: 200 incomplete download, received 3 of 30 bytes",
       doc.left(10)},
      {"a resumed request cut short keeps both parts",
       doc.left(10),
       true,
       {SizeCheck(30), Answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-29/30\r\n"
                              "Content-Length: 20\r\n\r\n" +
                              doc.mid(10, 5))},
       "Failed: 206 incomplete download, received 5 of 20 bytes",
       doc.left(15)},
      {"without resume, a 404 leaves the earlier file",
       old,
       false,
       {Answer(HttpResponse(404, "Not Found", "page"))},
       "Failed: 404 Not Found",
       old},
      {"without resume, a 503 leaves the earlier file",
       old,
       false,
       {Answer(HttpResponse(503, "Service Unavailable", ""))},
       "Failed: 503 Service Unavailable",
       old},
      // Bounded by what we choose.
      {"a header flood", old, false, {Answer(headerFlood)}, "Failed: 0 Response header too large", old},
      {"a server that never answers",
       std::nullopt,
       false,
       {SendThenStall("")},
       "Failed: 0 No response within 1 second",
       std::nullopt},
      {"a body that stalls",
       std::nullopt,
       false,
       {SendThenStall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst")},
       "Failed: 200 incomplete download, no data for 1 second, received 5 of 100 bytes",
       "first"},
      // An empty relocation on a kept connection, and one over the limit.
      {"an empty relocation on a kept connection",
       old,
       false,
       {{ScriptStep::ExpectHead(),
         ScriptStep::SendBytes(
             "HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"),
         ScriptStep::ExpectHead(), ScriptStep::SendBytes(HttpResponse(200, "OK", doc)),
         ScriptStep::CloseGracefully()}},
       "200 - Downloaded successfully",
       doc},
  };
  // Six 302 answers, each on its own connection. The driver must stop with the 302 without taking
  // the connection meant for the next entry.
  std::vector<std::vector<ScriptStep>> tooMany;
  for (int i = 0; i < 6; ++i)
    tooMany.push_back(Answer(HttpResponse(302, "Found", "r", {"Location: /again"})));
  cases.push_back(
      {"relocations past the limit", std::nullopt, false, tooMany, "Failed: 302 Found", std::nullopt});

  // One second keeps the stalling cases short, and the expected texts name that second.
  Set("IdleTimeout", QStringLiteral("1"));
  // One window runs every case in turn, so each case also shows that the previous failure left
  // nothing running.
  app::TForm1& f = Create();
  int index = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case. After the case's own connections it holds one more for the second
    // queue entry, which must download to show the run goes on after the failure.
    ScriptedServer one;
    for (auto& script : c.connections) one.AddConnection(std::move(script));
    one.AddConnection(Answer(HttpResponse(200, "OK", "next")));
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(one.Port()) + "/";
    // A distinct name per case keeps files from earlier cases out of the way.
    const QByteArray name = "case" + QByteArray::number(++index) + ".bin";
    const QString target = Target(name.constData());
    if (c.before) WriteFile(target, *c.before);
    Box("ResumeChkBx")->setChecked(c.resume);
    RunQueue({base + name, base + "next" + name});

    EXPECT_EQ(Status(base + name), c.status);
    if (c.after) {
      EXPECT_EQ(ReadFile(target), *c.after);
    } else {
      EXPECT_FALSE(QFileInfo::exists(target));
    }
    EXPECT_EQ(Status(base + "next" + name), QByteArray("200 - Downloaded successfully"));
    EXPECT_EQ(ReadFile(Target(("next" + name).constData())), QByteArray("next"));
    EXPECT_EQ(f.QueueCount(), 0);
    // No download may still be marked in progress once the queue is empty.
    EXPECT_FALSE(f.Driver().CurrentDownload.InProgress);
  }
}

// A port that is not a number fails at once with its own text, and nothing is left.
TEST_F(BadServer, APortThatIsNoNumberIsNamed) {
  // The port 8o fails before any connection. The text uses 404 and quotes the port as written, and
  // no file is created.
  app::TForm1& f = Create();
  RunQueue({"http://127.0.0.1:8o/p.bin"});
  EXPECT_EQ(Status("http://127.0.0.1:8o/p.bin"),
            QByteArray("Failed: 404 can't connect: invalid port \"8o\""));
  EXPECT_FALSE(QFileInfo::exists(Target("p.bin")));
  EXPECT_EQ(f.QueueCount(), 0);
}

// The idle limit is the setting "IdleTimeout" in seconds: 60 unless set, 0 for none.
TEST_F(BadServer, TheIdleLimitComesFromTheSettings) {
  struct Case {
    const char* stored;  // nullptr: not set
    int seconds;
  };
  // Unset, negative, non-numeric and 86401 all fall back to 60. Blanks around a number are
  // accepted, and 0 is kept as no limit.
  const Case cases[] = {{nullptr, 60}, {"5", 5}, {" 0 ", 0}, {"-1", 60}, {"soon", 60}, {"86401", 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "unset");
    if (c.stored) Set("IdleTimeout", QLatin1String(c.stored));
    // The setting is stored before Create, since each new window reads it then.
    app::TForm1& f = Create();
    EXPECT_EQ(f.IdleTimeoutSeconds(), c.seconds);
    server.AddConnection(Answer(HttpResponse(200, "OK", "x")));
    RunQueue({Url("/idle.bin")});
    // Both the download client and CheckHTTP must carry the limit in milliseconds, so 5 seconds
    // gives 5000.
    EXPECT_EQ(f.Driver().HTTP->IdleTimeoutMs(), c.seconds * 1000);
    EXPECT_EQ(f.Driver().CheckHTTP->IdleTimeoutMs(), c.seconds * 1000);
  }
}

}  // namespace
}  // namespace drivertest
