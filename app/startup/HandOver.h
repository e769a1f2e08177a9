#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace app {

// A command line that a later start hands to the running copy: the arguments
// after the program name, in order, and the directory they were given in (a
// relative file name in them means a file there).
struct HandedCommandLine {
  QString workingDir;
  QStringList arguments;

  bool operator==(const HandedCommandLine&) const = default;
};

QByteArray EncodeHandOver(const HandedCommandLine& commandLine);
// nullopt for anything EncodeHandOver did not make.
std::optional<HandedCommandLine> DecodeHandOver(const QByteArray& message);

}  // namespace app
