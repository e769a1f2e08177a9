#pragma once

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/download/segmented/SegmentPlan.h"
#include "app/download/segmented/SegmentState.h"
#include "app/download/segmented/SegmentStateSaver.h"

namespace platform {
class OffsetWriter;
}  // namespace platform

namespace app {

class DownloadDriver;

// The file of a download fetched over several connections: the plan of its
// parts, the target written at their offsets, the state file that records
// them, and how the run ends for the file. The HTTP and the FTP path each
// hold one and tell it their outcome texts.
class SegmentedTarget {
 public:
  struct Texts {
    QByteArray failurePrefix;  // begins the text of a local file that fails
    QByteArray downloaded;     // the outcome of a complete new download
    QByteArray continued;      // the outcome of a complete continued one
  };

  SegmentedTarget(DownloadDriver& driver, Texts texts);
  ~SegmentedTarget();
  SegmentedTarget(const SegmentedTarget&) = delete;
  SegmentedTarget& operator=(const SegmentedTarget&) = delete;

  // Readies a run into `path` (kept: the item's record may be cleared while
  // the run ends): a new plan of `size` bytes, or the parts of `continued`;
  // false when those parts do not fit `size`. `validator` and `urlKey` go
  // into the state file.
  bool Begin(const QByteArray& path, std::int64_t size, const QByteArray& validator, const QByteArray& urlKey,
             int connections, std::int64_t minPartSize, const std::optional<SegmentState>& continued);
  bool Planned() const { return m_plan != nullptr; }
  SegmentPlan& Plan() { return *m_plan; }
  const SegmentPlan& Plan() const { return *m_plan; }
  bool Continued() const { return m_continued; }
  const QByteArray& Path() const { return m_path; }

  // Opens the file for writing; false with `failure` the outcome text.
  bool Open(QByteArray& failure);
  bool IsOpen() const { return m_writer != nullptr; }
  // Writes what connection `index` received at the next offset of its part,
  // cut at the part's end, and tells the progress. The bytes kept, or
  // kWriteFailed with `failure` the outcome text.
  static constexpr std::int64_t kWriteFailed = -1;
  std::int64_t Write(int index, const char* data, std::int64_t length, QByteArray& failure);
  // The same for `length` bytes waiting in the pipe behind `pipeFd`; what
  // lies past the part's end stays in the pipe.
  std::int64_t WriteFromPipe(int index, int pipeFd, std::int64_t length, QByteArray& failure);
  // Saves the parts: at once when `force`, else when due, by a thread of its
  // own that first puts the target's bytes on stable storage, so the transfers
  // never wait for the disk.
  void SaveState(bool force);

  // The connections are gone: no save runs any more.
  void EndSaves();
  // Every part has arrived: the file is put on the disk and closed, the state
  // file goes, the outcome is recorded, the program runs and the item ends.
  void EndComplete();
  // The run ends short: a file nothing arrived in goes with its state; any
  // other keeps its parts in the state file for a later run.
  void EndIncomplete();

 private:
  // Writes what `writeAt(offset, count)` puts at the part's next offset, cut
  // at the part's end, and books it.
  std::int64_t Keep(int index, std::int64_t length, QByteArray& failure,
                    const std::function<bool(std::int64_t, std::int64_t)>& writeAt);
  DownloadDriver& m_driver;
  Texts m_texts;
  QByteArray m_path;
  std::unique_ptr<SegmentPlan> m_plan;
  std::unique_ptr<platform::OffsetWriter> m_writer;
  SegmentSaveThrottle m_throttle;
  SegmentState m_state;
  SegmentStateSaver m_saver;
  int m_syncFd = -1;  // the target, read-only: what the saver thread syncs
  bool m_continued = false;
};

}  // namespace app
