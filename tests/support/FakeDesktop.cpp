#include "tests/support/FakeDesktop.h"

namespace testsupport {

bool FakeDesktop::OpenPath(const QString& pathOrFolder) {
  openedPaths.push_back(pathOrFolder);
  log.push_back(QStringLiteral("OpenPath: ") + pathOrFolder);
  return openPathResult;
}

bool FakeDesktop::StartProgram(const QString& program, const QStringList& arguments) {
  startedPrograms.push_back({program, arguments});
  log.push_back(
      (QStringList{QStringLiteral("StartProgram: ") + program} + arguments).join(QStringLiteral(" | ")));
  return startProgramResult;
}

bool FakeDesktop::RequestPowerOff() {
  ++powerOffRequests;
  log.push_back(QStringLiteral("RequestPowerOff"));
  return powerOffResult;
}

}  // namespace testsupport
