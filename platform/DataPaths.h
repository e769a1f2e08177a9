#pragma once

#include <QString>

namespace platform {

// The base directory of per-user data files: $XDG_DATA_HOME when it is an
// absolute path (the XDG rules ignore a relative one), else ~/.local/share.
QString XdgDataHome();

// The program's own directory under it: XdgDataHome() + "/Vextoro".
QString PrivateDataDirectory();

// The directory of the running executable (links resolved); usable before the
// application object exists.
QString ExecutableDirectory();

// Whether the copy in `executableDir` was installed: the mark that the
// installation writes lies at `markRelativePath` from it. A build folder or an
// unpacked folder has no mark.
bool InstalledCopy(const QString& executableDir, const QString& markRelativePath);

// The user's download directory: the XDG user directory DOWNLOAD
// ($XDG_CONFIG_HOME/user-dirs.dirs), else ~/Downloads; ends in "/".
QString UserDownloadDirectory();

// Whether the current user may create and replace files in `dir`.
bool DirectoryWritable(const QString& dir);

// Creates `dir` with mode 0700 (its missing parents with the usual mode) unless
// it exists; false with `error` set when it cannot.
bool MakePrivateDirectory(const QString& dir, QString* error);

}  // namespace platform
