// The command-line switches as the window applies them after its first paint.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QSpinBox>

#include <sys/stat.h>

#include "platform/ClipboardMonitor.h"
#include "tests/app/window/DriverFixture.h"
#include "tests/support/EventPump.h"

namespace drivertest {
namespace {

// Run builds a window with the given arguments and applies them at once through
// ProcessCommandLine, without waiting for a first paint.
class CommandLineRun : public DriverFixture {
 protected:
  app::TForm1& Run(const QStringList& arguments) {
    app::TForm1& f = Create(arguments);
    f.ProcessCommandLine();
    return f;
  }
};

TEST_F(CommandLineRun, SwitchesStoreTheirSettingAndSetTheirBox) {
  // argument: the switch as typed, in mixed case to show that matching ignores case. setting: the
  // stored name. box: the check box that must follow it. on: the value the switch sets.
  struct Case {
    const char* argument;
    const char* setting;
    const char* box;
    bool on;
  };
  // Shutdown is turned off here only by the spelling DISBALE; the misspelt-switch test below
  // expects the DISABLE spelling to change nothing.
  const Case cases[] = {
      {"--DISABLE_SAVE_DIALOG", "PopUpDialog", "AutoStartChkBx", false},
      {"--enable_save_dialog", "PopUpDialog", "AutoStartChkBx", true},
      {"--ENABLE_RESUME", "AutoResume", "ResumeChkBx", true},
      {"--Disable_Resume", "AutoResume", "ResumeChkBx", false},
      {"--ENABLE_CLIPMON", "ClpMon", "ClpMonChkBx", true},
      {"--DISABLE_CLIPMON", "ClpMon", "ClpMonChkBx", false},
      {"--ENABLE_EXIT_WHEN_DONE", "AutoExit", "ExitWhenDoneChkBx", true},
      {"--DISABLE_EXIT_WHEN_DONE", "AutoExit", "ExitWhenDoneChkBx", false},
      {"--ENABLE_SHUTDOWN_WHEN_DONE", "ShutDown", "ShutDownChkBx", true},
      {"--DISBALE_SHUTDOWN_WHEN_DONE", "ShutDown", "ShutDownChkBx", false},
      {"--ENABLE_EXIT_DIALOG", "AskClose", "AskCloseChkBx", true},
      {"--DISABLE_EXIT_DIALOG", "AskClose", "AskCloseChkBx", false},
      {"--ENABLE_HTTP_PROXY", "HTTPProxy", "HTTPProxyChkBx", true},
      {"--DISABLE_HTTP_PROXY", "HTTPProxy", "HTTPProxyChkBx", false},
      {"--ENABLE_FTP_PROXY", "FTPProxy", "FTPProxyChkBx", true},
      {"--DISABLE_FTP_PROXY", "FTPProxy", "FTPProxyChkBx", false},
      {"--ENABLE_HTTPS", "HTTPS", "HttpsChkBx", true},
      {"--disable_https", "HTTPS", "HttpsChkBx", false},
      {"--ENABLE_FTP_PASSIVE", "FTPPassive", "FTPPassiveChkBx", true},
      {"--Disable_Ftp_Passive", "FTPPassive", "FTPPassiveChkBx", false},
      {"--ENABLE_SOCKS_PROXY", "SocksProxy", "SocksProxyChkBx", true},
      {"--Disable_Socks_Proxy", "SocksProxy", "SocksProxyChkBx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    // Storing the opposite value first shows that the switch writes both the setting and the box,
    // rather than leaving a default that happens to match.
    Set(c.setting, c.on ? QStringLiteral("False") : QStringLiteral("True"));  // the opposite first
    app::TForm1& f = Run({QLatin1String(c.argument)});
    EXPECT_EQ(Setting(c.setting), c.on ? QStringLiteral("True") : QStringLiteral("False"));
    EXPECT_EQ(Box(c.box)->isChecked(), c.on);
    // The clipboard switches also start or stop the monitor at once.
    if (QLatin1String(c.setting) == QLatin1String("ClpMon")) {
      EXPECT_EQ(f.ClipboardMonitor()->Monitoring(), c.on);
    }
  }
}

TEST_F(CommandLineRun, MisspeltAndUnknownArgumentsAreIgnoredAndTheLastSwitchWins) {
  // Each starting value is one that a wrongly accepted switch would change.
  Set("ShutDown", QStringLiteral("True"));
  Set("AutoResume", QStringLiteral("False"));
  // Among the resume switches the last one, ENABLE, wins. --DEFAULT_DIR without a colon and the
  // single-dash switch are ignored, --DISABLE_SHUTDOWN_WHEN_DONE changes nothing, and --minimize
  // minimizes the window.
  app::TForm1& f =
      Run({QStringLiteral("--DISABLE_SHUTDOWN_WHEN_DONE"), QStringLiteral("http://127.0.0.1/a.bin"),
           QStringLiteral("--ENABLE_RESUME"), QStringLiteral("--DISABLE_RESUME"),
           QStringLiteral("--ENABLE_RESUME"), QStringLiteral("--DEFAULT_DIR"),
           QStringLiteral("-ENABLE_EXIT_DIALOG"), QStringLiteral("--minimize")});
  EXPECT_EQ(Setting("ShutDown"), QStringLiteral("True"));
  EXPECT_TRUE(Box("ShutDownChkBx")->isChecked());
  EXPECT_EQ(Setting("AutoResume"), QStringLiteral("True"));
  // A bare URL is queued; a misspelt switch is no URL.
  EXPECT_EQ(f.QueueEntries(), QList<QByteArray>{"http://127.0.0.1/a.bin"});
  // --DEFAULT_DIR with no colon leaves the edit at the fixture's download directory.
  EXPECT_EQ(Edit("DefaultSaveEdit")->text(), DownloadDir());
  EXPECT_FALSE(Box("AskCloseChkBx")->isChecked());
  EXPECT_TRUE(f.windowState() & Qt::WindowMinimized);
  // Unknown arguments raise no dialog.
  EXPECT_TRUE(dialogs.log.empty());
}

TEST_F(CommandLineRun, ValueSwitchesFillTheirEditsAndStoreThem) {
  // Each value is everything after the first colon, kept as typed. Case, spaces, a non-numeric
  // port and a colon inside the password all survive.
  app::TForm1& f =
      Run({QStringLiteral("--default_dir:/srv/My Files/"), QStringLiteral("--HTTP_PROXY_HOST:Proxy.Local"),
           QStringLiteral("--HTTP_PROXY_PORT:80a"), QStringLiteral("--HTTP_PROXY_USER:Me"),
           QStringLiteral("--HTTP_PROXY_PASS:Se:cret"), QStringLiteral("--FTP_PROXY_HOST:Ftp.Local"),
           QStringLiteral("--FTP_PROXY_PORT:2121")});
  const std::pair<const char*, const char*> expected[] = {
      {"DefaultSaveEdit", "/srv/My Files/"}, {"HTTPProxyHostEdit", "Proxy.Local"},
      {"HTTPProxyPortEdit", "80a"},          {"HTTPProxyUserEdit", "Me"},
      {"HTTPProxyPassEdit", "Se:cret"},      {"FTPProxyHostEdit", "Ftp.Local"},
      {"FTPProxyPortEdit", "2121"},
  };
  for (const auto& [edit, text] : expected) EXPECT_EQ(Edit(edit)->text(), QLatin1String(text)) << edit;
  EXPECT_EQ(Setting("DefaultDL"), QStringLiteral("/srv/My Files/"));
  // The directory switch also sets where the save-as dialog starts.
  EXPECT_EQ(f.SaveAsInitialDir(), QStringLiteral("/srv/My Files/"));
  EXPECT_EQ(Setting("HPHost"), QStringLiteral("Proxy.Local"));
  EXPECT_EQ(Setting("HPPort"), QStringLiteral("80a"));
  EXPECT_EQ(Setting("HPUser"), QStringLiteral("Me"));
  EXPECT_EQ(Setting("FTPPHost"), QStringLiteral("Ftp.Local"));
  EXPECT_EQ(Setting("FTPPPort"), QStringLiteral("2121"));
  // The password is stored only in its protected form.
  EXPECT_FALSE(Setting("HPPass").contains(QStringLiteral("Se:cret")));
  // Reading back through the window's own unprotect shows that the stored value seals exactly this
  // password.
  EXPECT_EQ(f.UnprotectProxyPassword(Setting("HPPass")), QStringLiteral("Se:cret"));

  // An empty value empties the directory.
  app::TForm1& g = Run({QStringLiteral("--DEFAULT_DIR:")});
  // Unlike --DEFAULT_DIR with no colon, an empty value after the colon clears the edit, the
  // setting and the save-as start alike.
  EXPECT_EQ(Edit("DefaultSaveEdit")->text(), QString());
  EXPECT_EQ(Setting("DefaultDL"), QString());
  EXPECT_EQ(g.SaveAsInitialDir(), QString());
}

TEST_F(CommandLineRun, SocksValueSwitchesFillTheirControlsAndStoreThemAtOnce) {
  // Levels are matched ignoring case and shown in the box's own spelling, so 4a becomes 4A.
  app::TForm1& f =
      Run({QStringLiteral("--socks_proxy_host:Socks.Local"), QStringLiteral("--SOCKS_PROXY_PORT:1081"),
           QStringLiteral("--SOCKS_PROXY_LEVEL:4a"), QStringLiteral("--SOCKS_PROXY_USER:Bob"),
           QStringLiteral("--SOCKS_PROXY_PASS:S0cks:pw")});
  EXPECT_EQ(Edit("SocksProxyHostEdit")->text(), QStringLiteral("Socks.Local"));
  EXPECT_EQ(Get<QComboBox>("SocksProxyLevelBox")->currentText(), QStringLiteral("4A"));
  EXPECT_EQ(Edit("SocksProxyPassEdit")->text(), QStringLiteral("S0cks:pw"));
  // The value switches store their settings at once, with no separate save.
  const std::pair<const char*, const char*> stored[] = {
      {"SPHost", "Socks.Local"}, {"SPPort", "1081"}, {"SPLevel", "4A"}, {"SPUser", "Bob"}};
  for (const auto& [name, value] : stored) EXPECT_EQ(Setting(name), QLatin1String(value)) << name;
  EXPECT_FALSE(Setting("SPPass").contains(QStringLiteral("S0cks")));
  EXPECT_EQ(f.UnprotectProxyPassword(Setting("SPPass")), QStringLiteral("S0cks:pw"));

  // The default level is stored too; a level that does not exist is said and ignored.
  Set("SPLevel", QStringLiteral("<none>"));
  // Create is used instead of Run so that stderr can be captured around ProcessCommandLine alone.
  app::TForm1& g = Create({QStringLiteral("--SOCKS_PROXY_LEVEL:5"), QStringLiteral("--SOCKS_PROXY_LEVEL:6")});
  testing::internal::CaptureStderr();
  g.ProcessCommandLine();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Setting("SPLevel"), QStringLiteral("5"));
  EXPECT_EQ(Get<QComboBox>("SocksProxyLevelBox")->currentText(), QStringLiteral("5"));
  // Only the invalid 6 is reported, on one line, and the box keeps the 5 from the switch before
  // it.
  EXPECT_EQ(err, "vextoro: --SOCKS_PROXY_LEVEL: \"6\" is not 4, 4A or 5; ignored\n");
}

TEST_F(CommandLineRun, ConnectionsSwitchSetsTheBoxAndStoresAtOnce) {
  app::TForm1& f = Run({QStringLiteral("--CONNECTIONS:8")});
  EXPECT_EQ(Get<QSpinBox>("ConnectionsSpin")->value(), 8);
  EXPECT_EQ(Setting("Connections"), QStringLiteral("8"));
  EXPECT_EQ(f.Connections(), 8);

  // A count out of range or no number at all is said and ignored.
  app::TForm1& g = Create({QStringLiteral("--CONNECTIONS:17"), QStringLiteral("--CONNECTIONS:x"),
                           QStringLiteral("--CONNECTIONS:0")});
  testing::internal::CaptureStderr();
  g.ProcessCommandLine();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Setting("Connections"), QStringLiteral("8"));
  EXPECT_EQ(g.Connections(), 8);
  EXPECT_EQ(err,
            "vextoro: --CONNECTIONS: \"17\" is not a number from 1 to 16; ignored\n"
            "vextoro: --CONNECTIONS: \"x\" is not a number from 1 to 16; ignored\n"
            "vextoro: --CONNECTIONS: \"0\" is not a number from 1 to 16; ignored\n");
}

TEST_F(CommandLineRun, LoadAndStartTakeEffectInCommandLineOrder) {
  const QString list = dir.filePath(QStringLiteral("list.txt"));
  // Both URLs end in a slash, so each ends with URL contains no file! without reaching any server.
  WriteFile(list, "# two URLs that fail at once\nhttp://127.0.0.1:1/\n\nhttp://127.0.0.1:1/d/\n");
  const QString load = QStringLiteral("--LOAD_QUEUE_FILE:") + list;
  const QString missing = QStringLiteral("--LOAD_QUEUE_FILE:") + dir.filePath(QStringLiteral("none.txt"));

  // Start before the list is loaded: nothing runs.
  app::TForm1& f = Run({missing, QStringLiteral("--START_QUEUE"), load});
  EXPECT_EQ(f.QueueEntries(), (QList<QByteArray>{"http://127.0.0.1:1/", "http://127.0.0.1:1/d/"}));
  EXPECT_TRUE(f.HistoryRows().isEmpty());
  EXPECT_TRUE(dialogs.log.empty());  // the missing file is ignored silently

  // Start after it: the run goes through the list before later switches apply.
  app::TForm1& g = Run({load, QStringLiteral("--START_QUEUE"), QStringLiteral("--ENABLE_RESUME")});
  EXPECT_EQ(g.QueueCount(), 0);
  EXPECT_EQ(Status("http://127.0.0.1:1/"), QByteArray("URL contains no file!"));
  EXPECT_EQ(Status("http://127.0.0.1:1/d/"), QByteArray("URL contains no file!"));
  EXPECT_TRUE(Box("ResumeChkBx")->isChecked());

  // With no usable directory the start is refused with its message.
  Run({QStringLiteral("--DEFAULT_DIR:"), load, QStringLiteral("--START_QUEUE")});
  EXPECT_EQ(dialogs.LastEntry(), QStringLiteral("Information: No default download directory!"));
}

TEST_F(CommandLineRun, AListThatCannotBeReadIsSaidOnStderrAndTheSwitchesAfterItApply) {
  const QString list = dir.filePath(QStringLiteral("list.txt"));
  WriteFile(list, "http://127.0.0.1:1/a\n");
  const QString fifo = dir.filePath(QStringLiteral("fifo"));
  // The test only finishes if the loader refuses the pipe without a blocking open.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);  // opening it would wait for a writer
  // A directory and a FIFO are the two unreadable paths, and each must give one stderr line in
  // argument order.
  const QString unreadable[] = {dir.path(), fifo};

  QStringList arguments;
  for (const QString& path : unreadable) arguments << QStringLiteral("--LOAD_QUEUE_FILE:") + path;
  arguments << QStringLiteral("--LOAD_QUEUE_FILE:") + list << QStringLiteral("--ENABLE_RESUME");
  app::TForm1& f = Create(arguments);
  testing::internal::CaptureStderr();
  f.ProcessCommandLine();
  const QString err = QString::fromStdString(testing::internal::GetCapturedStderr());

  // Read failures go to stderr only, never to a dialog, and the readable list and the later switch
  // still apply.
  EXPECT_TRUE(dialogs.log.empty()) << dialogs.LastEntry().toStdString();
  EXPECT_EQ(f.QueueEntries(), QList<QByteArray>{"http://127.0.0.1:1/a"});
  EXPECT_TRUE(Box("ResumeChkBx")->isChecked());
  // SkipEmptyParts drops the empty piece after the final newline.
  const QStringList lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2) << err.toStdString();
  for (int i = 0; i < 2; ++i) {
    // Only the start of each line is fixed here, naming the switch and the path.
    EXPECT_TRUE(
        lines[i].startsWith(QStringLiteral("vextoro: --LOAD_QUEUE_FILE: cannot read ") + unreadable[i]))
        << lines[i].toStdString();
  }
}

TEST_F(CommandLineRun, OnlyTheFirstPaintHandlesTheCommandLine) {
  app::TForm1& f = Create({QStringLiteral("--ENABLE_RESUME")});
  // The first paint schedules the command line, which is applied once FirstPaintPending clears.
  f.FormPaint();
  ASSERT_TRUE(testsupport::PumpUntil([&] { return !f.FirstPaintPending(); }));
  EXPECT_TRUE(Box("ResumeChkBx")->isChecked());
  // After this, a later paint and a direct ProcessCommandLine call must not apply --ENABLE_RESUME
  // again, so the box stays off and the stored setting follows it.
  Box("ResumeChkBx")->setChecked(false);
  f.FormPaint();
  f.ProcessCommandLine();
  // Gives any queued event the chance to reapply the switch before the check.
  testsupport::PumpFor(50);
  EXPECT_FALSE(Box("ResumeChkBx")->isChecked());
  EXPECT_EQ(Setting("AutoResume"), QStringLiteral("False"));
}

TEST_F(CommandLineRun, UrlsAreQueuedInCommandLineOrderAmongTheSwitches) {
  const QString list = dir.filePath(QStringLiteral("list.txt"));
  WriteFile(list, "http://127.0.0.1:1/listed\n");
  // The repeated ftp URL and the blank argument are not queued, and the tab and newline around the
  // http URL are trimmed. The listed URL lands between the others in argument order.
  app::TForm1& f = Run({QStringLiteral("ftp://127.0.0.1:1/a"), QStringLiteral("--LOAD_QUEUE_FILE:") + list,
                        QStringLiteral("\thttp://127.0.0.1:1/b \n"), QStringLiteral("ftp://127.0.0.1:1/a"),
                        QStringLiteral("  ")});
  EXPECT_EQ(f.QueueEntries(),
            (QList<QByteArray>{"ftp://127.0.0.1:1/a", "http://127.0.0.1:1/listed", "http://127.0.0.1:1/b"}));
}

TEST_F(CommandLineRun, AHandedCommandLineWaitsForTheOwnAndNeverStopsARunningQueue) {
  const QString list = dir.filePath(QStringLiteral("list.txt"));
  WriteFile(list, "http://127.0.0.1:1/listed\n");
  app::TForm1& f = Create({QStringLiteral("http://127.0.0.1:1/own")});
  // Handed over before the first paint: applied after the own command line,
  // a relative list name taken in the sender's folder.
  f.ReceiveCommandLine({dir.path(), {QStringLiteral("--LOAD_QUEUE_FILE:list.txt")}});
  // Before the first paint, a handed command line is held, so nothing is queued yet.
  EXPECT_EQ(f.QueueCount(), 0);
  f.ProcessCommandLine();
  // The window's own URL comes before the handed list's URL.
  EXPECT_EQ(f.QueueEntries(), (QList<QByteArray>{"http://127.0.0.1:1/own", "http://127.0.0.1:1/listed"}));

  // During a run, a handed --START_QUEUE leaves the run going and the new URL
  // is downloaded by it.
  const QByteArray handed = Url("/handed.bin");
  bool handedDuringRun = false;
  // Called from within the run, the handed URL joins the running entry in the queue, making two.
  // --START_QUEUE neither stops nor restarts the run.
  DuringTransfer([&] {
    f.ReceiveCommandLine({dir.path(), {QString::fromLatin1(handed), QStringLiteral("--START_QUEUE")}});
    handedDuringRun = f.QueueCount() == 2;
  });
  // Two answers: one for the queued entry and one for the handed URL picked up by the same run.
  for (int i = 0; i < 2; ++i) server.AddConnection(Answer(HttpResponse(200, "OK", Body(10))));
  RunQueue({Url("/queued.bin")});
  EXPECT_TRUE(handedDuringRun);
  EXPECT_EQ(f.QueueCount(), 0);
  EXPECT_EQ(Status(handed), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(ReadFile(Target("handed.bin")), Body(10));
}

TEST_F(CommandLineRun, AHandedLinksExtrasAreKeptSealedThroughARestartAndGoWithItsEntry) {
  // A URL with a query, so the file name checked later must come from the handed extras, not the
  // path.
  const QByteArray url = Url("/get?id=3");
  app::TForm1& first = Run({});
  // Each hand-over pairs the URL with three extras. The later checks show the second set used as
  // Referer, as Cookie and as the file name.
  first.ReceiveCommandLine(
      {dir.path(), {QString::fromLatin1(url)}, {{QString::fromLatin1(url), {"x", "old=1", ""}}}});
  // Handed again, the browser's fresher extras take the place of the old ones.
  first.ReceiveCommandLine({dir.path(),
                            {QString::fromLatin1(url)},
                            {{QString::fromLatin1(url), {Url("/page"), "s=s3cret", "got.bin"}}}});
  // Handing the same URL twice queues it once.
  EXPECT_EQ(first.QueueEntries(), QList<QByteArray>{url});
  QString error;
  ASSERT_TRUE(first.SaveDataFiles(&error)) << error.toStdString();
  // The queue file holds only the URL and CR LF, and the extras go to their own file.
  EXPECT_EQ(ReadFile(DataFile("Vextoro.queue")), url + "\r\n");
  const QByteArray sealed = ReadFile(DataFile("Vextoro.extras"));
  EXPECT_TRUE(sealed.startsWith("vxs1:"));
  // Neither the raw file nor the Base64 payload after the five-byte prefix may hold any extra in
  // plain form.
  for (const QByteArray& secret : {QByteArray("s3cret"), QByteArray("/page"), QByteArray("got.bin")})
    EXPECT_FALSE(sealed.contains(secret) || QByteArray::fromBase64(sealed.mid(5)).contains(secret));
  // Masking out the owner read and write bits must leave nothing, so no group or other permission
  // is set.
  EXPECT_EQ(QFileInfo(DataFile("Vextoro.extras")).permissions() &
                ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
            QFile::Permissions());

  // Dropping the window and building a new one reads the queue and extras back from disk.
  form.reset();
  app::TForm1& second = Run({});
  server.AddConnection(Answer(HttpResponse(200, "OK", Body(10))));
  RunQueue({});
  // The new window's first request carries the cookie and referer, so the extras were unsealed and
  // kept with the right entry.
  EXPECT_TRUE(server.Received(0).contains("\r\nCookie: s=s3cret\r\n")) << server.Received(0).constData();
  EXPECT_TRUE(server.Received(0).contains("\r\nReferer: " + Url("/page") + "\r\n"));
  EXPECT_EQ(ReadFile(Target("got.bin")), Body(10));
  EXPECT_EQ(second.QueueCount(), 0);
  ASSERT_TRUE(second.SaveDataFiles(&error)) << error.toStdString();
  // With no entry left, saving removes the extras file.
  EXPECT_FALSE(QFileInfo::exists(DataFile("Vextoro.extras")));
}

}  // namespace
}  // namespace drivertest
