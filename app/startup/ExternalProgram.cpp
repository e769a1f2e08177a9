/*
 * Builds the arguments for the external program that is run on a downloaded file.
 * ExternalProgramArguments first splits the argument text with QProcess::splitCommand, then passes
 * each word through ReplacePlaceholders with the full path, the name and the directory. The
 * placeholder search compares text through MatchesFolded, ignoring ASCII case.
 */
#include "app/startup/ExternalProgram.h"

#include <QProcess>

namespace app {
namespace {

QChar FoldAscii(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') ? QChar(u - (u'a' - u'A')) : c;
}

// An empty needle is refused: it would match at every position and advance `at` by zero, so
// ReplacePlaceholders would never end. A needle that would run past the end of the text does not
// match either.
bool MatchesFolded(const QString& text, qsizetype at, const QString& needle) {
  if (needle.isEmpty() || at + needle.size() > text.size()) return false;
  for (qsizetype k = 0; k < needle.size(); ++k) {
    if (FoldAscii(text[at + k]) != FoldAscii(needle[k])) return false;
  }
  return true;
}

}  // namespace

QString ReplacePlaceholders(const QString& source, const QList<QPair<QString, QString>>& placeholders) {
  QString result;
  qsizetype at = 0;
  while (at < source.size()) {
    bool replaced = false;
    // Placeholders are tried in list order, and the first one matching at `at` wins.
    for (const auto& [placeholder, value] : placeholders) {
      if (!MatchesFolded(source, at, placeholder)) continue;
      result += value;
      at += placeholder.size();
      replaced = true;
      break;
    }
    // When nothing matches here, one character is copied and the scan moves on by one.
    if (!replaced) result += source[at++];
  }
  return result;
}

QStringList ExternalProgramArguments(const QString& arguments, const QString& filePath) {
  // "/x/a.bin" gives the directory "/x/" and the name "a.bin". A path without a slash becomes the
  // name itself, and its directory is just "/".
  const qsizetype slash = filePath.lastIndexOf(QLatin1Char('/'));
  QString directory = slash < 0 ? QString() : filePath.left(slash + 1);
  // When a slash was found, left(slash + 1) already ends with '/', so this append only takes
  // effect when there is no slash.
  if (!directory.endsWith(QLatin1Char('/'))) directory += QLatin1Char('/');
  const QString name = slash < 0 ? filePath : filePath.mid(slash + 1);
  const QList<QPair<QString, QString>> placeholders = {
      {QStringLiteral("%s"), filePath}, {QStringLiteral("%f"), name}, {QStringLiteral("%d"), directory}};
  QStringList words = QProcess::splitCommand(arguments);
  for (QString& word : words) word = ReplacePlaceholders(word, placeholders);
  return words;
}

QString ExternalProgramFailureText(const QString& program) {
  return program.isEmpty() ? QStringLiteral("No external program is set: nothing was started.")
                           : QStringLiteral("The external program \"%1\" could not be started.").arg(program);
}

}  // namespace app
