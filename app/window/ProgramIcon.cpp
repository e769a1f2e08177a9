#include "app/window/ProgramIcon.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace app {

QIcon ProgramIcon() {
  QSvgRenderer renderer(QStringLiteral(":/icons/vextoro.svg"));
  if (!renderer.isValid()) return QIcon();
  // Drawn here rather than by an icon plugin, so no plugin has to be found at run time.
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

}  // namespace app
