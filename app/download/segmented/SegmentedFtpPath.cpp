// One binary FTP item over several connection pairs: the probe, the parts
// handed out and taken over, the target written at offsets, the state file
// and the outcome.
#include "app/download/segmented/SegmentedFtpPath.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "app/download/DownloadDriver.h"
#include "app/download/FtpOutcome.h"
#include "app/download/segmented/SegmentConnection.h"
#include "ftp/FtpCli.h"
#include "platform/MessageWait.h"

namespace app {

using Kind = DriverProgress::Kind;

struct SegmentedFtpPath::Connection {
  using State = SegmentConnectionState;
  int index = 0;
  std::unique_ptr<ftp::TCustomFtpCli> client;
  State state = State::Idle;
  SegmentRange range;
  Clock::time_point lastActivity;
  int refusals = 0;             // logins refused in a row while it was the last one left
  Clock::time_point retryAt{};  // an idle connection waits until then before its next login
};

namespace {

// A server counts a session that has just ended for a moment longer: the last
// connection left tries its login again a few times before the item fails.
constexpr int kLastConnectionLogins = 5;
constexpr std::chrono::milliseconds kLoginRetryStep{400};

bool IsRefusal(const QByteArray& reply) { return reply.startsWith("421") || reply.startsWith("530"); }

}  // namespace

SegmentedFtpPath::SegmentedFtpPath(DownloadDriver& driver, std::function<void(ftp::TCustomFtpCli*)> configure)
    : m_driver(driver),
      m_item(driver.CurrentDownload),
      m_configure(std::move(configure)),
      m_target(driver, {"Error! ", "Downloaded successfully", "Downloaded successfully"}) {}

SegmentedFtpPath::~SegmentedFtpPath() = default;

SegmentedFtpPath::Result SegmentedFtpPath::Run(std::int64_t size, int connections,
                                               const std::optional<SegmentState>& continued,
                                               int idleTimeoutSeconds) {
  m_phase = Phase::Probing;
  m_aborted = false;
  m_fallBack = false;
  m_writeFailed = false;
  m_failure.clear();
  m_connections.clear();
  m_idleLimit = std::chrono::seconds(std::max(1, idleTimeoutSeconds));
  if (!m_target.Begin(m_item.LocalPath, size, QByteArray(), SegmentStateUrlKey(m_item.Url), connections,
                      m_minPartSize, continued))
    return Result::FallBack;
  SegmentPlan& plan = m_target.Plan();

  for (int i = 0; i < plan.Connections(); ++i) {
    auto c = std::make_unique<Connection>();
    c->index = i;
    c->client = std::make_unique<ftp::TCustomFtpCli>();
    m_configure(c->client.get());
    Connection* raw = c.get();
    c->client->SetDownloadSink(
        [this, raw](const char* data, std::int64_t len) {
          return Sink(*raw,
                      [&](QByteArray& failure) { return m_target.Write(raw->index, data, len, failure); });
        },
        [this, raw](int pipeFd, std::int64_t len) {
          return Sink(*raw, [&](QByteArray& failure) {
            return m_target.WriteFromPipe(raw->index, pipeFd, len, failure);
          });
        });
    c->client->OnRequestDone = [this, raw](ftp::TCustomFtpCli*, ftp::TFtpRequest, int error) {
      RequestDone(*raw, error);
    };
    m_connections.push_back(std::move(c));
  }

  m_active = true;
  m_item.Resuming = m_target.Continued();
  m_item.ResumeOffset = plan.Done();
  m_driver.Progress(Kind::TransferStarted);
  if (m_target.Continued()) m_driver.Progress(Kind::Received, plan.Done());

  // The probe: one part first, so that a server that refuses costs one login.
  if (const std::optional<SegmentRange> range = plan.Take(0)) {
    StartRequest(*m_connections[0], *range);
  } else if (plan.Complete() && OpenTarget()) {
    m_phase = Phase::Running;
  }
  while (true) {
    if (m_aborted || m_writeFailed) AbortAll();
    if (plan.Complete() && m_phase == Phase::Running) break;
    CheckIdle();  // first: the part of a connection it gives up goes out at once
    if (m_phase == Phase::Running && !m_aborted && !m_writeFailed) HandOutParts();
    if (!AnyTransferRunning(m_connections) && !AnyWaitingForLogin()) break;
    platform::WaitForMessage(50);
    platform::ProcessAllPending();
  }
  return Finish();
}

bool SegmentedFtpPath::AnyWaitingForLogin() const {
  if (m_phase != Phase::Running || m_aborted || m_writeFailed || m_target.Plan().Complete()) return false;
  return std::any_of(m_connections.begin(), m_connections.end(), [](const std::unique_ptr<Connection>& c) {
    return c->state == Connection::State::Idle && c->refusals > 0;
  });
}

void SegmentedFtpPath::StartRequest(Connection& c, const SegmentRange& range) {
  ftp::TCustomFtpCli& client = *c.client;
  // Every part comes over a session of its own: whatever the last one left
  // open (a stopped transfer, its control connection) goes first.
  if (client.Connected() || client.State() != ftp::TFtpState::ftpStateReady) client.Abort();
  c.range = range;
  c.state = Connection::State::Running;
  c.lastActivity = Clock::now();
  client.SetBinary(true);
  client.SetOptions(client.Options() | ftp::ftpNoAutoResumeAt);
  client.SetResumeAt(range.from);
  client.SetAnnouncedSize(-1);  // the part's end limits what is written
  try {
    client.RestartGetAsync();
  } catch (const std::exception& e) {
    GiveUp(c, "Error! " + QByteArray(e.what()));
  }
}

void SegmentedFtpPath::HandOutParts() {
  for (const std::unique_ptr<Connection>& c : m_connections) {
    if (c->state != Connection::State::Idle) continue;
    if (c->refusals > 0 && Clock::now() < c->retryAt) continue;
    if (const std::optional<SegmentRange> range = m_target.Plan().Take(c->index)) StartRequest(*c, *range);
  }
}

bool SegmentedFtpPath::Sink(Connection& c, const std::function<std::int64_t(QByteArray& failure)>& write) {
  if (c.state != Connection::State::Running || m_aborted || m_writeFailed) return false;
  c.lastActivity = Clock::now();
  if (m_phase == Phase::Probing) {
    if (!OpenTarget()) {
      m_phase = Phase::Done;
      m_writeFailed = true;
      return false;
    }
    m_phase = Phase::Running;
  }
  const std::int64_t kept = write(m_failure);
  if (kept == SegmentedTarget::kWriteFailed) {
    m_writeFailed = true;
    return false;
  }
  if (kept > 0) c.refusals = 0;
  if (!m_target.Plan().Busy(c.index)) {
    // Its part is complete; what the server sends next belongs to another.
    c.state = Connection::State::Stopping;
    return false;
  }
  return true;
}

void SegmentedFtpPath::RequestDone(Connection& c, int error) {
  switch (c.state) {
    case Connection::State::Stopping:
      c.state = Connection::State::Idle;
      return;
    case Connection::State::Running:
      if (error == 0 && !m_target.Plan().Busy(c.index)) {
        c.state = Connection::State::Idle;
        return;
      }
      if (m_phase == Phase::Probing && !m_aborted) {
        // The probe ended before any data: nothing is written, the
        // one-connection path takes the item and reports what the server says.
        m_fallBack = true;
        m_phase = Phase::Done;
        m_target.Plan().Drop(c.index);
        c.state = Connection::State::Dead;
        return;
      }
      if (IsRefusal(c.client->LastResponse()) && c.refusals + 1 < kLastConnectionLogins && !m_aborted &&
          !m_writeFailed && OnlyOneLeft(c)) {
        if (m_target.Plan().Busy(c.index)) m_target.Plan().Drop(c.index);
        ++c.refusals;
        c.retryAt = Clock::now() + kLoginRetryStep * c.refusals;
        c.state = Connection::State::Idle;
        return;
      }
      GiveUp(c, FailureTextOf(c.client->LastResponse(), error == 0));
      return;
    case Connection::State::Idle:
    case Connection::State::Dead:
      return;
  }
}

bool SegmentedFtpPath::OnlyOneLeft(const Connection& c) const {
  return std::none_of(m_connections.begin(), m_connections.end(),
                      [&c](const std::unique_ptr<Connection>& other) {
                        return other.get() != &c && other->state != Connection::State::Dead;
                      });
}

void SegmentedFtpPath::GiveUp(Connection& c, const QByteArray& why) {
  if (m_target.Plan().Busy(c.index)) m_target.Plan().Drop(c.index);
  c.state = Connection::State::Dead;
  if (!m_aborted && !m_writeFailed) m_failure = why;
}

void SegmentedFtpPath::CheckIdle() {
  const Clock::time_point now = Clock::now();
  for (const std::unique_ptr<Connection>& c : m_connections) {
    if (now - c->lastActivity < m_idleLimit) continue;
    if (c->state == Connection::State::Stopping) {
      // Its part is complete; a server that never ends the transfer is not waited for.
      c->client->Abort();
      c->state = Connection::State::Idle;
      continue;
    }
    if (c->state != Connection::State::Running) continue;
    c->client->Abort();
    if (c->state != Connection::State::Running) continue;  // the abort ended it already
    if (m_phase == Phase::Probing) {
      m_phase = Phase::Done;
    }
    GiveUp(*c, FailureTextOf("426 Timeout", false));
  }
}

QByteArray SegmentedFtpPath::FailureTextOf(const QByteArray& lastResponse, bool ended) const {
  FtpTransferResult result;
  result.returnedTrue = ended;
  result.lastResponse = lastResponse;
  result.binary = true;
  result.remoteSize = m_target.Plan().Size();
  result.localSize = m_target.Plan().Done();
  return DecideFtpOutcome(result).text;
}

void SegmentedFtpPath::AbortAll() {
  for (const std::unique_ptr<Connection>& c : m_connections) {
    if (c->state == Connection::State::Running || c->state == Connection::State::Stopping) {
      c->client->Abort();
      if (c->state == Connection::State::Running) GiveUp(*c, m_failure);
      if (c->state == Connection::State::Stopping) c->state = Connection::State::Idle;
    }
  }
}

bool SegmentedFtpPath::OpenTarget() { return m_target.Open(m_failure); }

SegmentedFtpPath::Result SegmentedFtpPath::Finish() {
  // No notice of a client may reach this path once it is gone.
  for (const std::unique_ptr<Connection>& c : m_connections) {
    c->client->OnRequestDone = nullptr;
    c->client->SetDownloadSink(nullptr);
    c->client->Abort();
  }
  platform::ProcessAllPending();
  m_connections.clear();
  m_active = false;
  m_target.EndSaves();

  if (m_fallBack && !m_target.IsOpen()) return Result::FallBack;

  if (m_target.Plan().Complete() && m_target.IsOpen() && !m_writeFailed && !m_aborted) {
    m_target.EndComplete();
    return Result::Ended;
  }
  m_target.EndIncomplete();
  if (m_aborted) return Result::Cancelled;
  m_driver.Record(m_failure.isEmpty() ? QByteArray("Error! the download ended incomplete") : m_failure);
  m_driver.Progress(Kind::Idle);
  m_driver.EndItem(true);
  return Result::Ended;
}

}  // namespace app
