#pragma once

#include <QString>

namespace platform {

// The base directory of per-user data files: $XDG_DATA_HOME when it is an
// absolute path (the XDG rules ignore a relative one), else ~/.local/share.
QString XdgDataHome();

// The program's own directory under it: XdgDataHome() + "/Vextoro".
QString PrivateDataDirectory();

// Whether the current user may create and replace files in `dir`.
bool DirectoryWritable(const QString& dir);

// Creates `dir` with mode 0700 (its missing parents with the usual mode) unless
// it exists; false with `error` set when it cannot.
bool MakePrivateDirectory(const QString& dir, QString* error);

}  // namespace platform
