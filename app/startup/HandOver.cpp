/*
 * Writes a command line handed to the running copy, and the link extras kept beside the queue, as
 * NUL-ended byte fields behind a mark, and reads them back. EncodeHandOver uses the version-1 mark
 * when there are no extras and version 2 otherwise. DecodeHandOver tries version 1, then version
 * 2, and checks every count before it indexes a field. Fields checks the mark and splits the rest;
 * ExtrasAt reads the three fields after a URL, so each caller first makes sure four fields remain.
 */
#include "app/startup/HandOver.h"

namespace app {
namespace {

// A version mark, then NUL-ended UTF-8 fields, as no field can hold a NUL.
// Version 1: the directory and each argument. Version 2: the directory, the
// number of arguments, the arguments, then four fields for each URL with
// extras (URL, Referer, cookies, file name).
constexpr char kMark1[] = "VEXTORO-COMMAND-LINE-1";
constexpr char kMark2[] = "VEXTORO-COMMAND-LINE-2";
constexpr char kExtrasMark[] = "VEXTORO-LINK-EXTRAS-1";
// Each URL with extras takes exactly this many fields: the URL, then ExtrasAt's three.
constexpr qsizetype kExtrasFields = 4;

// Every field ends with a NUL, so an empty field is a lone NUL and every message ends with NUL.
void AppendField(QByteArray& message, const QByteArray& field) { message.append(field).append('\0'); }

void AppendExtras(QByteArray& message, const QByteArray& url, const LinkExtras& extras) {
  AppendField(message, url);
  AppendField(message, extras.referer);
  AppendField(message, extras.cookie);
  AppendField(message, extras.fileName);
}

// The fields of `message` after its mark, when it carries `mark`.
std::optional<QList<QByteArray>> Fields(const QByteArray& message, const char* mark) {
  // Example: "M\0dir\0a\0" loses its last NUL and becomes "M\0dir\0a". Splitting that gives M, dir
  // and a, and removing the mark leaves dir and a. Dropping the final NUL keeps split from adding
  // an empty last field.
  if (message.isEmpty() || !message.endsWith('\0')) return std::nullopt;
  QList<QByteArray> fields = message.chopped(1).split('\0');
  if (fields.isEmpty() || fields[0] != QByteArray(mark)) return std::nullopt;
  fields.removeFirst();
  return fields;
}

// Precondition: at + 3 is a valid index into `fields`.
LinkExtras ExtrasAt(const QList<QByteArray>& fields, qsizetype at) {
  return LinkExtras{fields[at + 1], fields[at + 2], fields[at + 3]};
}

}  // namespace

QByteArray EncodeHandOver(const HandedCommandLine& commandLine) {
  const bool withExtras = !commandLine.extras.isEmpty();
  QByteArray message;
  AppendField(message, withExtras ? kMark2 : kMark1);
  AppendField(message, commandLine.workingDir.toUtf8());
  // Version 2 needs the count because the argument fields and the extras fields follow one
  // another; without it the decoder could not tell where the arguments end.
  if (withExtras) AppendField(message, QByteArray::number(commandLine.arguments.size()));
  for (const QString& argument : commandLine.arguments) AppendField(message, argument.toUtf8());
  // QMap iterates in key order, so extras are written sorted by URL.
  for (auto it = commandLine.extras.cbegin(); it != commandLine.extras.cend(); ++it)
    AppendExtras(message, it.key().toUtf8(), it.value());
  return message;
}

std::optional<HandedCommandLine> DecodeHandOver(const QByteArray& message) {
  HandedCommandLine commandLine;
  if (const auto fields = Fields(message, kMark1)) {
    // A version-1 message must hold at least the directory.
    if (fields->isEmpty()) return std::nullopt;
    commandLine.workingDir = QString::fromUtf8(fields->at(0));
    for (qsizetype i = 1; i < fields->size(); ++i)
      commandLine.arguments.append(QString::fromUtf8(fields->at(i)));
    return commandLine;
  }
  const auto fields = Fields(message, kMark2);
  if (!fields || fields->size() < 2) return std::nullopt;
  bool isNumber = false;
  const qsizetype count = fields->at(1).toLongLong(&isNumber);
  const qsizetype extrasAt = 2 + count;
  // Example: dir, 2, u, --START_QUEUE, u, r, c, f is eight fields. The count is 2, extrasAt is 4,
  // and the 4 remaining fields form one whole extras group, so the message is accepted. A count
  // that is not a number, is negative, or reaches past the end is refused.
  if (!isNumber || count < 0 || extrasAt > fields->size() || (fields->size() - extrasAt) % kExtrasFields != 0)
    return std::nullopt;
  commandLine.workingDir = QString::fromUtf8(fields->at(0));
  for (qsizetype i = 2; i < extrasAt; ++i) commandLine.arguments.append(QString::fromUtf8(fields->at(i)));
  for (qsizetype i = extrasAt; i < fields->size(); i += kExtrasFields)
    commandLine.extras.insert(QString::fromUtf8(fields->at(i)), ExtrasAt(*fields, i));
  return commandLine;
}

QByteArray EncodeLinkExtras(const QMap<QByteArray, LinkExtras>& extras) {
  QByteArray bytes;
  AppendField(bytes, kExtrasMark);
  for (auto it = extras.cbegin(); it != extras.cend(); ++it) AppendExtras(bytes, it.key(), it.value());
  return bytes;
}

// An empty map encodes to the mark alone, and that decodes back to an empty map.
std::optional<QMap<QByteArray, LinkExtras>> DecodeLinkExtras(const QByteArray& bytes) {
  const auto fields = Fields(bytes, kExtrasMark);
  if (!fields || fields->size() % kExtrasFields != 0) return std::nullopt;
  QMap<QByteArray, LinkExtras> extras;
  for (qsizetype i = 0; i < fields->size(); i += kExtrasFields)
    extras.insert(fields->at(i), ExtrasAt(*fields, i));
  return extras;
}

}  // namespace app
