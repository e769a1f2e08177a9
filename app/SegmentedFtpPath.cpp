// One binary FTP item over several connection pairs: the probe, the parts
// handed out and taken over, the target written at offsets, the state file
// and the outcome.
#include "app/SegmentedFtpPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/DownloadDriver.h"
#include "app/FtpOutcome.h"
#include "ftp/FtpCli.h"
#include "platform/MessageWait.h"
#include "platform/OffsetWriter.h"

namespace app {

using Kind = DriverProgress::Kind;

struct SegmentedFtpPath::Connection {
  enum class State {
    Idle,      // no request: ready for the next part
    Running,   // fetching its part
    Stopping,  // its part is complete: the transfer is being ended
    Dead,      // given up: its server refused or dropped it
  };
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
    : m_driver(driver), m_item(driver.CurrentDownload), m_configure(std::move(configure)) {}

SegmentedFtpPath::~SegmentedFtpPath() {
  m_saver.Join();
  if (m_syncFd >= 0) ::close(m_syncFd);
}

SegmentedFtpPath::Result SegmentedFtpPath::Run(std::int64_t size, int connections,
                                               const std::optional<SegmentState>& continued,
                                               int idleTimeoutSeconds) {
  m_phase = Phase::Probing;
  m_aborted = false;
  m_fallBack = false;
  m_writeFailed = false;
  m_failure.clear();
  m_throttle = SegmentSaveThrottle();
  m_writer.reset();
  m_connections.clear();
  m_target = m_item.LocalPath;
  m_idleLimit = std::chrono::seconds(std::max(1, idleTimeoutSeconds));
  m_continued = continued.has_value();
  if (continued) {
    std::optional<SegmentPlan> restored =
        SegmentPlan::Restore(size, continued->parts, connections, m_minPartSize);
    if (!restored) return Result::FallBack;
    m_plan = std::make_unique<SegmentPlan>(std::move(*restored));
  } else {
    m_plan = std::make_unique<SegmentPlan>(size, connections, m_minPartSize);
  }
  m_state = SegmentState{size, QByteArray(), SegmentStateUrlKey(m_item.Url), {}};

  for (int i = 0; i < m_plan->Connections(); ++i) {
    auto c = std::make_unique<Connection>();
    c->index = i;
    c->client = std::make_unique<ftp::TCustomFtpCli>();
    m_configure(c->client.get());
    Connection* raw = c.get();
    c->client->SetDownloadSink(
        [this, raw](const char* data, std::int64_t len) { return Sink(*raw, data, len); });
    c->client->OnRequestDone = [this, raw](ftp::TCustomFtpCli*, ftp::TFtpRequest, int error) {
      RequestDone(*raw, error);
    };
    m_connections.push_back(std::move(c));
  }

  m_active = true;
  m_item.Resuming = m_continued;
  m_item.ResumeOffset = m_plan->Done();
  m_driver.Progress(Kind::TransferStarted);
  if (m_continued) m_driver.Progress(Kind::Received, m_plan->Done());

  // The probe: one part first, so that a server that refuses costs one login.
  if (const std::optional<SegmentRange> range = m_plan->Take(0)) {
    StartRequest(*m_connections[0], *range);
  } else if (m_plan->Complete() && OpenTarget()) {
    m_phase = Phase::Running;
  }
  while (true) {
    if (m_aborted || m_writeFailed) AbortAll();
    if (m_plan->Complete() && m_phase == Phase::Running) break;
    CheckIdle();  // first: the part of a connection it gives up goes out at once
    if (m_phase == Phase::Running && !m_aborted && !m_writeFailed) HandOutParts();
    if (!AnyRunning() && !AnyWaitingForLogin()) break;
    platform::WaitForMessage(50);
    platform::ProcessAllPending();
  }
  return Finish();
}

bool SegmentedFtpPath::AnyRunning() const {
  return std::any_of(m_connections.begin(), m_connections.end(), [](const std::unique_ptr<Connection>& c) {
    return c->state == Connection::State::Running || c->state == Connection::State::Stopping;
  });
}

bool SegmentedFtpPath::AnyWaitingForLogin() const {
  if (m_phase != Phase::Running || m_aborted || m_writeFailed || m_plan->Complete()) return false;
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
    if (const std::optional<SegmentRange> range = m_plan->Take(c->index)) StartRequest(*c, *range);
  }
}

bool SegmentedFtpPath::Sink(Connection& c, const char* data, std::int64_t len) {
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
  const std::int64_t keep = std::min(len, m_plan->Room(c.index));
  if (keep > 0) {
    if (!m_writer->WriteAt(m_plan->NextOffset(c.index), data, keep)) {
      m_failure = "Error! cannot write the local file (" + m_writer->ErrorText().toUtf8() + ")";
      m_writeFailed = true;
      return false;
    }
    m_plan->Record(c.index, keep);
    c.refusals = 0;
    m_driver.Progress(Kind::Received, m_plan->Done());
    SaveState(false);
  }
  if (!m_plan->Busy(c.index)) {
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
      if (error == 0 && !m_plan->Busy(c.index)) {
        c.state = Connection::State::Idle;
        return;
      }
      if (m_phase == Phase::Probing && !m_aborted) {
        // The probe ended before any data: nothing is written, the
        // one-connection path takes the item and reports what the server says.
        m_fallBack = true;
        m_phase = Phase::Done;
        m_plan->Drop(c.index);
        c.state = Connection::State::Dead;
        return;
      }
      if (IsRefusal(c.client->LastResponse()) && c.refusals + 1 < kLastConnectionLogins && !m_aborted &&
          !m_writeFailed && OnlyOneLeft(c)) {
        if (m_plan->Busy(c.index)) m_plan->Drop(c.index);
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
  if (m_plan->Busy(c.index)) m_plan->Drop(c.index);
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
  result.remoteSize = m_plan->Size();
  result.localSize = m_plan->Done();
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

bool SegmentedFtpPath::OpenTarget() {
  m_writer = std::make_unique<platform::OffsetWriter>();
  const auto mode =
      m_continued ? platform::OffsetWriter::Mode::OpenOrCreate : platform::OffsetWriter::Mode::CreateNew;
  if (m_writer->Open(m_target, mode)) {
    m_syncFd = ::open(m_target.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return true;
  }
  m_failure = "Error! cannot open the local file (" + m_writer->ErrorText().toUtf8() + ")";
  m_writer.reset();
  return false;
}

void SegmentedFtpPath::SaveState(bool force) {
  if (!m_writer) return;
  QString reason;
  if (force) {
    m_saver.Join();
    // The bytes the state counts reach the disk before the state does.
    if (!m_writer->Sync()) return;
    m_state.parts = m_plan->Parts();
    SaveSegmentState(m_target, m_state, reason);
    return;
  }
  const SegmentSaveThrottle::Clock::time_point now = SegmentSaveThrottle::Clock::now();
  if (m_saver.Busy() || !m_throttle.Due(now) || m_syncFd < 0) return;
  m_throttle.Saved(now);
  SegmentState snapshot = m_state;
  snapshot.parts = m_plan->Parts();
  m_saver.Start(m_syncFd, m_target, std::move(snapshot));
}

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
  m_saver.Join();
  if (m_syncFd >= 0) ::close(m_syncFd);
  m_syncFd = -1;

  if (m_fallBack && !m_writer) return Result::FallBack;

  const bool complete = m_plan->Complete() && m_writer && !m_writeFailed && !m_aborted;
  if (complete) {
    bool written = m_writer->Sync();
    written = m_writer->Close() && written;
    const QString writeError = m_writer->ErrorText();
    m_writer.reset();
    if (!written) {
      m_driver.Record("Error! cannot write the local file (" + writeError.toUtf8() + ")");
      m_driver.Progress(Kind::Idle);
      m_driver.EndItem(true);
      return Result::Ended;
    }
    QString reason;
    RemoveSegmentState(m_target, reason);
    m_driver.Record("Downloaded successfully", m_target);
    m_driver.Progress(Kind::Idle);
    if (m_driver.Settings().RunProgramEnabled()) m_driver.RunProgramOn(m_target);
    m_driver.EndItem(true);
    return Result::Ended;
  }

  if (m_writer) {
    if (m_plan->Done() == 0 && !m_continued) {
      // Nothing arrived: no empty file and no state of it stay behind.
      m_writer->Close();
      m_writer.reset();
      ::unlink(m_target.constData());
      QString reason;
      RemoveSegmentState(m_target, reason);
    } else {
      SaveState(true);
      m_writer->Close();
      m_writer.reset();
    }
  }
  if (m_aborted) return Result::Cancelled;
  m_driver.Record(m_failure.isEmpty() ? QByteArray("Error! the download ended incomplete") : m_failure);
  m_driver.Progress(Kind::Idle);
  m_driver.EndItem(true);
  return Result::Ended;
}

}  // namespace app
