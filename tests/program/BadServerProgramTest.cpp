// The real program, headless and driven by its command line, against scripted
// loopback servers that misbehave: what it records, what it leaves on disk, and
// that the run goes through to its end by itself.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include "platform/SettingsStore.h"
#include "tests/program/ProgramRun.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestFiles.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

using programtest::ReadFile;
using testsupport::HttpResponse;
using testsupport::ScriptedServer;
using testsupport::ScriptStep;

std::vector<ScriptStep> Answer(const QByteArray& response) {
  return {ScriptStep::ExpectHead(), ScriptStep::SendBytes(response), ScriptStep::CloseGracefully()};
}

class BadServerProgram : public ::testing::Test, protected programtest::ProgramRun {
 protected:
  QString Target(const char* name) const { return DownloadDir() + QLatin1String(name); }
  static QByteArray Url(const ScriptedServer& s, const QByteArray& path) {
    return "http://127.0.0.1:" + QByteArray::number(s.Port()) + path;
  }
};

TEST_F(BadServerProgram, RunsThroughMisbehavingServersToTheEnd) {
  platform::TRegIniFile(Ini()).WriteString(QStringLiteral("IdleTimeout"), QStringLiteral("1"));
  const QByteArray doc = QByteArray("the document, whole\n").repeated(50);
  WriteFile(Target("kept.bin"), "the user's earlier file");
  WriteFile(Target("resumed.bin"), doc.left(100));

  ScriptedServer s;
  // 1. An empty relocation on a connection kept open, to a document.
  s.AddConnection({ScriptStep::ExpectHead(),
                   ScriptStep::SendBytes("HTTP/1.1 301 Moved Permanently\r\nLocation: /real/doc.bin\r\n"
                                         "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"),
                   ScriptStep::ExpectHead(), ScriptStep::SendBytes(HttpResponse(200, "OK", doc)),
                   ScriptStep::CloseGracefully()});
  // 2. A chunked body cut before its last chunk.
  s.AddConnection(Answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  // 3. A server that accepts and never answers.
  s.AddConnection({ScriptStep::ExpectHead()});
  // 4. A 404 over an earlier file, resume on: the size check, then the answer.
  s.AddConnection(Answer("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n"));
  s.AddConnection(Answer(HttpResponse(404, "Not Found", "page")));
  // 5. A resume answered from the wrong offset.
  s.AddConnection(
      Answer("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(doc.size()) + "\r\n\r\n"));
  s.AddConnection(Answer(HttpResponse(206, "Partial Content", doc,
                                      {"Content-Range: bytes 0-" + QByteArray::number(doc.size() - 1) + "/" +
                                       QByteArray::number(doc.size())})));
  // 6. A plain download after all of them.
  s.AddConnection(Answer(HttpResponse(200, "OK", "last")));

  const QByteArray moved = Url(s, "/moved.bin");
  const QByteArray cut = Url(s, "/cut.bin");
  const QByteArray silent = Url(s, "/silent.bin");
  const QByteArray kept = Url(s, "/kept.bin");
  const QByteArray resumed = Url(s, "/resumed.bin");
  const QByteArray last = Url(s, "/last.bin");
  // A list line holding a NUL byte is not queued; the lines after it are.
  const QByteArray withNul("http://127.0.0.1:1/\0nul", 23);
  ASSERT_EQ(RunProgram({moved, cut, silent, withNul, kept, resumed, last},
                       {QStringLiteral("--ENABLE_RESUME"), QStringLiteral("--ENABLE_EXIT_WHEN_DONE")}),
            0);

  const QMap<QByteArray, QByteArray> history = History();
  EXPECT_EQ(history.value(moved), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(ReadFile(Target("moved.bin")), doc);
  EXPECT_TRUE(s.Received(0).contains("GET /real/doc.bin HTTP/1.0\r\n")) << s.Received(0).constData();
  EXPECT_EQ(
      history.value(cut),
      QByteArray("Failed: 200 incomplete download, the body ended before its last chunk, received 5 bytes"));
  EXPECT_EQ(ReadFile(Target("cut.bin")), QByteArray("hello"));
  EXPECT_EQ(history.value(silent), QByteArray("Failed: 0 No response within 1 second"));
  EXPECT_FALSE(QFileInfo::exists(Target("silent.bin")));
  EXPECT_EQ(history.value(kept), QByteArray("Failed: 404 Not Found"));
  EXPECT_EQ(ReadFile(Target("kept.bin")), QByteArray("the user's earlier file"));
  EXPECT_TRUE(history.value(resumed).startsWith("Failed: 206 wrong range"))
      << history.value(resumed).constData();
  EXPECT_EQ(ReadFile(Target("resumed.bin")), doc.left(100));
  EXPECT_EQ(history.value(last), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(ReadFile(Target("last.bin")), QByteArray("last"));
  EXPECT_EQ(history.size(), 6);
  EXPECT_EQ(ReadFile(Path("data/Vextoro.queue")), QByteArray());
  EXPECT_EQ(s.ConnectionCount(), 8);

  for (const char* name : {"data/Vextoro.queue", "data/Vextoro.history"}) {
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(Path(name)).constData(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

}  // namespace
