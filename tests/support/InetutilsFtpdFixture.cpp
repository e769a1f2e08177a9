#include "tests/support/InetutilsFtpdFixture.h"

namespace testsupport {
namespace {

const char* const kLauncher = VEXTORO_SUPPORT_SOURCE_DIR "/tests/support/inetd_launcher.py";

}  // namespace

bool InetutilsFtpdFixture::Configure(int port, QList<QByteArray>* command) {
  // -I: the system's python with its own modules only.
  *command = {kPython,  "-I", kLauncher, QByteArray::number(port), FilePath("sessions.log").toUtf8(),
              Program()};
  return true;
}

}  // namespace testsupport
