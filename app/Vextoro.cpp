// Program entry: the application object, the main window Form1 and the message loop.
#include <QApplication>
#include <QDir>
#include <QStyle>

#include <cstdio>
#include <cstdlib>

#include "app/Unit1.h"
#include "platform/Desktop.h"
#include "platform/Dialogs.h"
#include "platform/MessageWait.h"
#include "platform/SecretBox.h"
#include "platform/SettingsStore.h"
#include "platform/TerminationSignals.h"

namespace {

bool EnvironmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Directory of the queue and history files: $VEXTORO_DATA_DIR, else the executable's.
QString DataDirectory() {
  const QString fromEnvironment = qEnvironmentVariable("VEXTORO_DATA_DIR");
  if (!fromEnvironment.isEmpty()) return fromEnvironment;
  return QCoreApplication::applicationDirPath();
}

}  // namespace

int main(int argc, char** argv) {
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
  QApplication::setWindowIcon(application.style()->standardIcon(QStyle::SP_ArrowDown));

  platform::TRegIniFile settings;
  platform::QtDesktop desktop;
  platform::SecretBox secrets;
  platform::QtDialogs dialogs(nullptr);

  app::FormDependencies dependencies;
  dependencies.settings = &settings;
  dependencies.dialogs = &dialogs;
  dependencies.desktop = &desktop;
  dependencies.secrets = &secrets;
  dependencies.dataDir = DataDirectory();
  dependencies.arguments = QCoreApplication::arguments().mid(1);

  // Signals are caught from the start. One that arrives while the window is still
  // being built (an error box of start-up may be open) closes any such box, lets
  // the window finish and then runs the exit sequence without entering the loop.
  int exitCode = 0;
  dependencies.terminate = [&exitCode](int code) {
    exitCode = code;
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
  Form1.show();
  const int loopResult = QApplication::exec();
  return exitCode != 0 ? exitCode : loopResult;
}
