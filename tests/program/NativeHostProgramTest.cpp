// The program as the browsers' native messaging host: the extension's framed
// messages against the answers on stdout and what reaches the one-copy
// channel, whose running copy this test plays; and a link that starts a copy
// when none runs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "app/startup/BrowserLink.h"
#include "app/startup/HandOver.h"
#include "app/store/HistoryFile.h"
#include "platform/InstanceChannel.h"
#include "platform/MessageWait.h"
#include "tests/program/ProgramRun.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestFiles.h"

namespace {

using programtest::kProgram;
using testsupport::ReadFile;

// The caller argument the host accepts: the extension id from BrowserLink between the
// chrome-extension scheme and a trailing slash. RunHost passes it as the host's only argument in
// the first test.
const QString kOrigin =
    QStringLiteral("chrome-extension://") + QLatin1String(app::kChromiumExtensionId) + QLatin1Char('/');

// Taking the length apart from the message lets a case announce a length that differs from the
// bytes that follow. This is how the oversize and truncated inputs are built.
QByteArray Frame(const QByteArray& message, std::uint32_t length) {
  char header[4];
  // The header is the integer's own memory. On a little-endian machine a length of 5 becomes the
  // bytes 05 00 00 00.
  std::memcpy(header, &length, sizeof header);  // native byte order, as browsers send it
  return QByteArray(header, 4) + message;
}
QByteArray Frame(const QByteArray& message) {
  return Frame(message, static_cast<std::uint32_t>(message.size()));
}

// The answers on stdout, unframed; a trailing part that is no whole frame
// makes the list end in "<garbage>".
QList<QByteArray> Answers(QByteArray out) {
  QList<QByteArray> answers;
  // Each round reads a native-order length and cuts one answer off the front. For the 11-byte
  // answer {"ok":true} followed by two stray bytes, the list is that answer, then "<garbage>".
  while (out.size() >= 4) {
    std::uint32_t length = 0;
    std::memcpy(&length, out.constData(), 4);
    // The length is compared with what remains after the header, not added to 4. A length of
    // 0xffffffff therefore stops the loop instead of wrapping.
    if (out.size() - 4 < static_cast<qsizetype>(length)) break;
    answers << out.mid(4, length);
    out = out.mid(4 + length);
  }
  if (!out.isEmpty()) answers << "<garbage>";
  return answers;
}

// Qt events are processed on every 20 ms round, so the test's channel can take hand-overs while a
// test waits. It returns false once timeoutMs, 30 s by default, has passed.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
  const std::int64_t deadline = platform::TickCountMs() + timeoutMs;
  while (!done()) {
    if (platform::TickCountMs() > deadline) return false;
    QCoreApplication::processEvents();
    QThread::msleep(20);
  }
  return true;
}

class NativeHost : public ::testing::Test {
 protected:
  // Every test gets a fresh temporary directory, which MakeProgramHome prepares as the program's
  // home.
  NativeHost() { programtest::MakeProgramHome(dir.path()); }

  QString Path(const char* relative) const { return dir.filePath(QLatin1String(relative)); }

  QProcessEnvironment Environment() const { return programtest::ProgramHomeEnvironment(dir.path()); }

  struct HostRun {
    // Stays -1 when the host crashed or was killed for not ending. No case expects -1.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
  };

  // Runs the host on `input` (stdin closed after it) with `arguments`, keeping
  // the event loop going for the channel meanwhile.
  HostRun RunHost(const QByteArray& input, const QStringList& arguments) {
    QProcess process;
    process.setProcessEnvironment(Environment());
    process.start(kProgram, arguments);
    EXPECT_TRUE(process.waitForStarted(10000));
    process.write(input);
    process.closeWriteChannel();
    HostRun run;
    // A 10 ms wait per poll keeps the event loop turning between polls. A host that hands a
    // message to this test's channel is then not left waiting on it.
    if (!WaitFor([&] {
          process.waitForFinished(10);
          return process.state() == QProcess::NotRunning;
        })) {
      process.kill();
      process.waitForFinished();
      ADD_FAILURE() << "the host did not end";
      return run;
    }
    process.waitForFinished();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
  }

  // This test in the place of the running copy: what is handed over is kept.
  void PlayTheRunningCopy() {
    // The test claims the channel for the data directory's key and becomes the copy the host hands
    // over to. The runtime directory check only holds once the test has set XDG_RUNTIME_DIR to the
    // same folder the host's environment names.
    QString runtimeDir;
    QString error;
    ASSERT_TRUE(platform::InstanceRuntimeDirectory(&runtimeDir, &error)) << error.toStdString();
    ASSERT_EQ(Path("runtime/vextoro"), runtimeDir);
    ASSERT_EQ(channel.ClaimOrHandOver(runtimeDir, platform::InstanceKey(Path("data")), {}, &error),
              platform::TInstanceChannel::Claim::Running)
        << error.toStdString();
    // Messages are kept raw, in the order they arrive. The tests process events before they read
    // `handed`.
    channel.OnMessage = [this](const QByteArray& message) { handed << message; };
    channel.Serve();
  }

  QTemporaryDir dir;
  platform::TInstanceChannel channel;
  QList<QByteArray> handed;
};

TEST_F(NativeHost, AnswersEachMessageAndHandsOverOnlyGoodLinks) {
  // The host's runtime directory is ours: XDG_RUNTIME_DIR of both is the same.
  qputenv("XDG_RUNTIME_DIR", Path("runtime").toLocal8Bit());
  PlayTheRunningCopy();

  // The one message every handing case sends. goodHandOver is what its decoded hand-over must
  // equal: the URL with --START_QUEUE, and the extras keyed by that URL as referrer, cookie and
  // filename.
  const QByteArray good =
      R"({"url":"http://127.0.0.1:1/a.iso","referrer":"http://127.0.0.1:1/p","cookie":"s=1","filename":"a.iso"})";
  app::HandedCommandLine goodHandOver;
  goodHandOver.arguments = {QStringLiteral("http://127.0.0.1:1/a.iso"), QStringLiteral("--START_QUEUE")};
  goodHandOver.extras.insert(QStringLiteral("http://127.0.0.1:1/a.iso"),
                             {"http://127.0.0.1:1/p", "s=1", "a.iso"});
  const QByteArray ok = R"({"ok":true})";
  const auto refused = [](const char* why) { return QByteArray(R"({"error":")") + why + R"(","ok":false})"; };
  // The prefix is 36 bytes and the closing quote and brace are 2 more. With a limit L, L − 38
  // spaces make the message exactly L bytes. Its ok answer shows the limit itself is still taken.
  QByteArray exactlyOneMiB = R"({"url":"ftp://127.0.0.1:1/b","pad":")";
  exactlyOneMiB += QByteArray(app::kMaxBrowserMessageBytes - exactlyOneMiB.size() - 2, ' ') + "\"}";

  struct Case {
    const char* what;
    QByteArray input;
    QList<QByteArray> answers;
    int handedOver;  // messages the running copy got
    int exitCode;
  };
  const Case cases[] = {
      {"a link with its extras", Frame(good), {ok}, 1, 0},
      {"several messages, one refused",
       Frame(good) + Frame(R"({"url":"gopher://h/x"})") + Frame(exactlyOneMiB),
       {ok, refused("only http, https and ftp URLs are taken"), ok},
       2,
       0},
      {"control characters",
       Frame(R"({"url":"http://h/x","cookie":"a\r\nX: 1"})"),
       {refused(R"(\"cookie\" holds a control character)")},
       0,
       0},
      {"invalid JSON", Frame("\x01\x02garbage{"), {refused("the message is no valid JSON")}, 0, 0},
      {"an empty message", Frame(""), {refused("the message is no valid JSON")}, 0, 0},
      {"a number for the URL", Frame(R"({"url":12})"), {refused(R"(\"url\" is not a string)")}, 0, 0},
      {"huge cookies",
       Frame("{\"url\":\"http://h/x\",\"cookie\":\"" + QByteArray(600000, 'c') + "\"}"),
       {refused("the cookies are longer than 32768 bytes")},
       0,
       0},
      // Lengths beyond 1 MiB are answered, and nothing after them is read.
      {"an oversize length",
       Frame(good, app::kMaxBrowserMessageBytes + 1) + Frame(good),
       {refused("the message is longer than 1 MiB")},
       0,
       1},
      {"the largest length", Frame(good, 0xffffffffu), {refused("the message is longer than 1 MiB")}, 0, 1},
      {"a truncated length", Frame(good) + QByteArray("\x10\x00", 2), {ok}, 1, 1},
      {"a truncated message", Frame(good, 500), {}, 0, 1},
      {"stdin closed at once", QByteArray(), {}, 0, 0},
  };
  // The channel outlives the cases, so `handed` is cleared before each one. Only the first handed
  // message is decoded; in the mixed case both handed messages come from good and the padded
  // message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handed.clear();
    const HostRun run = RunHost(c.input, {kOrigin});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err.constData();
    EXPECT_EQ(Answers(run.out), c.answers);
    // One more pass of events delivers any hand-over still queued after the host ended.
    QCoreApplication::processEvents();
    ASSERT_EQ(handed.size(), c.handedOver);
    if (c.handedOver > 0) {
      std::optional<app::HandedCommandLine> decoded = app::DecodeHandOver(handed[0]);
      ASSERT_TRUE(decoded.has_value());
      // goodHandOver leaves workingDir empty, so the decoded value's is cleared before the
      // comparison.
      decoded->workingDir.clear();
      EXPECT_EQ(*decoded, goodHandOver);
    }
  }
}

// The callers are another extension id, a manifest path with an add-on id, and the flag with no
// origin. Each must exit with 1, answer nothing on stdout, name the refusal on stderr and hand
// nothing over.
TEST_F(NativeHost, ServesNoOtherCaller) {
  qputenv("XDG_RUNTIME_DIR", Path("runtime").toLocal8Bit());
  PlayTheRunningCopy();
  const QByteArray link = Frame(R"({"url":"http://127.0.0.1:1/a.iso"})");
  for (const QStringList& arguments :
       {QStringList{QStringLiteral("chrome-extension://abcdefghijklmnopabcdefghijklmnop/")},
        QStringList{QStringLiteral("/home/u/.mozilla/native-messaging-hosts/x.json"),
                    QStringLiteral("x@example.org")},
        QStringList{QStringLiteral("--native-messaging")}}) {
    SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
    const HostRun run = RunHost(link, arguments);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.contains("not Vextoro's extension")) << run.err.constData();
  }
  QCoreApplication::processEvents();
  EXPECT_TRUE(handed.isEmpty());
}

// The process of the program whose environment names `dataDir`, 0 when none runs.
pid_t ProgramWithDataDir(const QString& dataDir) {
  // The trailing NUL matters because /proc/<pid>/environ separates its entries with NUL. A data
  // directory that only starts with `dataDir` then does not match.
  const QByteArray mark = "VEXTORO_DATA_DIR=" + QFile::encodeName(dataDir) + '\0';
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number) continue;
    const QString proc = QStringLiteral("/proc/") + entry;
    // Only processes whose executable resolves to the same file as kProgram are looked at.
    if (QFileInfo(proc + QStringLiteral("/exe")).canonicalFilePath() !=
        QFileInfo(kProgram).canonicalFilePath())
      continue;
    if (ReadFile(proc + QStringLiteral("/environ")).contains(mark)) return pid;
  }
  return 0;
}

// No copy runs here, because the test does not play one. The host must start a copy, which has to
// fetch the link with its referrer and cookie and save it under the given filename.
TEST_F(NativeHost, ALinkStartsVextoroWhenNoneRunsAndDownloadsWithItsExtras) {
  testsupport::ScriptedServer server;
  server.AddConnection({testsupport::ScriptStep::ExpectHead(),
                        testsupport::ScriptStep::SendBytes(testsupport::HttpResponse(200, "OK", "payload")),
                        testsupport::ScriptStep::CloseGracefully()});
  // With the dialog off and DefaultDL set to dl/, the started copy saves without asking.
  QSettings ini(Path("config/qmv/Vextoro.ini"), QSettings::IniFormat);
  ini.setValue(QStringLiteral("PopUpDialog"), QStringLiteral("False"));
  ini.setValue(QStringLiteral("DefaultDL"), Path("dl") + QLatin1Char('/'));
  ini.sync();
  const QByteArray url = "http://127.0.0.1:" + QByteArray::number(server.Port()) + "/get?id=1";

  // Unlike the bare flag in ServesNoOtherCaller, the flag followed by the origin is accepted.
  const HostRun run = RunHost(Frame(R"({"url":")" + url +
                                    R"(","referrer":"http://127.0.0.1/page",)"
                                    R"("cookie":"s=1","filename":"named.bin"})"),
                              {QStringLiteral("--native-messaging"), kOrigin});
  EXPECT_EQ(run.exitCode, 0) << run.err.constData();
  EXPECT_EQ(Answers(run.out), QList<QByteArray>{R"({"ok":true})"});

  // The copy started for it runs on after the host, and downloads at once.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(Path("dl/named.bin")) == "payload"; }));
  const QByteArray request = server.Received(0);
  EXPECT_TRUE(request.contains("\r\nReferer: http://127.0.0.1/page\r\n")) << request.constData();
  EXPECT_TRUE(request.contains("\r\nCookie: s=1\r\n")) << request.constData();
  // The started copy is no child of this test, so it is found through its environment. The test
  // waits until it is gone, so its exit writes are done before the files are read.
  const pid_t started = ProgramWithDataDir(Path("data"));
  ASSERT_NE(started, 0);
  ::kill(started, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return ProgramWithDataDir(Path("data")) == 0; }));
  // Neither the history nor the queue holds the cookies.
  EXPECT_FALSE(ReadFile(Path("data/Vextoro.history")).contains("s=1"));
  // An empty queue file is expected after the downloaded entry, with nothing of the cookie left in
  // it.
  EXPECT_EQ(ReadFile(Path("data/Vextoro.queue")), QByteArray());
}

}  // namespace
