// The program as a user installs it: `cmake --install` into a prefix, the
// desktop entry, icon and AppStream file checked by their validators, --help and
// --version, and an installed copy whose directory the user cannot write
// keeping its queue and history in $XDG_DATA_HOME/Vextoro.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

#include "app/startup/BrowserLink.h"
#include "app/startup/Usage.h"
#include "app/store/HistoryFile.h"
#include "platform/MessageWait.h"
#include "tests/support/TestFiles.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// The application id names the desktop file, the icon, the metainfo file and the metainfo's <id>,
// and the tests check that all four agree.
const QString kId = QLatin1String(app::kApplicationId);

// exitCode stays -1 after a timeout or an abnormal exit, so every comparison with 0 fails. After a
// timeout, out and err are both empty.
struct Outcome {
  int exitCode = -1;
  QByteArray out;
  QByteArray err;
};

// Runs `program` to its end (at most 60 s).
Outcome RunToEnd(const QString& program, const QStringList& arguments,
                 const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
  QProcess process;
  process.setProcessEnvironment(env);
  process.start(program, arguments);
  Outcome run;
  // On timeout the process is killed and reaped before the default Outcome is returned.
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished();
    return run;
  }
  // A crash maps to -1 instead of Qt's exit code for crashed processes.
  run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = process.readAllStandardOutput();
  run.err = process.readAllStandardError();
  return run;
}

// One installation into a private prefix, shared by the tests of this file.
class Install : public ::testing::Test {
 protected:
  // Runs `cmake --install` once for the suite into root/prefix. A failure is only stored, and each
  // test's SetUp then fails with the install's output.
  static void SetUpTestSuite() {
    root = new QTemporaryDir;
    prefix = root->filePath(QStringLiteral("prefix"));
    // The prefix lies in the user's home, as ~/.local does: the browser host
    // manifests go into the user's folders, here in this home.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME points at the temporary root, so the per-user host manifests land under root, where
    // PutsTheExtensionAndTheHostManifests looks for them.
    env.insert(QStringLiteral("HOME"), root->path());
    // These variables are removed so that the caller's environment cannot move the installed files
    // away from the prefix and this home.
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.remove(QStringLiteral("DESTDIR"));
    const Outcome install = RunToEnd(
        QStringLiteral(VEXTORO_CMAKE_COMMAND),
        {QStringLiteral("--install"), QStringLiteral(VEXTORO_BINARY_DIR), QStringLiteral("--prefix"), prefix},
        env);
    // Both output streams are kept, stdout first.
    installError = install.exitCode == 0 ? QString() : QString::fromLocal8Bit(install.out + install.err);
  }
  static void TearDownTestSuite() {
    // Deleting the QTemporaryDir removes the prefix and the fake home with it.
    delete root;
    root = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(installError.isEmpty()) << installError.toStdString(); }

  // Resolves a path relative to the installation prefix.
  static QString Installed(const QString& relative) { return QDir(prefix).filePath(relative); }
  static QString DesktopFile() {
    return Installed(QStringLiteral("share/applications/") + kId + QLatin1String(".desktop"));
  }

  static QTemporaryDir* root;
  static QString prefix;
  static QString installError;
};

QTemporaryDir* Install::root = nullptr;
QString Install::prefix;
QString Install::installError;

TEST_F(Install, InstallsTheProgramItsDesktopEntryIconAndMetainfoAndTheValidatorsAcceptThem) {
  const QString metainfo =
      Installed(QStringLiteral("share/metainfo/") + kId + QLatin1String(".metainfo.xml"));
  const QString icon =
      Installed(QStringLiteral("share/icons/hicolor/scalable/apps/") + kId + QLatin1String(".svg"));
  EXPECT_TRUE(QFileInfo(Installed(QStringLiteral("bin/vextoro"))).isExecutable());
  for (const QString& file : {DesktopFile(), metainfo, icon})
    EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
  // A crude check that the installed icon is SVG text.
  EXPECT_TRUE(ReadFile(icon).contains("<svg"));

  // The entry names the program and the icon by the same id as the metainfo.
  QSettings entry(DesktopFile(), QSettings::IniFormat);
  // The desktop entry is read as an INI file; its keys live in the "Desktop Entry" group.
  entry.beginGroup(QStringLiteral("Desktop Entry"));
  // Links come as arguments; ftp:// links that browsers pass on come here.
  EXPECT_EQ(entry.value(QStringLiteral("Exec")).toString(), QStringLiteral("vextoro %U"));
  // Checked against the raw text as one whole line, trailing ";" included.
  EXPECT_TRUE(ReadFile(DesktopFile()).contains("\nMimeType=x-scheme-handler/ftp;\n"));
  EXPECT_EQ(entry.value(QStringLiteral("Icon")).toString(), kId);
  EXPECT_EQ(entry.value(QStringLiteral("Name")).toString(), QStringLiteral("Vextoro"));
  EXPECT_TRUE(ReadFile(metainfo).contains("<id>" + kId.toUtf8() + "</id>"));
  EXPECT_TRUE(ReadFile(metainfo).contains("<launchable type=\"desktop-id\">" + kId.toUtf8() + ".desktop<"));

  const Outcome desktopCheck = RunToEnd(QStringLiteral("desktop-file-validate"), {DesktopFile()});
  EXPECT_EQ(desktopCheck.exitCode, 0) << desktopCheck.out.constData() << desktopCheck.err.constData();
  // The validator prints its hints on stdout, so an empty stdout means no hints at all, not only
  // no errors.
  EXPECT_TRUE(desktopCheck.out.isEmpty()) << desktopCheck.out.constData();  // not even a hint
  // --no-net keeps appstreamcli from reaching the network while it validates.
  const Outcome metainfoCheck = RunToEnd(QStringLiteral("appstreamcli"),
                                         {QStringLiteral("validate"), QStringLiteral("--no-net"), metainfo});
  EXPECT_EQ(metainfoCheck.exitCode, 0) << metainfoCheck.out.constData() << metainfoCheck.err.constData();
}

TEST_F(Install, HelpAndVersionNeedNoDisplayAndTouchNothing) {
  QTemporaryDir home;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The display variables and VEXTORO_DATA_DIR are removed, and HOME and the XDG directories point
  // into an empty temporary home. This shows that --help and --version neither need a display nor
  // write anything.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "VEXTORO_DATA_DIR"})
    env.remove(QLatin1String(name));
  env.insert(QStringLiteral("HOME"), home.path());
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
  env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
  const QString program = Installed(QStringLiteral("bin/vextoro"));

  // Three spellings of the help switch. Each one placed after --START_QUEUE must still print the
  // usage text and exit with 0.
  for (const char* help : {"--help", "-h", "--HELP"}) {
    const Outcome run = RunToEnd(program, {QStringLiteral("--START_QUEUE"), QLatin1String(help)}, env);
    EXPECT_EQ(run.exitCode, 0) << help << run.err.constData();
    EXPECT_TRUE(run.out.startsWith("Usage: vextoro")) << help;
  }
  const Outcome help = RunToEnd(program, {QStringLiteral("--help")}, env);
  // Every switch has its line, and so has every variable the program reads.
  for (const char* word : {"--MINIMIZE",
                           "--DISABLE_SAVE_DIALOG",
                           "--ENABLE_SAVE_DIALOG",
                           "--ENABLE_RESUME",
                           "--DISABLE_RESUME",
                           "--ENABLE_CLIPMON",
                           "--DISABLE_CLIPMON",
                           "--ENABLE_EXIT_WHEN_DONE",
                           "--DISABLE_EXIT_WHEN_DONE",
                           "--ENABLE_SHUTDOWN_WHEN_DONE",
                           "--DISBALE_SHUTDOWN_WHEN_DONE",
                           "--ENABLE_EXIT_DIALOG",
                           "--DISABLE_EXIT_DIALOG",
                           "--ENABLE_HTTP_PROXY",
                           "--DISABLE_HTTP_PROXY",
                           "--ENABLE_FTP_PROXY",
                           "--DISABLE_FTP_PROXY",
                           "--ENABLE_HTTPS",
                           "--DISABLE_HTTPS",
                           "--ENABLE_FTP_PASSIVE",
                           "--DISABLE_FTP_PASSIVE",
                           "--DEFAULT_DIR:",
                           "--HTTP_PROXY_HOST:",
                           "--HTTP_PROXY_PORT:",
                           "--HTTP_PROXY_USER:",
                           "--HTTP_PROXY_PASS:",
                           "--FTP_PROXY_HOST:",
                           "--FTP_PROXY_PORT:",
                           "--LOAD_QUEUE_FILE:",
                           "--START_QUEUE",
                           "--ENABLE_SOCKS_PROXY",
                           "--DISABLE_SOCKS_PROXY",
                           "--SOCKS_PROXY_HOST:",
                           "--SOCKS_PROXY_PORT:",
                           "--SOCKS_PROXY_LEVEL:",
                           "--SOCKS_PROXY_USER:",
                           "--SOCKS_PROXY_PASS:",
                           "--CONNECTIONS:",
                           "--native-messaging",
                           "XDG_RUNTIME_DIR",
                           "--version",
                           "VEXTORO_DATA_DIR",
                           "VEXTORO_POWEROFF_COMMAND",
                           "VEXTORO_CA_FILE",
                           "XDG_CONFIG_HOME",
                           "XDG_DATA_HOME",
                           "QT_QPA_PLATFORM"}) {
    // Each switch and environment variable the program reads must appear somewhere in the help
    // text.
    EXPECT_TRUE(help.out.contains(word)) << word;
  }
  // Every line of the help text must be at most 100 bytes long.
  for (const QByteArray& line : help.out.split('\n')) EXPECT_LE(line.size(), 100) << line.constData();

  const Outcome version = RunToEnd(program, {QStringLiteral("--version")}, env);
  EXPECT_EQ(version.exitCode, 0);
  // VEXTORO_VERSION is concatenated at compile time, so the expected output is the exact line
  // "Vextoro <version>\n".
  EXPECT_EQ(version.out, QByteArray("Vextoro " VEXTORO_VERSION "\n"));
  EXPECT_TRUE(version.err.isEmpty()) << version.err.constData();

  // The home must still be empty afterwards, hidden entries included: no settings, no data
  // directory and no runtime files.
  EXPECT_EQ(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
  // No queue may appear beside the installed executable either.
  EXPECT_FALSE(QFileInfo::exists(Installed(QStringLiteral("bin/Vextoro.queue"))));
}

// Returns an empty object when the file is missing or is not a JSON object, so the checks fail on
// the values instead.
QJsonObject JsonFile(const QString& path) { return QJsonDocument::fromJson(ReadFile(path)).object(); }

// A host manifest names the installed program and Vextoro's extension only.
void ExpectHostManifest(const QString& path, const QString& program, const char* allowedKey,
                        const QString& allowed) {
  // Every failure inside this helper is labelled with the manifest's path.
  SCOPED_TRACE(path.toStdString());
  const QJsonObject manifest = JsonFile(path);
  EXPECT_EQ(manifest.value(QStringLiteral("name")).toString(), QLatin1String(app::kNativeHostName));
  EXPECT_EQ(manifest.value(QStringLiteral("path")).toString(), program);
  EXPECT_EQ(manifest.value(QStringLiteral("type")).toString(), QStringLiteral("stdio"));
  // The array must hold exactly one entry: the single extension allowed to start the host.
  EXPECT_EQ(manifest.value(QLatin1String(allowedKey)).toArray(), QJsonArray{allowed});
}

const QString kChromiumOrigin =
    QStringLiteral("chrome-extension://") + QLatin1String(app::kChromiumExtensionId) + QLatin1Char('/');
const QString kHostFile = QLatin1String(app::kNativeHostName) + QStringLiteral(".json");

// The user install wrote its manifests under root, the HOME that SetUpTestSuite gave cmake.
TEST_F(Install, PutsTheExtensionAndTheHostManifestsWhereTheBrowsersOfThisUserLook) {
  const QString program = Installed(QStringLiteral("bin/vextoro"));
  ExpectHostManifest(root->filePath(QStringLiteral(".config/chromium/NativeMessagingHosts/")) + kHostFile,
                     program, "allowed_origins", kChromiumOrigin);
  ExpectHostManifest(root->filePath(QStringLiteral(".mozilla/native-messaging-hosts/")) + kHostFile, program,
                     "allowed_extensions", QLatin1String(app::kFirefoxExtensionId));

  // Chromium's id of the extension comes from the key in its manifest: the
  // first 128 bits of the key's SHA-256, written with the letters a to p.
  const QJsonObject chromium =
      JsonFile(Installed(QStringLiteral("share/vextoro/browser/chromium/manifest.json")));
  QByteArray id = QCryptographicHash::hash(
                      QByteArray::fromBase64(chromium.value(QStringLiteral("key")).toString().toLatin1()),
                      QCryptographicHash::Sha256)
                      .toHex()
                      .left(32);
  // Maps each hex digit to a letter: '0'..'9' become 'a'..'j' and 'a'..'f' become 'k'..'p'. For
  // example, "3f" becomes "dp".
  for (char& c : id) c = static_cast<char>(c <= '9' ? 'a' + (c - '0') : 'a' + 10 + (c - 'a'));
  EXPECT_EQ(id, QByteArray(app::kChromiumExtensionId));
  const QJsonObject firefox =
      JsonFile(Installed(QStringLiteral("share/vextoro/browser/firefox/manifest.json")));
  EXPECT_EQ(firefox.value(QStringLiteral("browser_specific_settings"))
                .toObject()
                .value(QStringLiteral("gecko"))
                .toObject()
                .value(QStringLiteral("id"))
                .toString(),
            QLatin1String(app::kFirefoxExtensionId));
  // Both browsers' extension folders must hold the same four files.
  for (const char* browser : {"chromium", "firefox"}) {
    for (const char* file : {"background.js", "link.js", "options.html", "options.js"})
      EXPECT_TRUE(QFileInfo::exists(Installed(
          QStringLiteral("share/vextoro/browser/%1/%2").arg(QLatin1String(browser), QLatin1String(file)))))
          << browser << " " << file;
  }
}

// Stages a /usr install under DESTDIR. The manifests must land in the system folders under the
// stage but name /usr/bin/vextoro without the stage's path.
TEST_F(Install, ASystemInstallPutsTheHostManifestsInTheSystemsFolders) {
  // Staged as a package would be: DESTDIR in front of every path, none in the manifests.
  QTemporaryDir stage;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DESTDIR"), stage.path());
  const Outcome install = RunToEnd(QStringLiteral(VEXTORO_CMAKE_COMMAND),
                                   {QStringLiteral("--install"), QStringLiteral(VEXTORO_BINARY_DIR),
                                    QStringLiteral("--prefix"), QStringLiteral("/usr")},
                                   env);
  ASSERT_EQ(install.exitCode, 0) << install.out.constData() << install.err.constData();
  ExpectHostManifest(stage.filePath(QStringLiteral("etc/chromium/native-messaging-hosts/")) + kHostFile,
                     QStringLiteral("/usr/bin/vextoro"), "allowed_origins", kChromiumOrigin);
  ExpectHostManifest(stage.filePath(QStringLiteral("usr/lib/mozilla/native-messaging-hosts/")) + kHostFile,
                     QStringLiteral("/usr/bin/vextoro"), "allowed_extensions",
                     QLatin1String(app::kFirefoxExtensionId));
}

// The installed copy in a directory its user cannot write: as root the program
// runs as nobody, otherwise the directory is made read-only for the test.
class ReadOnlyInstall : public Install {
 protected:
  // Gives each test a fresh home with config, data and runtime folders. As root, it opens root and
  // the home to nobody and hands the home to uid/gid 65534. Otherwise, it makes the bin folder
  // read-only instead.
  void SetUp() override {
    Install::SetUp();
    ASSERT_TRUE(home.isValid());
    dropToNobody = ::geteuid() == 0;
    for (const char* sub : {"config", "data", "runtime"})
      ASSERT_TRUE(QDir(home.path()).mkdir(QLatin1String(sub)));
    ::chmod(QFile::encodeName(home.filePath(QStringLiteral("runtime"))).constData(), 0700);
    if (dropToNobody) {
      // nobody must reach the program and own its home.
      for (const QString& dir : {root->path(), home.path()})
        ::chmod(QFile::encodeName(dir).constData(), 0755);
      // The empty name stands for the home itself, which nobody must own along with its three
      // folders.
      for (const char* sub : {"", "config", "data", "runtime"}) {
        ASSERT_EQ(::chown(QFile::encodeName(home.filePath(QLatin1String(sub))).constData(), kNobody, kNobody),
                  0);
      }
    } else {
      ::chmod(QFile::encodeName(BinDir()).constData(), 0555);
    }
  }
  // Restores 0755 on the shared prefix's bin folder, so that later tests can write there and the
  // temporary root can be removed.
  void TearDown() override { ::chmod(QFile::encodeName(BinDir()).constData(), 0755); }

  static QString BinDir() { return Installed(QStringLiteral("bin")); }
  // A file inside $XDG_DATA_HOME/Vextoro of this test's home.
  QString Private(const char* name) const {
    return home.filePath(QStringLiteral("data/Vextoro/") + QLatin1String(name));
  }

  // Removes the display variables and sets QT_QPA_PLATFORM to offscreen. HOME and XDG_CONFIG_HOME,
  // XDG_DATA_HOME and XDG_RUNTIME_DIR all point into the test home, and BinDir() is put first on
  // PATH, where the Exec line's bare program name resolves.
  QProcessEnvironment Environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "VEXTORO_DATA_DIR"})
      env.remove(QLatin1String(name));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("PATH"), BinDir() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    return env;
  }

  // Starts the Exec line of the installed desktop entry with `arguments`, waits
  // until `ready` holds, then ends the program with SIGTERM; its exit code.
  int StartFromTheMenu(const QStringList& arguments, const std::function<bool()>& ready) {
    QSettings entry(DesktopFile(), QSettings::IniFormat);
    // The program of the Exec line; `arguments` stand for its %U.
    const QString exec =
        entry.value(QStringLiteral("Desktop Entry/Exec")).toString().section(QLatin1Char(' '), 0, 0);
    // The executable is looked up only in BinDir(), so a vextoro elsewhere on PATH cannot be
    // picked up by mistake.
    const QString program = QStandardPaths::findExecutable(exec, {BinDir()});
    EXPECT_FALSE(program.isEmpty()) << exec.toStdString();
    QProcess process;
    process.setProcessEnvironment(Environment());
    if (dropToNobody) {
      // setpriv drops to uid and gid 65534 with no supplementary groups and then execs the
      // program, so processId() below is the program's own.
      process.start(QStringLiteral("setpriv"),
                    QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                QStringLiteral("--clear-groups"), program} +
                        arguments);
    } else {
      process.start(program, arguments);
    }
    EXPECT_TRUE(process.waitForStarted(10000));
    const std::int64_t deadline = platform::TickCountMs() + 30000;
    // Polls `ready` every 50 ms and stops when it holds, after 30 s, or once the program has ended
    // by itself.
    while (!ready() && platform::TickCountMs() < deadline && process.state() != QProcess::NotRunning) {
      process.waitForFinished(50);
    }
    EXPECT_TRUE(ready()) << process.readAllStandardError().constData();
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    EXPECT_TRUE(process.waitForFinished(30000));
    // NormalExit after SIGTERM requires the program to handle the signal, since QProcess reports
    // death by an unhandled signal as a crash.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << process.readAllStandardError().constData();
    return process.exitCode();
  }

  // The uid and gid of nobody, used by both chown and setpriv.
  static constexpr uid_t kNobody = 65534;
  QTemporaryDir home;
  // Set in SetUp from the effective uid. It decides between running as nobody and a read-only bin
  // folder.
  bool dropToNobody = false;
};

TEST_F(ReadOnlyInstall, KeepsItsFilesInTheUsersDataDirectoryAndFindsThemAfterARestart) {
  // A history that an earlier copy left next to the executable is still read.
  ::chmod(QFile::encodeName(BinDir()).constData(), 0755);
  const QByteArray history =
      app::EncodeHistory({{"http://127.0.0.1/old", 0, {"200 - Downloaded successfully", "/x"}}});
  WriteFile(QDir(BinDir()).filePath(QStringLiteral("Vextoro.history")), history);
  if (!dropToNobody) ::chmod(QFile::encodeName(BinDir()).constData(), 0555);

  const QString list = home.filePath(QStringLiteral("list.txt"));
  // The list has LF line ends, while the saved queue below must have CR LF ends.
  WriteFile(list, "http://127.0.0.1/a.bin\nftp://127.0.0.1/b.bin\n");
  if (dropToNobody) {
    ASSERT_EQ(::chown(QFile::encodeName(list).constData(), kNobody, kNobody), 0);
  }
  const QByteArray queue("http://127.0.0.1/a.bin\r\nftp://127.0.0.1/b.bin\r\n");

  // The first start queues the list; the change is saved within a second.
  EXPECT_EQ(StartFromTheMenu({QStringLiteral("--LOAD_QUEUE_FILE:") + list},
                             [&] { return ReadFile(Private("Vextoro.queue")) == queue; }),
            0);
  // The history planted beside the executable is copied to the private folder unchanged.
  EXPECT_EQ(ReadFile(Private("Vextoro.history")), history);
  QFileInfo privateDir(home.filePath(QStringLiteral("data/Vextoro")));
  // The private data folder must grant no permissions to group or others.
  EXPECT_EQ(privateDir.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                        QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
            QFile::Permissions());
  // Even with a writable bin folder as root, the queue goes only to the data folder.
  EXPECT_FALSE(QFileInfo::exists(QDir(BinDir()).filePath(QStringLiteral("Vextoro.queue"))));

  // The second start reads them back (an unread queue would be saved empty at
  // exit). Start-up writing the settings anew says that it is up.
  QFile::remove(list);
  // Deleting the settings file lets its reappearance, with the PopUpDialog key, mark the end of
  // start-up.
  const QString ini = home.filePath(QStringLiteral("config/qmv/Vextoro.ini"));
  ASSERT_TRUE(QFile::remove(ini));
  EXPECT_EQ(StartFromTheMenu({}, [&] { return ReadFile(ini).contains("PopUpDialog"); }), 0);
  // The queue survives the second start unchanged. If it had not been read, it would be saved
  // empty at exit.
  EXPECT_EQ(ReadFile(Private("Vextoro.queue")), queue);
  EXPECT_EQ(ReadFile(Private("Vextoro.history")), history);
}

// Installed for one user into a prefix of their own (~/.local): the folder of
// the executable is writable, and still nothing is written there.
class UserInstall : public ReadOnlyInstall {
 protected:
  // Calls Install::SetUp directly, skipping ReadOnlyInstall's ownership and permission changes.
  // dropToNobody stays false, so the program runs as the current user with a writable bin folder.
  void SetUp() override {
    Install::SetUp();
    for (const char* sub : {"config", "data", "runtime"})
      ASSERT_TRUE(QDir(home.path()).mkdir(QLatin1String(sub)));
    ::chmod(QFile::encodeName(home.filePath(QStringLiteral("runtime"))).constData(), 0700);
    ::chmod(QFile::encodeName(BinDir()).constData(), 0755);
  }
};

TEST_F(UserInstall, KeepsTheProgramFolderCleanQueuesTheLinkAndSavesIntoDownloads) {
  const QByteArray link = "ftp://127.0.0.1:1/pub/file.bin";
  // The test waits only for the link to appear in the saved queue, with CR LF appended.
  EXPECT_EQ(StartFromTheMenu({QString::fromLatin1(link)},
                             [&] { return ReadFile(Private("Vextoro.queue")) == link + "\r\n"; }),
            0);
  // Only the executable may sit in the bin folder afterwards: no queue, history or settings.
  EXPECT_EQ(QDir(BinDir()).entryList(QDir::Files), QStringList{QStringLiteral("vextoro")});
  // A first start saves into the user's download directory, made for it.
  const QSettings ini(home.filePath(QStringLiteral("config/qmv/Vextoro.ini")), QSettings::IniFormat);
  // The stored default directory is the home's Downloads folder, trailing slash included.
  EXPECT_EQ(ini.value(QStringLiteral("DefaultDL")).toString(), home.filePath(QStringLiteral("Downloads/")));
  EXPECT_TRUE(QFileInfo(home.filePath(QStringLiteral("Downloads"))).isDir());
}

}  // namespace
