// Program entry: the application object, the main window Form1 and the message loop.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "app/startup/BrowserLink.h"
#include "app/startup/HandOver.h"
#include "app/startup/NativeHost.h"
#include "app/startup/Usage.h"
#include "app/store/DataDirectory.h"
#include "app/window/ProgramIcon.h"
#include "app/window/Unit1.h"
#include "platform/DataPaths.h"
#include "platform/Desktop.h"
#include "platform/Dialogs.h"
#include "platform/InstanceChannel.h"
#include "platform/MessageWait.h"
#include "platform/SecretBox.h"
#include "platform/SettingsStore.h"
#include "platform/TerminationSignals.h"

namespace {

bool EnvironmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Answers --help and --version, which need neither a display nor any file of
// the program; true when one was answered.
bool AnswerInfoRequest(const QStringList& arguments) {
  switch (app::InfoRequested(arguments)) {
    case app::InfoRequest::Help:
      std::fputs(app::UsageText().toLocal8Bit().constData(), stdout);
      return true;
    case app::InfoRequest::Version:
      std::fputs((app::VersionText() + QLatin1Char('\n')).toLocal8Bit().constData(), stdout);
      return true;
    case app::InfoRequest::None:
      break;
  }
  return false;
}

void Warn(const QString& text) {
  std::fputs((QStringLiteral("vextoro: ") + text + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
}

// How long a link from the browser may wait for a copy started for it to listen.
constexpr int kStartedCopyWaitMs = 20000;

// Starts this program again, with its window, detached from the browser: no
// shell, none of the browser's pipes.
bool StartWindowedCopy(QString* error) {
  QProcess process;
  process.setProgram(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  if (process.startDetached()) return true;
  *error = QStringLiteral("cannot start Vextoro: %1").arg(process.errorString());
  return false;
}

// The native messaging host, for Vextoro's extension only. It needs no display
// and writes nothing but its answers to the browser's pipe: that pipe gets a
// descriptor of its own, and whatever else would go to stdout goes to stderr.
int ServeBrowser(app::NativeMessagingCall caller, const QString& dataDir) {
  if (caller != app::NativeMessagingCall::Ours) {
    Warn(QStringLiteral("native messaging: the caller is not Vextoro's extension; nothing is read"));
    return 1;
  }
  const int replyFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (replyFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    Warn(QStringLiteral("native messaging: cannot set up the answer channel"));
    return 1;
  }
  QString runtimeDir;
  QString error;
  if (!platform::InstanceRuntimeDirectory(&runtimeDir, &error)) {
    Warn(QStringLiteral("native messaging: %1").arg(error));
    return app::RunNativeHost(STDIN_FILENO, replyFd, QDir::currentPath(), [&error](const QByteArray&) {
      return QStringLiteral("Vextoro cannot be reached: %1").arg(error);
    });
  }
  const QString key = platform::InstanceKey(dataDir);
  return app::RunNativeHost(STDIN_FILENO, replyFd, QDir::currentPath(), [&](const QByteArray& message) {
    QString handOverError;
    if (platform::HandOverStartingCopy(runtimeDir, key, message, StartWindowedCopy, kStartedCopyWaitMs,
                                       &handOverError))
      return QString();
    Warn(QStringLiteral("native messaging: %1").arg(handOverError));
    return QStringLiteral("Vextoro cannot be reached: %1").arg(handOverError);
  });
}

}  // namespace

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
  const app::NativeMessagingCall browserCall = app::NativeMessagingCaller(arguments);
  if (browserCall == app::NativeMessagingCall::None && AnswerInfoRequest(arguments))
    return std::fflush(stdout) == 0 ? 0 : 1;

  const QString executableDir = platform::ExecutableDirectory();
  const app::DataDirectories dataDirs = app::ChooseDataDirectories(
      qEnvironmentVariable("VEXTORO_DATA_DIR"), executableDir,
      platform::InstalledCopy(executableDir, QStringLiteral(VEXTORO_INSTALLED_MARK)),
      platform::DirectoryWritable(executableDir), platform::PrivateDataDirectory());
  if (browserCall != app::NativeMessagingCall::None) return ServeBrowser(browserCall, dataDirs.write);

  // One copy per data directory: a later start hands its command line to the
  // running copy and is done. This needs no display.
  const app::HandedCommandLine commandLine{QDir::currentPath(), arguments, {}};
  platform::TInstanceChannel instance;
  QString runtimeDir;
  QString instanceError;
  if (!platform::InstanceRuntimeDirectory(&runtimeDir, &instanceError)) {
    Warn(QStringLiteral("cannot check for a running copy: %1; going on").arg(instanceError));
  } else {
    switch (instance.ClaimOrHandOver(runtimeDir, platform::InstanceKey(dataDirs.write),
                                     app::EncodeHandOver(commandLine), &instanceError)) {
      case platform::TInstanceChannel::Claim::HandedOver:
        return 0;
      case platform::TInstanceChannel::Claim::Failed:
        Warn(instanceError);
        return 1;
      case platform::TInstanceChannel::Claim::Running:
        if (!instanceError.isEmpty())
          Warn(QStringLiteral("later starts cannot reach this copy: %1").arg(instanceError));
        break;
    }
  }

  // Without any display Qt would abort; say so plainly instead.
  if (!EnvironmentSet("DISPLAY") && !EnvironmentSet("WAYLAND_DISPLAY") &&
      !EnvironmentSet("QT_QPA_PLATFORM")) {
    std::fputs(
        "vextoro: no display available (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset); "
        "set QT_QPA_PLATFORM=offscreen to run without one\n",
        stderr);
    return 1;
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vextoro"));
  // Only the exit sequence ends the program, never a hidden or closed window.
  QApplication::setQuitOnLastWindowClosed(false);
  // The desktop entry and the icon carry the application id; the icon is built in,
  // so a copy run from its build folder shows it too.
  QGuiApplication::setDesktopFileName(QLatin1String(app::kApplicationId));
  QApplication::setWindowIcon(app::ProgramIcon());

  platform::TRegIniFile settings;
  platform::QtDesktop desktop;
  platform::SecretBox secrets;
  platform::QtDialogs dialogs(nullptr);

  app::FormDependencies dependencies;
  dependencies.settings = &settings;
  dependencies.dialogs = &dialogs;
  dependencies.desktop = &desktop;
  dependencies.secrets = &secrets;
  dependencies.dataDir = dataDirs.write;
  dependencies.readAlsoDataDir = dataDirs.readAlso;
  dependencies.arguments = QCoreApplication::arguments().mid(1);
  dependencies.firstStartDownloadDir = platform::UserDownloadDirectory();

  // Signals are caught from the start. One that arrives while the window is still
  // being built (an error box of start-up may be open) closes any such box, lets
  // the window finish and then runs the exit sequence without entering the loop.
  int exitCode = 0;
  dependencies.terminate = [&exitCode, &instance](int code) {
    exitCode = code;
    // What is handed over from now on would be lost: a later start waits for
    // this copy to end and runs itself.
    instance.StopServing();
    platform::RequestTerminate();
    QCoreApplication::exit(code);
  };
  app::TForm1* mainWindow = nullptr;
  bool signalledEarly = false;
  platform::TerminationSignals terminationSignals;
  terminationSignals.OnSignal = [&](int) {
    if (mainWindow) {
      mainWindow->ExitOnSignal();
      return;
    }
    signalledEarly = true;
    QCoreApplication::exit(0);
  };
  app::TForm1 Form1(dependencies);
  mainWindow = &Form1;
  if (signalledEarly) {
    Form1.ExitOnSignal();
    return exitCode;
  }
  instance.OnMessage = [&Form1](const QByteArray& message) {
    if (const auto handed = app::DecodeHandOver(message)) Form1.ReceiveCommandLine(*handed);
  };
  instance.Serve();
  Form1.show();
  const int loopResult = QApplication::exec();
  return exitCode != 0 ? exitCode : loopResult;
}
