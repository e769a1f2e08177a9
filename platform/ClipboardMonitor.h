#pragma once

#include <QMetaObject>
#include <QObject>

#include <functional>

namespace platform {

// Reports changes of the system clipboard. Capture is off at creation.
class TBigClipboardMonitor : public QObject {
  Q_OBJECT
 public:
  explicit TBigClipboardMonitor(QObject* parent = nullptr);
  ~TBigClipboardMonitor() override;  // ends capture

  bool Monitoring() const;
  // On: starts watching the clipboard and fires OnClipboardChange once at once,
  // inside this call, as if the clipboard had just changed; then after every change.
  // Off: stops watching. Setting the current value does nothing.
  void SetMonitoring(bool on);

  // Fires on the GUI thread with this monitor. The handler may switch capture off
  // or delete the monitor.
  std::function<void(TBigClipboardMonitor*)> OnClipboardChange;

 private:
  void Notify();

  QMetaObject::Connection m_connection;
  bool m_monitoring = false;
};

}  // namespace platform
