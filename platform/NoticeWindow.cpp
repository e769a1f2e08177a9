#include "platform/NoticeWindow.h"

#include <QCoreApplication>
#include <QEvent>

namespace platform {
namespace {

int g_pendingNotices = 0;

const QEvent::Type kNoticeEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class NoticeEvent : public QEvent {
 public:
  explicit NoticeEvent(std::function<void()> notice) : QEvent(kNoticeEventType), m_notice(std::move(notice)) {
    ++g_pendingNotices;
  }
  // Runs on delivery and when Qt discards the event with its receiver.
  ~NoticeEvent() override { --g_pendingNotices; }

  std::function<void()> Take() { return std::exchange(m_notice, nullptr); }

 private:
  std::function<void()> m_notice;
};

}  // namespace

NoticeWindow::NoticeWindow(QObject* parent) : QObject(parent) {}

void NoticeWindow::Post(std::function<void()> notice) {
  QCoreApplication::postEvent(this, new NoticeEvent(std::move(notice)));
}

bool NoticeWindow::event(QEvent* e) {
  if (e->type() != kNoticeEventType) return QObject::event(e);
  // The event is deleted after this returns; take the notice out first so the
  // pending count already excludes it while it runs.
  auto notice = static_cast<NoticeEvent*>(e)->Take();
  if (notice) notice();
  return true;
}

int PendingNoticeCount() { return g_pendingNotices; }

}  // namespace platform
