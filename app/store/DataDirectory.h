#pragma once

#include <QString>

namespace app {

// Where the queue and history files live.
struct DataDirectories {
  QString write;     // where they are written, and read first
  QString readAlso;  // where a file missing from `write` is read instead; empty when none
};

// $VEXTORO_DATA_DIR (`fromEnvironment`) when set; else, for an installed copy
// or one whose directory the user cannot write, `privateDir`, reading still
// the files an earlier copy may have left next to the executable; else (a
// build or unpacked folder) the executable's directory.
DataDirectories ChooseDataDirectories(const QString& fromEnvironment, const QString& executableDir,
                                      bool installed, bool executableDirWritable, const QString& privateDir);

}  // namespace app
