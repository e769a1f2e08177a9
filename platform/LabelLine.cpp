#include "platform/LabelLine.h"

#include <QEvent>
#include <QLabel>
#include <QResizeEvent>

namespace platform {

LabelLine::LabelLine(QLabel* label, QWidget* parent) : QWidget(parent), m_label(label) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  m_label->setParent(this);
  m_label->move(0, 0);
}

// One line of the label's font, whatever the text: the height never follows a new text.
QSize LabelLine::sizeHint() const { return QSize(0, m_label->minimumSizeHint().height()); }

QSize LabelLine::minimumSizeHint() const { return sizeHint(); }

void LabelLine::resizeEvent(QResizeEvent* event) {
  m_label->setFixedSize(event->size());
  QWidget::resizeEvent(event);
}

void LabelLine::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateGeometry();
  QWidget::changeEvent(event);
}

}  // namespace platform
