#pragma once

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/download/segmented/SegmentPlan.h"
#include "app/download/segmented/SegmentState.h"
#include "app/download/segmented/SegmentedTarget.h"

namespace ftp {
class TCustomFtpCli;
}  // namespace ftp

namespace app {

class DownloadDriver;
struct TCurrentDownload;

// One binary FTP item fetched over several control and data connection pairs,
// each logging in on its own and asking with REST and RETR for its part, which
// it writes at its offset of the target and stops at the part's end. The first
// connection is a probe: only once its data arrives do the others start; a
// probe that fails hands the item back to the one-connection path. A
// connection the server refuses or drops is given up and its part goes to the
// others. A state file beside the target records the parts.
class SegmentedFtpPath {
 public:
  enum class Result {
    Ended,      // the item has ended here (its outcome recorded, OnFinished raised)
    FallBack,   // nothing was written: the one-connection path takes the item
    Cancelled,  // Stop or a queue edit: that command records it; the parts are saved
  };

  // `configure` readies a new client for the item as the one-connection path
  // readies its own (server, login, file, mode, proxies).
  SegmentedFtpPath(DownloadDriver& driver, std::function<void(ftp::TCustomFtpCli*)> configure);
  ~SegmentedFtpPath();

  // Fetches the item into m_item.LocalPath over up to `connections` connections.
  // `size` is what SIZE reported (> 0); `continued` holds the parts of an
  // earlier run when they are to go on. A connection that receives nothing
  // for `idleTimeoutSeconds` is given up.
  Result Run(std::int64_t size, int connections, const std::optional<SegmentState>& continued,
             int idleTimeoutSeconds);
  bool Active() const { return m_active; }
  // Ends every connection; Run then returns Cancelled.
  void Interrupt() { m_aborted = true; }
  // Parts smaller than this are not split further.
  void SetMinPartSize(std::int64_t bytes) { m_minPartSize = bytes; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection;
  enum class Phase { Probing, Running, Done };

  void StartRequest(Connection& c, const SegmentRange& range);
  // Takes what connection c received, which `write` puts into the target: the
  // bytes kept, or SegmentedTarget::kWriteFailed with the failure text set.
  bool Sink(Connection& c, const std::function<std::int64_t(QByteArray& failure)>& write);
  void RequestDone(Connection& c, int error);
  void GiveUp(Connection& c, const QByteArray& why);
  void HandOutParts();
  void CheckIdle();
  void AbortAll();
  // An idle connection waits to log in again after its server refused it.
  bool AnyWaitingForLogin() const;
  // No connection but `c` is still taking parts.
  bool OnlyOneLeft(const Connection& c) const;
  bool OpenTarget();
  QByteArray FailureTextOf(const QByteArray& lastResponse, bool ended) const;
  Result Finish();

  DownloadDriver& m_driver;
  TCurrentDownload& m_item;
  std::function<void(ftp::TCustomFtpCli*)> m_configure;
  std::vector<std::unique_ptr<Connection>> m_connections;
  SegmentedTarget m_target;  // keeps its path: a Stop clears the item's record while the run ends
  Clock::duration m_idleLimit = std::chrono::seconds(60);
  Phase m_phase = Phase::Probing;
  bool m_active = false;
  bool m_aborted = false;
  bool m_fallBack = false;
  bool m_writeFailed = false;
  std::int64_t m_minPartSize = SegmentPlan::kDefaultMinPartSize;
  QByteArray m_failure;
};

}  // namespace app
