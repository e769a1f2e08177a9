/*
 * Builds the parameter text for an external program by replacing placeholders with parts of a file
 * path. Placeholder matching upper-cases only ASCII "a" to "z" on both sides.
 * ExternalProgramParameters splits the path once and feeds each ReplacePlaceholder result into the
 * next pass.
 */
#include "app/ExternalProgram.h"

namespace app {
namespace {

QChar FoldAscii(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') ? QChar(u - (u'a' - u'A')) : c;
}

qsizetype FindFolded(const QString& text, const QString& needle, qsizetype from) {
  // This is the last start at which the needle still fits; a needle longer than the text makes it
  // negative, so nothing is found.
  const qsizetype last = text.size() - needle.size();
  for (qsizetype i = from; i <= last; ++i) {
    qsizetype k = 0;
    while (k < needle.size() && FoldAscii(text[i + k]) == FoldAscii(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return -1;
}

}  // namespace

QString ReplacePlaceholder(const QString& placeholder, const QString& value, const QString& source) {
  // An empty placeholder would match at every position without advancing, so the source comes back
  // unchanged.
  if (placeholder.isEmpty() || source.isEmpty()) return source;
  QString result;
  qsizetype from = 0;
  for (qsizetype at = FindFolded(source, placeholder, 0); at >= 0;
       at = FindFolded(source, placeholder, from)) {
    result += QStringView(source).mid(from, at - from);
    result += value;
    from = at + placeholder.size();
  }
  result += QStringView(source).mid(from);
  return result;
}

QString ExternalProgramParameters(const QString& arguments, const QString& filePath) {
  const qsizetype slash = filePath.lastIndexOf(QLatin1Char('/'));
  // A path with no slash gives an empty directory, which then becomes "/". For example, "a/b.txt"
  // gives directory "a/" and name "b.txt".
  QString directory = slash < 0 ? QString() : filePath.left(slash + 1);
  if (!directory.endsWith(QLatin1Char('/'))) directory += QLatin1Char('/');
  const QString name = slash < 0 ? filePath : filePath.mid(slash + 1);
  QString text = ReplacePlaceholder(QStringLiteral("%s"), filePath, arguments);
  text = ReplacePlaceholder(QStringLiteral("%f"), name, text);
  return ReplacePlaceholder(QStringLiteral("%d"), directory, text);
}

}  // namespace app
