#pragma once

#include <QTimer>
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
  // At least 0; re-clamps Progress and ends the busy state: the range is known.
  void SetMaxValue(std::int64_t maxValue);
  // Busy: the total is unknown. A block runs to and fro instead of a filled
  // bar and a percentage; Progress keeps any count of at least 0 and
  // PercentDone is 0. Leaving it re-clamps Progress to the range.
  bool Busy() const { return m_busy; }
  void SetBusy(bool busy);
  std::int64_t MinValue() const;  // always 0
  // (Progress - Min) * 100 / (Max - Min), truncated; 0 when the range is 0.
  int PercentDone() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void Changed();

  std::int64_t m_progress = 0;
  std::int64_t m_maxValue = 100;
  int m_shownPercent = 0;
  bool m_busy = false;
  int m_busyStep = 0;  // where the running block stands
  QTimer m_busyTimer;  // moves it while the gauge is busy and visible
};

}  // namespace platform
