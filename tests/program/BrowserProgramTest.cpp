// The extension in a real browser: Debian's Chromium, headless, with the
// extension loaded unpacked and the host manifest in its own profile, driven
// over WebDriver (drive_chromium.py) against a loopback nginx, handing links
// to a Vextoro that runs offscreen.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <functional>

#include "app/startup/BrowserLink.h"
#include "app/store/HistoryFile.h"
#include "platform/MessageWait.h"
#include "tests/program/ProgramRun.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/TestFiles.h"

namespace {

using programtest::kProgram;
using testsupport::NginxFixture;
using testsupport::ReadFile;
using testsupport::WriteFile;

const QString kDriver = QStringLiteral(VEXTORO_SOURCE_DIR "/tests/program/drive_chromium.py");
const QString kExtension = QStringLiteral(VEXTORO_BINARY_DIR "/browser/chromium");
constexpr std::int64_t kFileSize = 3 * 1024 * 1024 + 17;

// Polls `done` every 100 ms on the platform tick clock and returns false only once the deadline
// has passed. `done` runs at least once, even with a timeout of 0.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 60000) {
  const std::int64_t deadline = platform::TickCountMs() + timeoutMs;
  while (!done()) {
    if (platform::TickCountMs() > deadline) return false;
    // Sleeps without handling events, so every condition given here reads files that other
    // processes write.
    QThread::msleep(100);
  }
  return true;
}

class Chromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One nginx serves the whole suite: it is made before the first test and deleted after the
    // last.
    nginx = new NginxFixture;
    // Every request with its cookies, Referer and agent; the file only for
    // whoever brings the page's cookie.
    nginx->AddHttpDirective("log_format browser '$request_uri|$http_cookie|$http_referer|$http_user_agent';");
    // Each request becomes one log line of four '|'-separated fields: URI, Cookie, Referer and
    // agent. Requests splits these lines apart, and nginx writes '-' for a header that was not
    // sent.
    nginx->AddLocation("access_log " + nginx->Prefix().toUtf8() + "/logs/browser.log browser;");
    nginx->AddLocation(
        "location = /page.html { default_type text/html; add_header Set-Cookie \"session=s3cret; Path=/\"; "
        "}");
    // A /files/ request without the session cookie gets 403, so a whole big.bin proves that the
    // cookie was sent.
    nginx->AddLocation("location /files/ { if ($http_cookie !~ \"session=s3cret\") { return 403; } }");
    nginx->CreateFile(QStringLiteral("files/big.bin"), kFileSize);
    nginx->CreateFile(QStringLiteral("files/linked.bin"), 4096);
    nginx->Start();
  }
  static void TearDownTestSuite() {
    delete nginx;
    nginx = nullptr;
  }

  void SetUp() override {
    if (!QFileInfo(QStringLiteral("/usr/bin/chromedriver")).isExecutable() ||
        !QFileInfo(QStringLiteral("/usr/lib/chromium/chromium")).isExecutable())
      GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/setup installs them)";
    // SetUpTestSuite ignores the result of Start, so a failed start fails each test here with
    // nginx's error.
    ASSERT_TRUE(nginx->Running()) << nginx->Error().toStdString();
    programtest::MakeProgramHome(dir.path());
    QDir(dir.path()).mkpath(QStringLiteral("profile/chromium/NativeMessagingHosts"));
    // The host manifest in the profile's own folder, naming the built program.
    const QJsonObject manifest{{QStringLiteral("name"), QLatin1String(app::kNativeHostName)},
                               {QStringLiteral("description"), QStringLiteral("Vextoro")},
                               {QStringLiteral("path"), kProgram},
                               {QStringLiteral("type"), QStringLiteral("stdio")},
                               {QStringLiteral("allowed_origins"),
                                QJsonArray{QStringLiteral("chrome-extension://") +
                                           QLatin1String(app::kChromiumExtensionId) + QLatin1Char('/')}}};
    WriteFile(Path("profile/chromium/NativeMessagingHosts/") + QLatin1String(app::kNativeHostName) +
                  QStringLiteral(".json"),
              QJsonDocument(manifest).toJson());
    // The id "big" is the element the driver's click action names; the `download` attribute makes
    // the click a browser download.
    WriteFile(
        nginx->DocRoot() + QStringLiteral("/page.html"),
        "<!DOCTYPE html><html><body><a id=\"big\" href=\"/files/big.bin\" download>big</a></body></html>");
  }
  void TearDown() override {
    // Sends SIGTERM first so the program can end by itself, and kills it only if it has not exited
    // within 30 s.
    if (vextoro.state() != QProcess::NotRunning) {
      ::kill(static_cast<pid_t>(vextoro.processId()), SIGTERM);
      if (!vextoro.waitForFinished(30000)) vextoro.kill();
    }
  }

  QString Path(const char* relative) const { return dir.filePath(QLatin1String(relative)); }

  QProcessEnvironment Environment() const { return programtest::ProgramHomeEnvironment(dir.path()); }

  // Vextoro running offscreen, saving into dl/ without asking.
  void StartVextoro() {
    // Removes PopUpDialog so that its return to the ini shows that the started program has written
    // its settings.
    QSettings(Path("config/qmv/Vextoro.ini"), QSettings::IniFormat).remove(QStringLiteral("PopUpDialog"));
    vextoro.setProcessEnvironment(Environment());
    vextoro.start(kProgram, {QStringLiteral("--DISABLE_SAVE_DIALOG"),
                             QStringLiteral("--DEFAULT_DIR:") + Path("dl") + QLatin1Char('/')});
    ASSERT_TRUE(vextoro.waitForStarted(10000));
    // The browser is driven only after that key is back.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(Path("config/qmv/Vextoro.ini")).contains("PopUpDialog"); }));
  }

  // Runs the browser through `actions`; what the driver printed.
  QByteArray Browse(const QStringList& actions) {
    QProcess driver;
    driver.setProcessEnvironment(Environment());
    driver.setProcessChannelMode(QProcess::MergedChannels);
    // The driver gets the script, the unpacked extension, the profile folder, then the actions in
    // order.
    driver.start(QStringLiteral("python3"), QStringList{kDriver, kExtension, Path("profile")} + actions);
    // Allows up to four minutes, then kills the driver and waits for it so that no process
    // outlives the test.
    if (!driver.waitForFinished(240000)) {
      driver.kill();
      driver.waitForFinished();
    }
    // With merged channels, the driver's stderr is part of the output printed when an expectation
    // fails.
    const QByteArray output = driver.readAll();
    EXPECT_EQ(driver.exitCode(), 0) << output.constData();
    return output;
  }

  // The requests nginx saw for `path`: cookies, Referer and agent of each.
  QList<QList<QByteArray>> Requests(const QByteArray& path) const {
    QList<QList<QByteArray>> requests;
    for (const QByteArray& line :
         ReadFile(nginx->Prefix() + QStringLiteral("/logs/browser.log")).split('\n')) {
      const QList<QByteArray> fields = line.split('|');
      // Drops lines that do not have exactly four fields, such as the trailing empty one. It also
      // drops the URI, so 0 is the cookie, 1 the Referer and 2 the agent.
      if (fields.size() == 4 && fields[0] == path) requests << fields.mid(1);
    }
    return requests;
  }
  QList<QList<QByteArray>> VextoroRequests(const QByteArray& path) const {
    QList<QList<QByteArray>> ours;
    for (const QList<QByteArray>& request : Requests(path))
      if (request[2].startsWith("Vextoro/")) ours << request;
    return ours;
  }

  static NginxFixture* nginx;
  QTemporaryDir dir;
  QProcess vextoro;
};

NginxFixture* Chromium::nginx = nullptr;

TEST_F(Chromium, ATakenOverDownloadComesWithItsPageAndCookieAndArrivesWhole) {
  StartVextoro();
  const QByteArray page = nginx->Url("/page.html");
  const QByteArray output =
      Browse({QStringLiteral("take-over"), QStringLiteral("click"), QString::fromUtf8(page),
              QStringLiteral("big"), QStringLiteral("wait-download-gone")});
  ASSERT_TRUE(output.contains("ok wait-download-gone")) << output.constData();

  // Queued with the page as Referer and the page's cookie, and run at once.
  EXPECT_TRUE(WaitFor([&] {
    // Both must hold: the full size on disk and the queue file emptied once the item has run.
    return QFileInfo(Path("dl/big.bin")).size() == kFileSize &&
           ReadFile(Path("data/Vextoro.queue")).isEmpty();
  }));
  EXPECT_EQ(ReadFile(Path("dl/big.bin")), NginxFixture::Pattern(0, kFileSize));
  const QList<QList<QByteArray>> ours = VextoroRequests("/files/big.bin");
  ASSERT_FALSE(ours.isEmpty());
  // Every request from the program, not just the first, has to carry the page's cookie and the
  // page as Referer.
  for (const QList<QByteArray>& request : ours) {
    EXPECT_EQ(request[0], QByteArray("session=s3cret"));
    EXPECT_EQ(request[1], page);
  }
  // The browser kept no download of its own.
  EXPECT_FALSE(QFileInfo::exists(Path("home/Downloads/big.bin")));
  const app::HistoryDecodeResult history = app::DecodeHistory(ReadFile(Path("data/Vextoro.history")));
  ASSERT_EQ(history.rows.size(), 1);
  EXPECT_EQ(history.rows[0].caption, nginx->Url("/files/big.bin"));
  EXPECT_EQ(history.rows[0].subItems.value(0), QByteArray("200 - Downloaded successfully"));
  // The cookie value reaches the server but is not written into the history file.
  EXPECT_FALSE(ReadFile(Path("data/Vextoro.history")).contains("s3cret"));
}

TEST_F(Chromium, TheLinkMenuHandsTheLinkWithItsPageButNoCookie) {
  StartVextoro();
  const QByteArray page = nginx->Url("/page.html");
  const QByteArray link = nginx->Url("/files/linked.bin");
  const QByteArray output =
      Browse({QStringLiteral("menu"), QString::fromUtf8(link), QString::fromUtf8(page)});
  ASSERT_TRUE(output.contains("ok menu")) << output.constData();
  // The server wants the cookie, which a link from the menu does not bring.
  EXPECT_TRUE(
      WaitFor([&] { return app::DecodeHistory(ReadFile(Path("data/Vextoro.history"))).rows.size() == 1; }));
  const QList<QList<QByteArray>> ours = VextoroRequests("/files/linked.bin");
  ASSERT_EQ(ours.size(), 1);
  // '-' is what nginx logs for an absent Cookie header.
  EXPECT_EQ(ours[0][0], QByteArray("-"));
  EXPECT_EQ(ours[0][1], page);
  // The 403 comes from the /files/ rule, since no cookie was sent.
  EXPECT_TRUE(
      app::DecodeHistory(ReadFile(Path("data/Vextoro.history"))).rows[0].subItems.value(0).contains("403"));
}

}  // namespace
