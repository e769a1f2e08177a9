// Test entry shared by every test program: a headless Qt application with
// private configuration and runtime directories, then GoogleTest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include <cstdlib>

int main(int argc, char** argv) {
  QTemporaryDir sandbox;
  const QByteArray root = sandbox.path().toUtf8();
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("XDG_RUNTIME_DIR", root.constData(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
  ::setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
  if (!std::getenv("VEXTORO_POWEROFF_COMMAND")) ::setenv("VEXTORO_POWEROFF_COMMAND", "/bin/false", 1);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
