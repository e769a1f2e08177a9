#pragma once

#include <QString>

#include <map>
#include <memory>

class QSettings;

namespace platform {

// The program's settings store: one INI file of string values, each name a
// top-level key (the file's [General] section). Every write is synced to disk
// at once. A store that cannot be written never throws: the failure is
// reported on stderr once per store and WriteString returns false, so start-up
// goes on. Values that could not be written are still read back by this store
// and are written with the next write that succeeds.
class TRegIniFile {
 public:
  // The user's store: $XDG_CONFIG_HOME/qmv/Vextoro.ini.
  TRegIniFile();
  // A store in the given file (another location).
  explicit TRegIniFile(const QString& iniPath);
  ~TRegIniFile();
  TRegIniFile(const TRegIniFile&) = delete;
  TRegIniFile& operator=(const TRegIniFile&) = delete;

  // The stored value of `name`, or `defaultValue` when there is none.
  QString ReadString(const QString& name, const QString& defaultValue) const;
  // Whether a value (even an empty one) is stored under `name`.
  bool ValueExists(const QString& name) const;
  // Stores `value` under `name` and syncs; false when the file could not be written.
  bool WriteString(const QString& name, const QString& value);
  QString FileName() const;

 private:
  std::unique_ptr<QSettings> m_settings;
  std::map<QString, QString> m_unsaved;  // written by the program, not yet in the file
  bool m_failureReported = false;
};

}  // namespace platform
