// The file of a segmented download: its parts, the writes at their offsets,
// the state file and the end of the run for the file.
#include "app/download/segmented/SegmentedTarget.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "app/download/DownloadDriver.h"
#include "platform/net/OffsetWriter.h"

namespace app {

using Kind = DriverProgress::Kind;

SegmentedTarget::SegmentedTarget(DownloadDriver& driver, Texts texts)
    : m_driver(driver), m_texts(std::move(texts)) {}

// Joins a running save and closes the sync descriptor, so no save thread outlives the target.
SegmentedTarget::~SegmentedTarget() { EndSaves(); }

bool SegmentedTarget::Begin(const QByteArray& path, std::int64_t size, const QByteArray& validator,
                            const QByteArray& urlKey, int connections, std::int64_t minPartSize,
                            const std::optional<SegmentState>& continued) {
  // A new throttle and no writer, so a save of an earlier run cannot fire in this one.
  m_throttle = SegmentSaveThrottle();
  m_writer.reset();
  m_path = path;
  m_continued = continued.has_value();
  if (continued) {
    std::optional<SegmentPlan> restored =
        SegmentPlan::Restore(size, continued->parts, connections, minPartSize);
    if (!restored) return false;
    m_plan = std::make_unique<SegmentPlan>(std::move(*restored));
  } else {
    m_plan = std::make_unique<SegmentPlan>(size, connections, minPartSize);
  }
  // The parts stay empty here. Each save fills them from the plan.
  m_state = SegmentState{size, validator, urlKey, {}};
  return true;
}

bool SegmentedTarget::Open(QByteArray& failure) {
  m_writer = std::make_unique<platform::OffsetWriter>();
  const auto mode =
      m_continued ? platform::OffsetWriter::Mode::OpenOrCreate : platform::OffsetWriter::Mode::CreateNew;
  if (m_writer->Open(m_path, mode)) {
    // A second, read-only descriptor for the saver thread to sync. If it fails, m_syncFd stays -1:
    // throttled saves are skipped, but forced ones still run.
    m_syncFd = ::open(m_path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return true;
  }
  failure = m_texts.failurePrefix + "cannot open the local file (" + m_writer->ErrorText().toUtf8() + ")";
  m_writer.reset();
  return false;
}

std::int64_t SegmentedTarget::Write(int index, const char* data, std::int64_t length, QByteArray& failure) {
  return Keep(index, length, failure,
              [&](std::int64_t offset, std::int64_t keep) { return m_writer->WriteAt(offset, data, keep); });
}

std::int64_t SegmentedTarget::WriteFromPipe(int index, int pipeFd, std::int64_t length, QByteArray& failure) {
  return Keep(index, length, failure, [&](std::int64_t offset, std::int64_t keep) {
    return m_writer->WriteFromPipeAt(offset, pipeFd, keep);
  });
}

std::int64_t SegmentedTarget::Keep(int index, std::int64_t length, QByteArray& failure,
                                   const std::function<bool(std::int64_t, std::int64_t)>& writeAt) {
  // With room 100 and 150 bytes received, 100 are written at NextOffset and returned; the caller
  // sees that 50 were not kept. With no room, nothing is written or reported and 0 comes back.
  const std::int64_t keep = std::min(length, m_plan->Room(index));
  if (keep <= 0) return 0;
  if (!writeAt(m_plan->NextOffset(index), keep)) {
    failure = m_texts.failurePrefix + "cannot write the local file (" + m_writer->ErrorText().toUtf8() + ")";
    return kWriteFailed;
  }
  // The plan books bytes only after they are written, so the state never counts bytes that failed.
  m_plan->Record(index, keep);
  m_driver.Progress(Kind::Received, m_plan->Done());
  SaveState(false);
  return keep;
}

void SegmentedTarget::SaveState(bool force) {
  // With no open file there is nothing to save.
  if (!m_writer) return;
  QString reason;
  if (force) {
    // A running save ends first, so two saves never write the state file at once.
    m_saver.Join();
    // The bytes the state counts reach the disk before the state does.
    if (!m_writer->Sync()) return;
    m_state.parts = m_plan->Parts();
    SaveSegmentState(m_path, m_state, reason);
    return;
  }
  const SegmentSaveThrottle::Clock::time_point now = SegmentSaveThrottle::Clock::now();
  // A save is skipped while the last one still runs, before the throttle is due, or with no sync
  // descriptor.
  if (m_saver.Busy() || !m_throttle.Due(now) || m_syncFd < 0) return;
  // The time is marked before the thread starts, so the next due check counts from this save.
  m_throttle.Saved(now);
  // Every byte this snapshot counts has been written already: the saver's
  // sync puts them on the disk before the state claims them.
  SegmentState snapshot = m_state;
  snapshot.parts = m_plan->Parts();
  m_saver.Start(m_syncFd, m_path, std::move(snapshot));
}

void SegmentedTarget::EndSaves() {
  m_saver.Join();
  // The descriptor is set to -1, so a second call only joins.
  if (m_syncFd >= 0) ::close(m_syncFd);
  m_syncFd = -1;
}

void SegmentedTarget::EndComplete() {
  bool written = m_writer->Sync();
  // Close runs even after a failed sync, and either failure fails the item. The error text is read
  // before the writer goes.
  written = m_writer->Close() && written;
  const QString writeError = m_writer->ErrorText();
  m_writer.reset();
  if (!written) {
    m_driver.Record(m_texts.failurePrefix + "cannot write the local file (" + writeError.toUtf8() + ")");
    m_driver.Progress(Kind::Idle);
    m_driver.EndItem(true);
    return;
  }
  QString reason;
  // The state file goes only after the file is synced and closed.
  RemoveSegmentState(m_path, reason);
  m_driver.Record(m_continued ? m_texts.continued : m_texts.downloaded, m_path);
  m_driver.Progress(Kind::Idle);
  if (m_driver.Settings().RunProgramEnabled()) m_driver.RunProgramOn(m_path);
  m_driver.EndItem(true);
}

void SegmentedTarget::EndIncomplete() {
  if (!m_writer) return;
  // A continued run keeps its file even when this run wrote nothing, since the earlier parts are
  // in it.
  if (m_plan->Done() == 0 && !m_continued) {
    // Nothing arrived: no empty file and no state of it stay behind.
    m_writer->Close();
    m_writer.reset();
    ::unlink(m_path.constData());
    QString reason;
    RemoveSegmentState(m_path, reason);
  } else {
    // The forced save syncs the file and writes the parts before the file closes.
    SaveState(true);
    m_writer->Close();
    m_writer.reset();
  }
}

}  // namespace app
