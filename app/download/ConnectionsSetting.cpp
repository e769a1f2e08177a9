/*
 * Reads a connection count from text. The text is trimmed and must be only digits, from 1 to
 * kMaxConnections; otherwise ParseConnections uses kDefaultConnections.
 */
#include "app/download/ConnectionsSetting.h"

namespace app {

std::optional<int> ConnectionsFromText(const QString& text) {
  const QString trimmed = text.trimmed();
  // Rejects signs that toInt would accept, such as "+3"; empty text passes this loop but then
  // fails toInt.
  for (const QChar c : trimmed)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  bool ok = false;
  const int value = trimmed.toInt(&ok);
  if (!ok || value < 1 || value > kMaxConnections) return std::nullopt;
  return value;
}

int ParseConnections(const QString& text) { return ConnectionsFromText(text).value_or(kDefaultConnections); }

}  // namespace app
