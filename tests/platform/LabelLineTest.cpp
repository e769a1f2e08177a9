#include "platform/LabelLine.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

#include "tests/support/EventPump.h"

namespace {

// Counts the layout requests that reach a widget.
class LayoutRequestCounter : public QObject {
 public:
  int requests = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++requests;
    return false;
  }
};

// A window shaped like the main one: a tab page holding a group box whose
// layout holds the status line, either a bare label or one in a LabelLine.
struct StatusWindow {
  QTabWidget tabs;
  QLabel* label = new QLabel;
  QWidget* line = nullptr;

  explicit StatusWindow(bool held) {
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    auto* group = new QGroupBox(QStringLiteral("Status"), page);
    auto* groupLayout = new QVBoxLayout(group);
    label->setTextFormat(Qt::PlainText);
    if (held) {
      line = new platform::LabelLine(label, group);
    } else {
      label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
      line = label;
    }
    groupLayout->addWidget(line);
    groupLayout->addStretch(1);
    pageLayout->addWidget(group);
    tabs.addTab(page, QStringLiteral("Queue"));
    tabs.resize(400, 200);
    tabs.show();
    testsupport::PumpFor(50);
  }
};

TEST(LabelLine, ANewTextStaysWithinItsLine) {
  // The bare label shows what the holder prevents: each new text asks the tab
  // widget for a new layout, which repaints the whole window.
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "bare");
    StatusWindow window(held);
    LayoutRequestCounter counter;
    window.tabs.installEventFilter(&counter);
    for (int second = 1; second <= 5; ++second) {
      window.label->setText(QStringLiteral("%1.00 MB downloaded").arg(second * 1000));
      testsupport::PumpFor(10);
    }
    window.tabs.removeEventFilter(&counter);
    if (held) {
      EXPECT_EQ(counter.requests, 0);
    } else {
      EXPECT_GT(counter.requests, 0);
    }
    EXPECT_EQ(window.label->text(), QStringLiteral("5000.00 MB downloaded"));
  }
}

TEST(LabelLine, TheLabelFillsTheLineAtAnyWidthAndALongTextWidensNothing) {
  StatusWindow window(true);
  const int lineHeight = window.label->minimumSizeHint().height();
  EXPECT_EQ(window.line->height(), lineHeight);
  EXPECT_EQ(window.label->size(), window.line->size());

  window.tabs.resize(600, 240);
  testsupport::PumpFor(50);
  EXPECT_EQ(window.label->size(), window.line->size());
  const int width = window.tabs.width();

  window.label->setText(QString(500, QLatin1Char('x')));
  testsupport::PumpFor(50);
  EXPECT_EQ(window.tabs.width(), width);
  EXPECT_EQ(window.line->height(), lineHeight);
  EXPECT_EQ(window.label->size(), window.line->size());
}

}  // namespace
