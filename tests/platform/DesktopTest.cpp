/*
 * Tests QtDesktop against real child processes: shell scripts written into a temporary directory
 * record their arguments or touch a marker file, and the tests poll for those files to appear.
 * EnvGuard puts PATH or VEXTORO_POWEROFF_COMMAND back as they were when a test ends, so changes
 * made for one test don't leak into the next. The cases cover a folder that no program claims,
 * arguments passed without any shell interpretation, empty argument lists, programs that can't
 * start, and the configured power-off command including empty, blank and missing ones.
 */
#include "platform/Desktop.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/MessageWait.h"

namespace {

using platform::QtDesktop;

// Writes an executable shell script into `dir`.
QString WriteScript(const QTemporaryDir& dir, const QString& name, const QByteArray& body) {
  const QString path = dir.filePath(name);
  QFile file(path);
  // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("#!/bin/sh\n" + body);
  file.close();
  // Owner-only read, write and execute: enough for the test process to run the script.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return path;
}

// Waits (bounded) for a started program to leave `path` behind.
bool AppearsSoon(const QString& path) {
  // Bounded to 100 rounds of WaitForMessage(100), so a program that never writes its file fails
  // the test instead of hanging it.
  for (int i = 0; i < 100 && !QFile::exists(path); ++i) platform::WaitForMessage(100);
  return QFile::exists(path);
}

QStringList ReadLines(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // SkipEmptyParts drops the empty piece after the last newline; it would also drop empty
  // arguments, so no test passes one.
  return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // Keeps whether the variable was set apart from its value, since a variable set to an empty
  // string differs from an unset one.
  explicit EnvGuard(const char* name)
      : m_name(name), m_set(qEnvironmentVariableIsSet(name)), m_value(qgetenv(name)) {}
  ~EnvGuard() {
    if (m_set)
      qputenv(m_name, m_value);
    else
      qunsetenv(m_name);
  }

 private:
  const char* m_name;
  bool m_set;
  QByteArray m_value;
};

class DesktopTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QtDesktop desktop;
  // Records its arguments one per line in args.txt, written whole in one step.
  QString ArgsRecorder() {
    // The space in the script's name checks that the program path reaches the system as one piece.
    // The first line written is the count $#, e.g. "5" for five arguments; writing to args.tmp and
    // renaming makes args.txt appear complete, so AppearsSoon never sees half a file.
    return WriteScript(dir, QStringLiteral("record args.sh"),
                       "out=\"$(dirname \"$0\")/args\"\n"
                       "printf '%s\\n' \"$#\" \"$@\" > \"$out.tmp\"\n"
                       "mv \"$out.tmp\" \"$out.txt\"\n");
  }
};

TEST_F(DesktopTest, AFolderIsNotHandedOverWhenNoProgramOpensFolders) {
  // The desktop's answer, asked of xdg-mime: nothing, or no xdg-mime at all.
  EnvGuard path("PATH");
  // Two fake xdg-mime answers: empty output with success, and exit status 3. PATH holds only the
  // temporary directory, so this fake is the only xdg-mime found.
  for (const QByteArray& answer : {QByteArray("exit 0\n"), QByteArray("exit 3\n")}) {
    WriteScript(dir, QStringLiteral("xdg-mime"), answer);
    qputenv("PATH", QFile::encodeName(dir.path()));
    EXPECT_FALSE(desktop.OpenPath(dir.path())) << answer.constData();
  }
  // With the fake removed, no xdg-mime exists on PATH at all.
  QFile::remove(dir.filePath(QStringLiteral("xdg-mime")));
  EXPECT_FALSE(desktop.OpenPath(dir.path()));
  EXPECT_FALSE(desktop.OpenPath(QString()));
}

TEST_F(DesktopTest, StartProgramPassesEachArgumentAsItStandsWithoutAShell) {
  const QString recorder = ArgsRecorder();
  const QString injected = dir.filePath(QStringLiteral("injected"));
  // Each argument carries shell syntax: a semicolon, $(...), backticks, literal quotes. If any
  // shell interpreted one, the `injected` file would exist at the end.
  const QStringList arguments = {dir.filePath(QStringLiteral("a;touch ")) + injected,
                                 QStringLiteral("$(touch ") + injected + QLatin1Char(')'),
                                 QStringLiteral("`touch ") + injected + QLatin1Char('`'),
                                 QStringLiteral("\"two words\""), QStringLiteral("--opt")};
  ASSERT_TRUE(desktop.StartProgram(recorder, arguments));
  ASSERT_TRUE(AppearsSoon(dir.filePath(QStringLiteral("args.txt"))));
  // Expected: the count "5" followed by every argument byte for byte, the literal double quotes
  // included.
  EXPECT_EQ(ReadLines(dir.filePath(QStringLiteral("args.txt"))),
            QStringList{QStringLiteral("5")} + arguments);
  EXPECT_FALSE(QFile::exists(injected));
}

TEST_F(DesktopTest, StartProgramWithEmptyArgumentsPassesNone) {
  ASSERT_TRUE(desktop.StartProgram(ArgsRecorder(), QStringList()));
  ASSERT_TRUE(AppearsSoon(dir.filePath(QStringLiteral("args.txt"))));
  EXPECT_EQ(ReadLines(dir.filePath(QStringLiteral("args.txt"))), QStringList{QStringLiteral("0")});
}

TEST_F(DesktopTest, ProgramsThatCannotStartReportFalse) {
  // An empty program path and a path to no file must both fail without starting anything.
  EXPECT_FALSE(desktop.StartProgram(QString(), {QStringLiteral("x")}));
  EXPECT_FALSE(desktop.StartProgram(dir.filePath(QStringLiteral("missing")), {}));
  EXPECT_FALSE(desktop.OpenPath(QString()));
}

TEST_F(DesktopTest, PowerOffRunsTheConfiguredCommand) {
  EnvGuard guard("VEXTORO_POWEROFF_COMMAND");
  // Both script and marker names contain spaces, so the command string has to be split on the
  // double quotes for the marker to appear.
  const QString script = WriteScript(dir, QStringLiteral("power off.sh"), "touch \"$1\"\n");
  const QString marker = dir.filePath(QStringLiteral("powered off"));
  qputenv("VEXTORO_POWEROFF_COMMAND",
          (QLatin1Char('"') + script + QStringLiteral("\" \"") + marker + QLatin1Char('"')).toLocal8Bit());
  ASSERT_TRUE(desktop.RequestPowerOff());
  EXPECT_TRUE(AppearsSoon(marker));
}

TEST_F(DesktopTest, PowerOffWithAnEmptyOrBrokenCommandRunsNothing) {
  EnvGuard guard("VEXTORO_POWEROFF_COMMAND");
  qputenv("VEXTORO_POWEROFF_COMMAND", "");
  EXPECT_FALSE(desktop.RequestPowerOff());
  qputenv("VEXTORO_POWEROFF_COMMAND", "   ");
  EXPECT_FALSE(desktop.RequestPowerOff());
  // A path to a program that doesn't exist must also yield false.
  qputenv("VEXTORO_POWEROFF_COMMAND", QFile::encodeName(dir.filePath(QStringLiteral("no such program"))));
  EXPECT_FALSE(desktop.RequestPowerOff());
}

}  // namespace
