#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace app {

// Replaces, in one pass from left to right, every occurrence of any of the
// placeholders (first of the list, value second) in `source`, matching ASCII
// letters without regard to case ("%S" matches "%s"). An inserted value is
// never searched again, so a value that holds a placeholder keeps it.
QString ReplacePlaceholders(const QString& source, const QList<QPair<QString, QString>>& placeholders);

// The arguments for the external program. The argument text is first split
// into words as a shell splits quoted words (without a shell's expansions);
// then in each word "%s" becomes the full path, "%f" the file name and "%d"
// the directory with a trailing "/", in one pass. A path therefore stays
// inside the word it was put in, whatever it holds.
QStringList ExternalProgramArguments(const QString& arguments, const QString& filePath);

// The stderr line and the notice text for a program that could not be started.
QString ExternalProgramFailureText(const QString& program);

}  // namespace app
