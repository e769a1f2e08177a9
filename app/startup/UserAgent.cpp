/*
 * Builds the fixed identifying strings; the window caption and the HTTP user agent both end with
 * the same authorship notice.
 */
#include "app/startup/UserAgent.h"

namespace app {

QString AuthorshipNotice() { return QStringLiteral("(c) The Vextoro developers"); }

QString WindowCaption() { return QStringLiteral("Vextorium v2.0 ") + AuthorshipNotice(); }

QString BuildUserAgent(const QString& osDescription) {
  return QStringLiteral("Vextoro/2.0; ") + osDescription + QStringLiteral("; ") + AuthorshipNotice();
}

}  // namespace app
