#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// Shell services: opening files and folders, starting programs, power-off.
class Desktop {
 public:
  virtual ~Desktop();

  // Opens a file or folder with the desktop's handler. Returns whether it was
  // handed over; false for a folder when the desktop names no program for
  // folders (xdg-mime), since the opener would then fail without a word.
  virtual bool OpenPath(const QString& pathOrFolder) = 0;
  // Starts `program` detached, without a shell, each of `arguments` one argument
  // as it stands. Returns whether it started.
  virtual bool StartProgram(const QString& program, const QStringList& arguments) = 0;
  // Runs $VEXTORO_POWEROFF_COMMAND when the variable is set (split the same way, no
  // shell; set but empty runs nothing), else "systemctl poweroff -i". Does not wait.
  // Returns whether the request was made.
  virtual bool RequestPowerOff() = 0;
};

class QtDesktop : public Desktop {
 public:
  bool OpenPath(const QString& pathOrFolder) override;
  bool StartProgram(const QString& program, const QStringList& arguments) override;
  bool RequestPowerOff() override;
};

}  // namespace platform
