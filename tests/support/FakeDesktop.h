#pragma once

#include <QString>

#include <vector>

#include "platform/Desktop.h"

namespace testsupport {

// Records shell requests and starts nothing. Every call is also logged in order
// across kinds: "OpenPath: path", "StartProgram: program | argument | ...",
// "RequestPowerOff".
class FakeDesktop : public platform::Desktop {
 public:
  struct StartedProgram {
    QString program;
    QStringList arguments;
  };

  std::vector<QString> openedPaths;
  std::vector<StartedProgram> startedPrograms;
  int powerOffRequests = 0;
  std::vector<QString> log;

  // What the calls return.
  bool openPathResult = true;
  bool startProgramResult = true;
  bool powerOffResult = true;

  bool OpenPath(const QString& pathOrFolder) override;
  bool StartProgram(const QString& program, const QStringList& arguments) override;
  bool RequestPowerOff() override;
};

}  // namespace testsupport
