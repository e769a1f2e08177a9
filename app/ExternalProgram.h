#pragma once

#include <QString>

namespace app {

// Replaces every occurrence of `placeholder` in `source` by `value`, matching ASCII letters
// without regard to case ("%S" matches "%s"). An inserted value is not searched again.
QString ReplacePlaceholder(const QString& placeholder, const QString& value, const QString& source);

// The parameter text for the external program: "%s" -> the full path, then "%f" -> the file
// name, then "%d" -> the directory with a trailing "/", each pass on the previous result.
QString ExternalProgramParameters(const QString& arguments, const QString& filePath);

}  // namespace app
