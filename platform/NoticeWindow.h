#pragma once

#include <QObject>

#include <functional>

namespace platform {

// The hidden window of a component: notices posted to it run after the
// current handler has returned, in posting order across all receivers.
// Destroying the window drops its pending notices, so a notice never runs
// into a destroyed owner.
class NoticeWindow : public QObject {
  Q_OBJECT
 public:
  explicit NoticeWindow(QObject* parent = nullptr);

  // Queues `notice` to run from the event loop.
  void Post(std::function<void()> notice);

 protected:
  bool event(QEvent* e) override;
};

// Number of notices posted (by any NoticeWindow) and not yet run or dropped.
int PendingNoticeCount();

}  // namespace platform
