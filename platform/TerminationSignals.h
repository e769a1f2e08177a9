#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace platform {

// Turns SIGTERM, SIGINT and SIGHUP into a callback on the GUI thread, so the
// program can run its exit sequence. Installs the handlers on construction and
// restores the previous ones when the last instance is destroyed. Each live
// instance is told of each signal.
class TerminationSignals : public QObject {
  Q_OBJECT
 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

  // Fires from the event loop, once per signal received.
  std::function<void(int signalNumber)> OnSignal;

 private:
  void Drain();

  int m_readFd = -1;
  int m_writeFd = -1;
  int m_slot = -1;
  QSocketNotifier* m_notifier = nullptr;
};

}  // namespace platform
