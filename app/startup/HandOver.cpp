#include "app/startup/HandOver.h"

namespace app {
namespace {

// A version mark, then the directory and each argument in UTF-8, each ended by
// a NUL byte, which no argument can hold.
constexpr char kMark[] = "VEXTORO-COMMAND-LINE-1";

}  // namespace

QByteArray EncodeHandOver(const HandedCommandLine& commandLine) {
  QByteArray message(kMark);
  message.append('\0');
  message.append(commandLine.workingDir.toUtf8()).append('\0');
  for (const QString& argument : commandLine.arguments) message.append(argument.toUtf8()).append('\0');
  return message;
}

std::optional<HandedCommandLine> DecodeHandOver(const QByteArray& message) {
  if (message.isEmpty() || !message.endsWith('\0')) return std::nullopt;
  QList<QByteArray> fields = message.chopped(1).split('\0');
  if (fields.size() < 2 || fields[0] != QByteArray(kMark)) return std::nullopt;
  HandedCommandLine commandLine;
  commandLine.workingDir = QString::fromUtf8(fields[1]);
  for (qsizetype i = 2; i < fields.size(); ++i) commandLine.arguments.append(QString::fromUtf8(fields[i]));
  return commandLine;
}

}  // namespace app
