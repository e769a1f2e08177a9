#pragma once

#include <QByteArray>
#include <QString>

namespace app {

// The proxy settings as they stand at one moment: which proxies are on and
// the texts of their fields, untrimmed.
struct ProxySettings {
  bool httpOn = false;
  QString httpHost;
  QString httpPort;
  QString httpUser;
  QString httpPassword;
  bool ftpOn = false;
  QString ftpHost;
  QString ftpPort;
  bool socksOn = false;
  QString socksHost;
  QString socksPort;
  QString socksLevel;  // "4", "4A" or "5"
  QString socksUser;
  QString socksPassword;
};

// What the download driver reads of the user's settings. The driver asks at
// the moment it needs a value, never earlier, so that an edit made while an
// item runs takes effect at the driver's next read of it.
class DriverSettings {
 public:
  virtual ~DriverSettings() = default;

  // Where targets go when they are not asked for.
  virtual QString DownloadDirectory() const = 0;
  // Every target is chosen in the Save As dialog.
  virtual bool AskForTarget() const = 0;
  virtual bool HttpsEnabled() const = 0;
  // An existing target is resumed rather than fetched whole.
  virtual bool ResumeEnabled() const = 0;
  // The external program is started on every file that has arrived complete.
  virtual bool RunProgramEnabled() const = 0;
  virtual QString ProgramToRun() const = 0;
  virtual QString ProgramArguments() const = 0;
  // A direct FTP item uses passive mode.
  virtual bool FtpPassive() const = 0;
  virtual ProxySettings Proxies() const = 0;
  // Seconds a transfer may receive nothing (0: no limit).
  virtual int IdleTimeoutSeconds() const = 0;
  // How many connections an item may be fetched over at once (1..16;
  // 1: one request, as without the setting).
  virtual int Connections() const = 0;
  // The password of anonymous FTP logins.
  virtual QByteArray FtpAnonymousPassword() const = 0;
};

}  // namespace app
