#pragma once

#include <QWidget>

class QLabel;

namespace platform {

// Holds a one-line label whose text changes often, such as a status line
// refreshed every second. A label in a layout asks for a new layout at each
// new text, and the windows above it pass that on up to the top, where a tab
// widget answers by repainting the whole window. The held label keeps a fixed
// size (this holder's), so a new text repaints its own line only. The holder
// takes the label's place in a layout: one line high, any width.
class LabelLine : public QWidget {
  Q_OBJECT
 public:
  // Takes `label` as its child.
  explicit LabelLine(QLabel* label, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QLabel* m_label;
};

}  // namespace platform
