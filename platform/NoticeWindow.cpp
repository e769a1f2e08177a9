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
  // A notice dropped with its receiver stops counting here.
  ~NoticeEvent() override {
    if (!m_taken) --g_pendingNotices;
  }

  // Takes the notice out to run it; from here on it no longer counts as pending,
  // so a long-running notice (a whole queue run) does not look like work waiting.
  std::function<void()> Take() {
    if (!m_taken) --g_pendingNotices;
    m_taken = true;
    return std::exchange(m_notice, nullptr);
  }

 private:
  std::function<void()> m_notice;
  bool m_taken = false;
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
