#include "app/store/UrlListFile.h"

namespace app {

QList<QByteArray> ParseUrlList(const QByteArray& data) {
  QList<QByteArray> urls;
  QByteArray line;
  bool ended = false;
  auto finishLine = [&] {
    // Blanks around a URL are no part of it.
    const QByteArray url = line.trimmed();
    if (!url.isEmpty() && url.at(0) != '#') urls.append(url);
    line.clear();
  };
  for (qsizetype i = 0; i < data.size() && !ended; ++i) {
    const char c = data.at(i);
    switch (c) {
      case '\x1a':
        ended = true;
        break;
      case '\n':
        finishLine();
        break;
      case '\r':
        // CR LF ends the line at the LF; a lone CR is dropped.
        break;
      default:
        line.append(c);
    }
  }
  finishLine();
  return urls;
}

}  // namespace app
