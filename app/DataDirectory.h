#pragma once

#include <QString>

namespace app {

// Where the queue and history files live.
struct DataDirectories {
  QString write;     // where they are written, and read first
  QString readAlso;  // where a file missing from `write` is read instead; empty when none
};

// $VEXTORO_DATA_DIR (`fromEnvironment`) when set; else the executable's
// directory when the user can write there; else `privateDir` (an installed copy
// in /usr/bin), whose files an earlier copy may have left next to the
// executable, so those are still read.
DataDirectories ChooseDataDirectories(const QString& fromEnvironment, const QString& executableDir,
                                      bool executableDirWritable, const QString& privateDir);

}  // namespace app
