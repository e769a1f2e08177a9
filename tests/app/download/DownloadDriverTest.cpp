// The download driver on its own: no window, plain settings, and the events it
// raises recorded as they come, against scripted HTTP and FTP servers.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "app/download/DownloadDriver.h"
#include "app/download/FtpOutcome.h"
#include "app/download/RequestExtras.h"
#include "ftp/FtpCli.h"
#include "http/HttpProt.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/ScriptedServer.h"

namespace {

using testsupport::FtpStep;
using testsupport::FtpWelcomeAndLogin;
using testsupport::HttpResponse;
using testsupport::ScriptedFtpServer;
using testsupport::ScriptedServer;
using testsupport::ScriptStep;
using Kind = app::DriverProgress::Kind;
using Script = std::vector<FtpStep>;

// Settings as plain values; a test may change them while an item runs.
struct PlainSettings : app::DriverSettings {
  QString directory;
  bool askForTarget = false;
  bool https = false;
  bool resume = false;
  bool runProgram = false;
  QString program = QStringLiteral("/bin/true");
  QString arguments;
  bool ftpPassive = true;
  app::ProxySettings proxies;
  int idleTimeoutSeconds = 10;
  int connections = 1;

  QString DownloadDirectory() const override { return directory; }
  bool AskForTarget() const override { return askForTarget; }
  bool HttpsEnabled() const override { return https; }
  bool ResumeEnabled() const override { return resume; }
  bool RunProgramEnabled() const override { return runProgram; }
  QString ProgramToRun() const override { return program; }
  QString ProgramArguments() const override { return arguments; }
  bool FtpPassive() const override { return ftpPassive; }
  app::ProxySettings Proxies() const override { return proxies; }
  int IdleTimeoutSeconds() const override { return idleTimeoutSeconds; }
  int Connections() const override { return connections; }
  QByteArray FtpAnonymousPassword() const override { return "guest@"; }
};

QByteArray Body(int size) {
  QByteArray out(size, '\0');
  for (int i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

std::vector<ScriptStep> Answer(const QByteArray& response) {
  return {ScriptStep::ExpectHead(), ScriptStep::SendBytes(response), ScriptStep::CloseGracefully()};
}

Script Reply(const QByteArray& reply) { return {FtpStep::Expect(), FtpStep::Send(reply + "\r\n")}; }
Script Quit() { return Reply("221 Goodbye") + Script{FtpStep::Close()}; }
Script SizeSession(std::int64_t size) {
  return FtpWelcomeAndLogin() + Reply("200 Type set to I") + Reply("213 " + QByteArray::number(size)) +
         Quit();
}
// A passive RETR of `data`, after a REST answered by `restReply` when that is given.
Script PassiveGetSession(const QByteArray& data, const QByteArray& restReply = QByteArray()) {
  Script s = FtpWelcomeAndLogin() + Reply("200 Type set") +
             Script{FtpStep::Listen(), FtpStep::Expect(),
                    FtpStep::Send("227 Entering Passive Mode (127,0,0,1,{port}).\r\n")};
  if (!restReply.isEmpty()) s = s + Reply(restReply);
  return s +
         Script{FtpStep::Accept(),
                FtpStep::Expect(),
                FtpStep::Send("150 Opening\r\n"),
                FtpStep::Data(data, {static_cast<std::size_t>(data.size() / 2)}, 200),
                FtpStep::CloseDataConnection(),
                FtpStep::Send("226 Done\r\n")} +
         Quit();
}

struct Outcome {
  QByteArray url;
  QByteArray text;
  QByteArray localFile;
};

class DownloadDriverTest : public ::testing::Test {
 protected:
  DownloadDriverTest() {
    settings.directory = dir.path() + QLatin1Char('/');
    driver.OnOutcome = [this](const QByteArray& url, const QByteArray& text, const QByteArray& file) {
      outcomes.push_back({url, text, file});
    };
    driver.OnFinished = [this](bool removeHead) { finished.push_back(removeHead); };
    driver.OnProgress = [this](const app::DriverProgress& p) {
      progress.push_back(p);
      if (p.kind == Kind::Received && duringTransfer) std::exchange(duringTransfer, nullptr)();
    };
    driver.OnRunProgram = [this](const QString&, const QString&, const QString& file) {
      programRuns << file;
    };
  }
  ~DownloadDriverTest() override { EXPECT_EQ(ftpServer.Failures(), ""); }

  void Download(const QByteArray& url) {
    driver.CurrentDownload.Url = url;
    driver.StartDownload();
  }
  QByteArray HttpUrl(const QByteArray& path) const {
    return "http://127.0.0.1:" + QByteArray::number(server.Port()) + path;
  }
  QByteArray FtpUrl(const QByteArray& path) const {
    return "ftp://127.0.0.1:" + QByteArray::number(ftpServer.Port()) + path;
  }
  QString Target(const char* name) const { return dir.filePath(QLatin1String(name)); }
  QByteArray ReadFile(const char* name) const {
    QFile f(Target(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  void WriteFile(const char* name, const QByteArray& bytes) {
    QFile f(Target(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  bool Saw(Kind kind, std::int64_t value) const {
    for (const app::DriverProgress& p : progress)
      if (p.kind == kind && p.value == value) return true;
    return false;
  }
  // The item ended with its record reset and its display cleared last.
  void ExpectEnded() const {
    EXPECT_FALSE(driver.CurrentDownload.InProgress);
    EXPECT_TRUE(driver.CurrentDownload.Url.isEmpty());
    EXPECT_EQ(driver.CurrentDownload.ElapsedSeconds, 0);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().kind, Kind::Cleared);
  }

  QTemporaryDir dir;
  PlainSettings settings;
  app::DownloadDriver driver{settings};
  ScriptedServer server;
  ScriptedFtpServer ftpServer;
  std::vector<Outcome> outcomes;
  std::vector<bool> finished;
  std::vector<app::DriverProgress> progress;
  QStringList programRuns;
  std::function<void()> duringTransfer;  // run once, at the first block of the file
};

TEST_F(DownloadDriverTest, HttpFetchesANewFileAndTellsEveryStep) {
  const QByteArray body = Body(3000);
  server.AddConnection(Answer(HttpResponse(200, "OK", body)));
  settings.runProgram = true;
  Download(HttpUrl("/new.bin"));

  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].url, HttpUrl("/new.bin"));
  EXPECT_EQ(outcomes[0].text, QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(outcomes[0].localFile, QFile::encodeName(Target("new.bin")));
  EXPECT_EQ(ReadFile("new.bin"), body);
  EXPECT_EQ(finished, std::vector<bool>{true});
  EXPECT_EQ(programRuns, QStringList{Target("new.bin")});
  EXPECT_TRUE(Saw(Kind::TransferStarted, 0));
  EXPECT_TRUE(Saw(Kind::SizeKnown, 3000));
  EXPECT_TRUE(Saw(Kind::Received, 3000));
  EXPECT_EQ(driver.CurrentDownload.ExpectedSize, 3000);
  ExpectEnded();
}

TEST_F(DownloadDriverTest, HttpResumesAPartWithA206) {
  const QByteArray body = Body(5000);
  WriteFile("r.bin", body.left(1000));
  server.AddConnection(Answer(HttpResponse(200, "OK", QByteArray(), {"Content-Length: 5000"}, false)));
  server.AddConnection(
      Answer(HttpResponse(206, "Partial Content", body.mid(1000), {"Content-Range: bytes 1000-4999/5000"})));
  settings.resume = true;
  Download(HttpUrl("/r.bin"));

  EXPECT_TRUE(server.Received(0).startsWith("HEAD /r.bin HTTP/1.0\r\n")) << server.Received(0).constData();
  EXPECT_TRUE(server.Received(1).contains("\r\nRange: bytes=1000-\r\n")) << server.Received(1).constData();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, QByteArray("206 - Resumed successfully"));
  EXPECT_EQ(ReadFile("r.bin"), body);
  EXPECT_TRUE(Saw(Kind::SizeKnown, 5000));
  EXPECT_TRUE(Saw(Kind::Received, 5000));  // counted from the part on disk
  EXPECT_EQ(finished, std::vector<bool>{true});
  ExpectEnded();
}

// A 206 whose range does not continue the part is refused, the part intact.
TEST_F(DownloadDriverTest, HttpRefusesA206ForTheWrongRange) {
  const QByteArray body = Body(5000);
  WriteFile("r.bin", body.left(1000));
  server.AddConnection(Answer(HttpResponse(200, "OK", QByteArray(), {"Content-Length: 5000"}, false)));
  server.AddConnection(
      Answer(HttpResponse(206, "Partial Content", body.mid(0, 4000), {"Content-Range: bytes 0-3999/5000"})));
  settings.resume = true;
  Download(HttpUrl("/r.bin"));

  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].text.startsWith("Failed: 206 wrong range")) << outcomes[0].text.constData();
  EXPECT_TRUE(outcomes[0].localFile.isEmpty());
  EXPECT_EQ(ReadFile("r.bin"), body.left(1000));
  ExpectEnded();
}

TEST_F(DownloadDriverTest, FailuresAreRecordedAndTheEntryLeaves) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    QByteArray path;
    QByteArray text;
  };
  const std::vector<Case> cases = {
      {"404", [this] { server.AddConnection(Answer(HttpResponse(404, "Not Found", "gone"))); },
       "/missing.bin", "Failed: 404 Not Found"},
      {"no directory", [this] { settings.directory = Target("nowhere"); }, "/a.bin",
       "Default download directory does not exist!"},
      {"socks without host", [this] { settings.proxies.socksOn = true; }, "/a.bin",
       "SOCKS proxy is on, but no SOCKS proxy host is set!"},
      {"save as cancelled", [this] { settings.askForTarget = true; }, "/a.bin", "Download cancelled..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings = PlainSettings{};
    settings.directory = dir.path() + QLatin1Char('/');
    outcomes.clear();
    finished.clear();
    progress.clear();
    c.arrange();
    Download(HttpUrl(c.path));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].text, c.text);
    EXPECT_EQ(finished, std::vector<bool>{true});
    EXPECT_FALSE(QFile::exists(Target(c.path.mid(1).constData())));
    ExpectEnded();
  }
}

// Settings are read when the driver needs them: a change made during the
// transfer counts for what is read after it.
TEST_F(DownloadDriverTest, ASettingChangedDuringTheTransferCountsWhenItIsRead) {
  server.AddConnection({ScriptStep::ExpectHead(),
                        ScriptStep::SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + Body(1000)),
                        ScriptStep::Sleep(200), ScriptStep::SendBytes(Body(2000).mid(1000)),
                        ScriptStep::CloseGracefully()});
  duringTransfer = [this] { settings.runProgram = true; };
  Download(HttpUrl("/late.bin"));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(programRuns, QStringList{Target("late.bin")});
}

// Stop during an HTTP transfer: the request is aborted, the entry stays at the
// head and what arrived stays for a resume.
TEST_F(DownloadDriverTest, StopDuringAnHttpTransferKeepsTheEntryAndThePart) {
  server.AddConnection({ScriptStep::ExpectHead(),
                        ScriptStep::SendBytes("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + Body(1000)),
                        ScriptStep::Sleep(2000), ScriptStep::CloseGracefully()});
  bool endedHere = true;
  duringTransfer = [this, &endedHere] { endedHere = driver.InterruptCurrentItem(); };
  Download(HttpUrl("/stop.bin"));

  EXPECT_FALSE(endedHere);  // the driver ends it as the request returns
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, QByteArray("Failed: 404 Connection aborted on request"));
  EXPECT_EQ(finished, std::vector<bool>{false});
  EXPECT_EQ(ReadFile("stop.bin"), Body(1000));
  ExpectEnded();
}

TEST_F(DownloadDriverTest, FtpFetchesANewFileThenResumesAPart) {
  const QByteArray data = Body(9000);
  ftpServer.AddConnection(SizeSession(data.size()));
  ftpServer.AddConnection(PassiveGetSession(data));
  Download(FtpUrl("/f.bin"));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, QByteArray("Downloaded successfully"));
  EXPECT_EQ(outcomes[0].localFile, QFile::encodeName(Target("f.bin")));
  EXPECT_EQ(ReadFile("f.bin"), data);
  EXPECT_EQ(finished, std::vector<bool>{true});
  EXPECT_TRUE(Saw(Kind::SizeKnown, 9000));
  EXPECT_TRUE(Saw(Kind::Received, 9000));
  EXPECT_EQ(ftpServer.Commands(0)[0], QByteArray("USER anonymous"));
  EXPECT_EQ(ftpServer.Commands(0)[1], QByteArray("PASS guest@"));
  ExpectEnded();

  WriteFile("f.bin", data.left(4000));
  ftpServer.AddConnection(SizeSession(data.size()));
  ftpServer.AddConnection(PassiveGetSession(data.mid(4000), "350 Restarting at 4000"));
  settings.resume = true;
  outcomes.clear();
  Download(FtpUrl("/f.bin"));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, QByteArray("Downloaded successfully"));
  EXPECT_EQ(ReadFile("f.bin"), data);
  const std::vector<QByteArray> get = ftpServer.Commands(3);
  EXPECT_NE(std::find(get.begin(), get.end(), QByteArray("REST 4000")), get.end());
  EXPECT_TRUE(driver.CurrentDownload.Resuming);
  EXPECT_EQ(driver.CurrentDownload.ResumeOffset, 4000);
}

// Stop during an FTP transfer ends the item at once: the abort returns with the
// client idle, the cancel is recorded, and the hand-over is the caller's.
TEST_F(DownloadDriverTest, StopDuringAnFtpTransferEndsTheItemHere) {
  const QByteArray data = Body(9000);
  ftpServer.AddConnection(SizeSession(data.size()));
  ftpServer.AddConnection(PassiveGetSession(data));
  bool endedHere = false;
  bool idleAfterStop = false;
  duringTransfer = [this, &endedHere, &idleAfterStop] {
    endedHere = driver.InterruptCurrentItem();
    idleAfterStop = driver.FTP->State() == ftp::TFtpState::ftpStateReady;
  };
  Download(FtpUrl("/s.bin"));

  EXPECT_TRUE(endedHere);
  EXPECT_TRUE(idleAfterStop);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, QByteArray(app::kFtpCancelledText));
  EXPECT_TRUE(finished.empty());
  EXPECT_FALSE(driver.CurrentDownload.InProgress);
  EXPECT_EQ(progress.back().kind, Kind::Cleared);
}

}  // namespace

namespace {

// A relocation chain to the entry's site, off it and back: the Referer and
// cookies go only to the entry's site; the suggested name names the file.
TEST_F(DownloadDriverTest, AnEntrysRefererAndCookiesGoToItsSiteOnlyAndItsSuggestedNameIsTaken) {
  const QByteArray port = QByteArray::number(server.Port());
  server.AddConnection(Answer("HTTP/1.0 302 Found\r\nLocation: http://localhost:" + port + "/b\r\n\r\n"));
  server.AddConnection(Answer("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" + port + "/c\r\n\r\n"));
  server.AddConnection(Answer(HttpResponse(200, "OK", Body(100))));
  driver.CurrentDownload.Extras = {"http://127.0.0.1/page.html", "session=s3; t=1", "Suggested name.iso"};
  Download(HttpUrl("/get?id=7"));

  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(ReadFile("Suggested name.iso"), Body(100));
  const QByteArray extrasLines = "Referer: http://127.0.0.1/page.html\r\n";
  for (int i : {0, 2}) {
    EXPECT_TRUE(server.Received(i).contains(extrasLines)) << i;
    EXPECT_TRUE(server.Received(i).contains("\r\nCookie: session=s3; t=1\r\n")) << i;
  }
  EXPECT_FALSE(server.Received(1).contains("Referer:"));
  EXPECT_FALSE(server.Received(1).contains("Cookie:"));
  EXPECT_TRUE(driver.CurrentDownload.Extras == app::RequestExtras());

  // The next entry, without extras, sends none.
  server.AddConnection(Answer(HttpResponse(200, "OK", Body(10))));
  Download(HttpUrl("/plain.bin"));
  EXPECT_FALSE(server.Received(3).contains("Cookie:"));
  EXPECT_FALSE(server.Received(3).contains("Referer:"));
  EXPECT_EQ(ReadFile("plain.bin"), Body(10));
}

TEST(RequestExtras, SameSiteIsTheSameHostWithoutAStepDownToPlainHttp) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"http://h.example/a", "http://h.example:8080/b", true},
      {"http://h.example/a", "https://H.EXAMPLE/b", true},
      {"https://h.example/a", "https://h.example:444/b", true},
      {"https://h.example/a", "http://h.example/b", false},
      {"http://h.example/a", "http://dl.h.example/b", false},
      {"http://h.example/a", "http://example/b", false},
      {"http://user:pw@h.example/a", "http://h.example/b", true},
      {"http://h.example/a", "ftp://h.example/b", false},
      {"ftp://h.example/a", "ftp://h.example/b", false},
      {"http://[::1]:81/a", "http://[::1]/b", true},
  };
  for (const auto& [url, target, expected] : cases)
    EXPECT_EQ(app::SameSite(url, target), expected) << url << " " << target;
}

TEST(RequestExtras, ASuggestedNameIsTakenOnlyWhereTheTargetNameRulesAcceptIt) {
  const std::pair<QByteArray, QByteArray> cases[] = {
      {"report 2024.pdf", "report 2024.pdf"}, {"", "from-url.bin"},   {"../escape.bin", "from-url.bin"},
      {"sub/name.bin", "from-url.bin"},       {"..", "from-url.bin"}, {".", "from-url.bin"},
      {"tab\there", "from-url.bin"},          {".hidden", ".hidden"},
  };
  for (const auto& [suggested, expected] : cases)
    EXPECT_EQ(app::TargetNameFor({{}, {}, suggested}, "from-url.bin"), expected) << suggested.constData();
}

}  // namespace
