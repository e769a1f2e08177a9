#pragma once

#include <QByteArray>

#include <QList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/download/segmented/SegmentPlan.h"
#include "app/download/segmented/SegmentState.h"
#include "app/download/segmented/SegmentedTarget.h"

namespace http {
class THttpCli;
}  // namespace http

namespace app {

class DownloadDriver;
struct TCurrentDownload;

// One HTTP item fetched over several connections, each with its own THttpCli
// asking for a range and writing it at its offset of the target. The first
// range is a probe: only a 206 carrying exactly that range opens the other
// connections; anything else hands the item back to the one-request path. A
// state file beside the target records the parts, so that a later run goes on
// with them.
class SegmentedHttpPath {
 public:
  enum class Result {
    Ended,     // the item has ended here (its outcome recorded, OnFinished raised)
    FallBack,  // nothing was written: the one-request path takes the item
  };

  // `configure` readies a new client exactly as the one-request path readies its own.
  SegmentedHttpPath(DownloadDriver& driver, std::function<void(http::THttpCli*)> configure);
  ~SegmentedHttpPath();

  // Fetches the item into m_item.LocalPath over up to `connections` connections.
  // `size` is the document's size (> 0), `validator` its ETag or Last-Modified;
  // `continued` holds the parts of an earlier run when they are to go on.
  Result Run(std::int64_t size, const QByteArray& validator, int connections,
             const std::optional<SegmentState>& continued);
  bool Active() const { return m_active; }
  // The bytes this run has written, over all connections.
  std::int64_t Received() const { return m_target.Planned() ? m_target.Plan().Done() - m_startDone : 0; }
  void Interrupt();
  // Parts smaller than this are not split further.
  void SetMinPartSize(std::int64_t bytes) { m_minPartSize = bytes; }

 private:
  struct Connection;
  enum class Phase { Probing, Running, Done };

  void StartRequest(Connection& c, const SegmentRange& range);
  void DocBegin(Connection& c);
  void DocData(Connection& c, const char* data, std::int64_t len);
  void RequestDone(Connection& c);
  // Gives up `c`: its part goes back to the plan; `why` is the failure text
  // the item ends with should no connection be left.
  void GiveUp(Connection& c, const QByteArray& why);
  void HandOutParts();
  void AbortAll();
  // A connection whose part just ended takes the next one once its client is ready.
  bool AnyWaitingForReady() const;
  bool OpenTarget();
  QByteArray FailureTextOf(Connection& c) const;
  Result Finish();

  DownloadDriver& m_driver;
  TCurrentDownload& m_item;
  std::function<void(http::THttpCli*)> m_configure;
  std::vector<std::unique_ptr<Connection>> m_connections;
  SegmentedTarget m_target;
  Phase m_phase = Phase::Probing;
  bool m_active = false;
  bool m_aborted = false;      // Stop or a queue edit
  bool m_fallBack = false;     // the probe's answer was no fitting 206
  bool m_writeFailed = false;  // the target refused a write: the item ends
  std::int64_t m_minPartSize = SegmentPlan::kDefaultMinPartSize;
  QByteArray m_failure;      // the text of the last connection given up
  bool m_removeHead = true;  // whether the failure ends the entry
  std::int64_t m_startDone = 0;
};

// The ETag, else the Last-Modified value of a response header (empty when neither).
QByteArray DocumentValidator(const QList<QByteArray>& headerLines);

}  // namespace app
