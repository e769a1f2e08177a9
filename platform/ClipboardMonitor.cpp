#include "platform/ClipboardMonitor.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

namespace platform {

TBigClipboardMonitor::TBigClipboardMonitor(QObject* parent) : QObject(parent) {}

TBigClipboardMonitor::~TBigClipboardMonitor() { SetMonitoring(false); }

bool TBigClipboardMonitor::Monitoring() const { return m_monitoring; }

void TBigClipboardMonitor::SetMonitoring(bool on) {
  if (on == m_monitoring) return;
  m_monitoring = on;
  if (!on) {
    disconnect(m_connection);
    return;
  }
  m_connection =
      connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &TBigClipboardMonitor::Notify);
  Notify();
}

void TBigClipboardMonitor::Notify() {
  // A copy, so that a handler that deletes this monitor does not destroy the
  // function while it runs.
  const auto handler = OnClipboardChange;
  if (handler) handler(this);
}

}  // namespace platform
