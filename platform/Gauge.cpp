#include "platform/Gauge.h"

#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace platform {

namespace {

__extension__ typedef __int128 Wide;

}  // namespace

// One step of the running block every 50 ms; a full sweep takes 40 steps.
constexpr int kBusyIntervalMs = 50;
constexpr int kBusySteps = 40;

TGauge::TGauge(QWidget* parent) : QWidget(parent) {
  // Every paint covers the whole gauge: what lies behind it is not repainted
  // with each step, which would cost more than the gauge itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  m_busyTimer.setInterval(kBusyIntervalMs);
  connect(&m_busyTimer, &QTimer::timeout, this, [this] {
    m_busyStep = (m_busyStep + 1) % (2 * kBusySteps);
    update();
  });
}

std::int64_t TGauge::Progress() const { return m_progress; }

void TGauge::SetProgress(std::int64_t progress) {
  m_progress =
      m_busy ? std::max(progress, MinValue()) : std::clamp<std::int64_t>(progress, MinValue(), m_maxValue);
  Changed();
}

std::int64_t TGauge::MaxValue() const { return m_maxValue; }

void TGauge::SetMaxValue(std::int64_t maxValue) {
  if (m_busy) SetBusy(false);
  m_maxValue = std::max(maxValue, MinValue());
  m_progress = std::min(m_progress, m_maxValue);
  Changed();
}

std::int64_t TGauge::MinValue() const { return 0; }

void TGauge::SetBusy(bool busy) {
  if (busy == m_busy) return;
  m_busy = busy;
  m_busyStep = 0;
  if (m_busy && isVisible()) {
    m_busyTimer.start();
  } else {
    m_busyTimer.stop();
  }
  if (!m_busy) m_progress = std::min(m_progress, m_maxValue);
  m_shownPercent = -1;  // whatever it showed, the look changes
  Changed();
}

void TGauge::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (m_busy) m_busyTimer.start();
}

void TGauge::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  m_busyTimer.stop();
}

int TGauge::PercentDone() const {
  if (m_busy) return 0;
  const std::int64_t range = m_maxValue - MinValue();
  if (range <= 0) return 0;
  // 128-bit, so that progress * 100 cannot overflow for sizes near 2^63.
  return static_cast<int>(static_cast<Wide>(m_progress - MinValue()) * 100 / range);
}

QSize TGauge::sizeHint() const { return {200, fontMetrics().height() + 8}; }

void TGauge::Changed() {
  const int percent = PercentDone();
  if (percent == m_shownPercent) return;
  m_shownPercent = percent;
  update();
}

void TGauge::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const QRect frame = rect().adjusted(0, 0, -1, -1);
  painter.fillRect(rect(), palette().base());
  if (m_busy) {
    // A quarter-wide block running to and fro; no percentage to show.
    const int block = std::max(width() / 4, 1);
    const int step = m_busyStep < kBusySteps ? m_busyStep : 2 * kBusySteps - m_busyStep;
    painter.fillRect(QRect((width() - block) * step / kBusySteps, 0, block, height()), palette().highlight());
    painter.setPen(palette().dark().color());
    painter.drawRect(frame);
    return;
  }
  const int filled = static_cast<int>(static_cast<std::int64_t>(width()) * m_shownPercent / 100);
  painter.fillRect(QRect(0, 0, filled, height()), palette().highlight());
  painter.setPen(palette().dark().color());
  painter.drawRect(frame);
  const QString text = QString::number(m_shownPercent) + QLatin1Char('%');
  // The text is drawn twice, clipped to each side of the bar's edge, so it stays
  // readable on both colours.
  painter.setClipRect(QRect(0, 0, filled, height()));
  painter.setPen(palette().highlightedText().color());
  painter.drawText(rect(), Qt::AlignCenter, text);
  painter.setClipRect(QRect(filled, 0, width() - filled, height()));
  painter.setPen(palette().text().color());
  painter.drawText(rect(), Qt::AlignCenter, text);
}

}  // namespace platform
