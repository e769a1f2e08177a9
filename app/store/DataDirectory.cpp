/*
 * Picks the data directories by precedence: the environment value alone, then a writable
 * uninstalled executable directory alone, else the private directory reading back from the
 * executable's.
 */
#include "app/store/DataDirectory.h"

namespace app {

DataDirectories ChooseDataDirectories(const QString& fromEnvironment, const QString& executableDir,
                                      bool installed, bool executableDirWritable, const QString& privateDir) {
  if (!fromEnvironment.isEmpty()) return {fromEnvironment, QString()};
  if (!installed && executableDirWritable) return {executableDir, QString()};
  return {privateDir, executableDir};
}

}  // namespace app
