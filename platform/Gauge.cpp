#include "platform/Gauge.h"

#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace platform {

namespace {

__extension__ typedef __int128 Wide;

}  // namespace

TGauge::TGauge(QWidget* parent) : QWidget(parent) {}

std::int64_t TGauge::Progress() const { return m_progress; }

void TGauge::SetProgress(std::int64_t progress) {
  m_progress = std::clamp<std::int64_t>(progress, MinValue(), m_maxValue);
  Changed();
}

std::int64_t TGauge::MaxValue() const { return m_maxValue; }

void TGauge::SetMaxValue(std::int64_t maxValue) {
  m_maxValue = std::max(maxValue, MinValue());
  m_progress = std::min(m_progress, m_maxValue);
  Changed();
}

std::int64_t TGauge::MinValue() const { return 0; }

int TGauge::PercentDone() const {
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
