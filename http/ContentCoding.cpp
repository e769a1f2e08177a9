#include "http/ContentCoding.h"

#include <algorithm>

namespace http {

// The wildcard stands for every coding this client cannot decode, so with
// qualities on it is offered at 0: a server then prefers "identity".
THttpContentCoding::THttpContentCoding()
    : m_codings{{QByteArrayLiteral("identity"), 1.0, true}, {QByteArrayLiteral("*"), 0.0, true}} {}

bool THttpContentCoding::SetQuality(const QByteArray& name, double quality) {
  for (TCoding& c : m_codings) {
    if (c.name == name) {
      c.quality = std::clamp(quality, 0.0, 1.0);
      return true;
    }
  }
  return false;
}

bool THttpContentCoding::SetCodingEnabled(const QByteArray& name, bool enabled) {
  for (TCoding& c : m_codings) {
    if (c.name == name) {
      c.enabled = enabled;
      return true;
    }
  }
  return false;
}

QByteArray THttpContentCoding::FormatQuality(double quality) {
  QByteArray text = QByteArray::number(quality, 'f', 3);
  if (text.contains('.')) {
    while (text.endsWith('0')) text.chop(1);
    if (text.endsWith('.')) text.chop(1);
  }
  return text;
}

QByteArray THttpContentCoding::AcceptEncoding() const {
  QByteArray list;
  for (const TCoding& c : m_codings) {
    if (!c.enabled) continue;
    if (!list.isEmpty()) list += ", ";
    list += c.name;
    if (m_useQuality) list += ";q=" + FormatQuality(c.quality);
  }
  return list;
}

}  // namespace http
