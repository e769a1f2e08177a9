#pragma once

#include <QWidget>

#include <cstdint>

namespace platform {

// A horizontal progress bar with its own percentage text ("48%"). Minimum 0,
// maximum 100 by default; Progress is kept within [0, MaxValue]. The widget
// repaints only when the shown percentage changes, so frequent progress
// updates within one percent cost nothing.
class TGauge : public QWidget {
  Q_OBJECT
 public:
  explicit TGauge(QWidget* parent = nullptr);

  std::int64_t Progress() const;
  void SetProgress(std::int64_t progress);  // clamped to [0, MaxValue]
  std::int64_t MaxValue() const;
  void SetMaxValue(std::int64_t maxValue);  // at least 0; re-clamps Progress
  std::int64_t MinValue() const;            // always 0
  // (Progress - Min) * 100 / (Max - Min), truncated; 0 when the range is 0.
  int PercentDone() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Changed();

  std::int64_t m_progress = 0;
  std::int64_t m_maxValue = 100;
  int m_shownPercent = 0;
};

}  // namespace platform
